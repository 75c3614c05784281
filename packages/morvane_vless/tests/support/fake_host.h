/*
 * Gives tests a host side for the bridge on a real messenger, so client code can be exercised
 * without the platform. The constructor registers one method handler and one stream handler. Each
 * method call is logged, then passed through `answer`, which checks the name, then the arguments,
 * then any scripted answer. Listen and cancel go into the same `timeline` as method names, so
 * tests can assert the order of subscriptions against calls. The stored sink is the only path for
 * pushed events, and it exists only between a listen and a cancel.
 */
#pragma once

// A stand-in for the host's bridge plug-in, registered on a real messenger: it answers the
// method channel by the shared contract (argument checks, fixed error replies, not-implemented
// for unknown names) and greets each status subscriber with a disconnected event.

#include "kelvra/channels/messenger.h"
#include "morvane_vless/contract.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace contract = morvane_vless::contract;
using kelvra::channels::Reply;
using kelvra::channels::Value;

class FakeHost {
public:
    // One received method call, kept with its arguments as they arrived, before any check.
    struct Call {
        std::string method;
        Value arguments;
    };

    // What the plug-in answers after the argument check; null success when a method has none.
    std::map<std::string, std::function<Reply(const Value &)>> answers;
    // Every call is recorded, including unknown methods and calls that fail the argument check.
    std::vector<Call> calls;
    std::vector<std::string> timeline; // "listen", "cancel" and method names, in arrival order

    // Both handlers capture `this`, so the host must outlive every use of the messenger, and the
    // destructor must unregister them.
    explicit FakeHost(kelvra::channels::Messenger &messenger)
        : messenger_(messenger)
    {
        messenger.setMethodHandler(std::string(contract::methodChannelName),
            [this](const kelvra::channels::MethodCall &call, kelvra::channels::Responder responder) {
                timeline.push_back(call.method);
                calls.push_back({call.method, call.arguments});
                responder.reply(answer(call));
            });
        messenger.setStreamHandler(std::string(contract::statusChannelName),
            {[this](const Value &, kelvra::channels::EventSink sink) -> std::optional<kelvra::channels::ErrorReply> {
                 timeline.push_back("listen");
                 sink_ = sink;
                 // Each listener gets a default-built status event at once, before any pushed
                 // event.
                 sink.success(contract::encodeStatusEvent({}));
                 return std::nullopt;
             },
                [this](const Value &) -> std::optional<kelvra::channels::ErrorReply> {
                    timeline.push_back("cancel");
                    // Dropping the sink makes later pushEvent and pushError calls do nothing until
                    // the next listen.
                    sink_.reset();
                    return std::nullopt;
                }});
    }
    // Unregisters both channels so the messenger holds no handler that points at a destroyed host.
    ~FakeHost()
    {
        messenger_.setMethodHandler(std::string(contract::methodChannelName), nullptr);
        messenger_.setStreamHandler(std::string(contract::statusChannelName), {});
    }

    void pushEvent(const Value &payload)
    {
        if (sink_) {
            sink_->success(payload);
        }
    }
    void pushError(const std::string &code, const std::string &message)
    {
        if (sink_) {
            sink_->error(code, message);
        }
    }
    // True only while a sink is held and that sink still reports itself active.
    bool subscribed() const { return sink_ && sink_->active(); }

private:
    // Unknown names give not-implemented before arguments are looked at, and bad arguments give
    // the contract's fixed reply before any scripted answer runs, so `answers` only ever sees
    // accepted arguments.
    Reply answer(const kelvra::channels::MethodCall &call)
    {
        if (!contract::isKnownMethod(call.method)) {
            return Reply::notImplemented();
        }
        if (!argumentsAccepted(call.method, call.arguments)) {
            return contract::invalidArgumentsReply(call.method);
        }
        if (auto found = answers.find(call.method); found != answers.end()) {
            return found->second(call.arguments);
        }
        return Reply::success();
    }

    // Five methods are checked with the contract's own parsers; every other known method is
    // accepted with any arguments.
    static bool argumentsAccepted(const std::string &method, const Value &arguments)
    {
        namespace m = contract::method;
        if (method == m::initializeVless) {
            return contract::parseInitializeArguments(arguments).has_value();
        }
        if (method == m::startVless) {
            return contract::parseStartArguments(arguments).has_value();
        }
        if (method == m::startSharing) {
            return contract::parseStartSharingArguments(arguments).has_value();
        }
        if (method == m::getServerDelay) {
            return contract::parseServerDelayArguments(arguments).has_value();
        }
        if (method == m::getConnectedServerDelay) {
            return contract::parseConnectedServerDelayArguments(arguments).has_value();
        }
        return true;
    }

    kelvra::channels::Messenger &messenger_;
    std::optional<kelvra::channels::EventSink> sink_;
};

} // namespace testing_support
