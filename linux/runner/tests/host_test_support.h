#pragma once

// The host tests' one application object, a bounded loop runner and a fake activator.

#include "application.h"
#include "extension_activator.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/testing/qt_loop.h"

#include <functional>
#include <optional>
#include <vector>

namespace kelvra::host::testing {

inline Application &hostApplication()
{
    static int argc = 1;
    static char name[] = "host_tests";
    static char *argv[] = {name, nullptr};
    static Application application(argc, argv);
    return application;
}

using kelvra::testing::drainLoop;
using kelvra::testing::runLoopUntil;

// Keeps every request; the test answers them, delivered on the loop as the real service's are.
class FakeActivator : public ExtensionActivator {
public:
    struct Request {
        std::string identifier;
        AnswerCallback onAnswer;
    };

    void requestActivation(const std::string &identifier, AnswerCallback onAnswer) override
    {
        requests.push_back({identifier, std::move(onAnswer)});
    }

    void answer(std::size_t request, ActivationAnswer answer)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [onAnswer = requests.at(request).onAnswer, answer] { onAnswer(answer); },
            Qt::QueuedConnection);
    }

    std::vector<Request> requests;
};

// Calls a method and runs the loop until its reply came.
inline channels::Reply callAndWait(channels::Messenger &messenger, const std::string &channel,
    const std::string &method, channels::Value arguments = {})
{
    std::optional<channels::Reply> reply;
    messenger.invokeMethod(channel, method, std::move(arguments), [&](channels::Reply answer) { reply = answer; });
    if (!runLoopUntil([&] { return reply.has_value(); })) {
        return channels::Reply::error("TEST", "no reply within the time limit");
    }
    return *reply;
}

} // namespace kelvra::host::testing
