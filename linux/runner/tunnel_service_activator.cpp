/*
 * Turns activation requests into calls on the tunnel service client, and turns the service's text
 * answers into ActivationAnswer values. requestActivation connects first and then calls
 * activateExtension. Both a connection failure and a parsed answer go through deliverLater, which
 * posts the callback to the main loop as a queued call. It drops the callback once the activator's
 * lifetime_ token is gone. parseServiceAnswer accepts three exact words and
 * "failed:<integer>:<text>".
 */
#include "tunnel_service_activator.h"

#include <QCoreApplication>
#include <cerrno>
#include <charconv>

namespace kelvra::host {

namespace {

ActivationAnswer failure(std::int64_t code, std::string description)
{
    return ActivationAnswer {ActivationAnswer::Kind::failed, code, std::move(description)};
}

// Hands the answer over on the next turn of the main loop, never inside the request.
void deliverLater(ExtensionActivator::AnswerCallback onAnswer, ActivationAnswer answer, std::weak_ptr<int> alive)
{
    // A queued call on the application object runs on a later loop turn, so onAnswer never runs
    // inside requestActivation.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [onAnswer = std::move(onAnswer), answer = std::move(answer), alive = std::move(alive)] {
            // The pointer expires when the activator's lifetime_ is destroyed, and the answer is
            // then dropped.
            if (!alive.expired()) {
                onAnswer(answer);
            }
        },
        Qt::QueuedConnection);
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
        // The code is the span between "failed:" and the next colon, and everything after that
        // colon is the description. For example, "failed:4:a:b" gives code 4 and description
        // "a:b".
        const std::size_t colon = text.find(':', codeStart);
        std::int64_t code = 0;
        // colon > codeStart refuses an empty code.
        if (colon != std::string::npos && colon > codeStart) {
            const char *first = text.data() + codeStart;
            const char *last = text.data() + colon;
            auto [end, error] = std::from_chars(first, last, code);
            // end == last demands that the whole span is the number. For example, "4x" stops at
            // 'x' and is refused, while "-1" parses as -1.
            if (error == std::errc() && end == last) {
                return failure(code, text.substr(colon + 1));
            }
        }
    }
    // Every other text gives EPROTO, with the text quoted in the description.
    return failure(EPROTO, "unexpected answer from the tunnel service: " + text);
}

TunnelServiceActivator::TunnelServiceActivator(netext::NetextClient &client)
    : client_(client)
{
}

void TunnelServiceActivator::requestActivation(const std::string &identifier, AnswerCallback onAnswer)
{
    // The weak reference is taken before any call, so each later delivery can check whether the
    // activator still exists.
    std::weak_ptr<int> alive = lifetime_;
    // Connecting first keeps the reason of an unreachable service: the connection's errno.
    std::string why;
    // errno is cleared so a connect failure that sets no errno reports ENOTCONN instead of a stale
    // value.
    errno = 0;
    if (!client_.connect(&why)) {
        const int code = errno != 0 ? errno : ENOTCONN;
        deliverLater(std::move(onAnswer), failure(code, why), std::move(alive));
        return;
    }
    client_.activateExtension(
        identifier, [onAnswer = std::move(onAnswer), alive = std::move(alive)](const std::string &answer) {
            // The service's answer is parsed here, then handed over on a later loop turn like a
            // connection failure.
            deliverLater(onAnswer, parseServiceAnswer(answer), alive);
        });
}

} // namespace kelvra::host
