#include "tunnel_service_activator.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace kelvra::host {

namespace {

ActivationAnswer failure(std::int64_t code, std::string description)
{
    return ActivationAnswer {ActivationAnswer::Kind::failed, code, std::move(description)};
}

ActivationAnswer callService(const TunnelServiceActivator::ActivateCall &activate, const std::string &identifier)
{
    try {
        return parseServiceAnswer(activate(identifier));
    } catch (const std::system_error &error) {
        return failure(error.code().value(), error.code().message());
    } catch (const std::exception &error) {
        return failure(EIO, error.what());
    }
}

} // namespace

ActivationAnswer parseServiceAnswer(const std::string &text)
{
    if (text == "completed") {
        return ActivationAnswer {ActivationAnswer::Kind::completed, 0, {}};
    }
    if (text == "needsApproval") {
        return ActivationAnswer {ActivationAnswer::Kind::needsApproval, 0, {}};
    }
    if (text == "needsReboot") {
        return ActivationAnswer {ActivationAnswer::Kind::needsReboot, 0, {}};
    }
    constexpr std::string_view prefix = "failed:";
    if (text.starts_with(prefix)) {
        const std::size_t codeStart = prefix.size();
        const std::size_t colon = text.find(':', codeStart);
        std::int64_t code = 0;
        if (colon != std::string::npos && colon > codeStart) {
            const char *first = text.data() + codeStart;
            const char *last = text.data() + colon;
            auto [end, error] = std::from_chars(first, last, code);
            if (error == std::errc() && end == last) {
                return failure(code, text.substr(colon + 1));
            }
        }
    }
    return failure(EPROTO, "unexpected answer from the tunnel service: " + text);
}

TunnelServiceActivator::TunnelServiceActivator(ActivateCall activate)
    : activate_(std::move(activate))
{
}

TunnelServiceActivator::~TunnelServiceActivator() = default;

void TunnelServiceActivator::requestActivation(const std::string &identifier, AnswerCallback onAnswer)
{
    QThreadPool::globalInstance()->start(
        [activate = activate_, identifier, onAnswer = std::move(onAnswer), alive = std::weak_ptr<int>(lifetime_)] {
            ActivationAnswer answer = callService(activate, identifier);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [onAnswer, answer = std::move(answer), alive] {
                    if (!alive.expired()) {
                        onAnswer(answer);
                    }
                },
                Qt::QueuedConnection);
        });
}

} // namespace kelvra::host
