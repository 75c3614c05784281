#pragma once

// A stand-in for the host's bridge plug-in that answers the method channel by the shared
// contract (argument checks, fixed error replies, not-implemented for unknown names) and pushes
// status events to its one subscriber.

#include "morvane_vless/channel_value.h"
#include "morvane_vless/contract.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

using namespace morvane_vless;

struct RecordedCall {
    std::string method;
    Value arguments;
};

class FakeHost final : public MethodChannel, public EventChannel {
public:
    // What the plug-in would answer after the argument check; defaults to null.
    std::map<std::string, std::function<Value(const Value &)>> answers;
    std::vector<RecordedCall> calls;
    std::vector<std::string> timeline; // "listen", "cancel" and method names, in order

    QCoro::Task<Value> invokeMethod(std::string method, Value arguments) override
    {
        timeline.push_back(method);
        calls.push_back({method, arguments});
        if (!contract::isKnownMethod(method)) {
            throw MissingPluginError("not implemented: " + method);
        }
        if (!argumentsAccepted(method, arguments)) {
            throw contract::invalidArguments(method);
        }
        if (auto answer = answers.find(method); answer != answers.end()) {
            co_return answer->second(arguments);
        }
        co_return Value();
    }

    std::unique_ptr<Subscription> listen(EventHandler onEvent, ErrorHandler onError) override
    {
        timeline.push_back("listen");
        const int id = nextId_++;
        listeners_[id] = {std::move(onEvent), std::move(onError)};
        // The host greets every subscriber with a disconnected event.
        pushEvent(contract::encodeStatusEvent({}));
        return std::make_unique<Handle>(this, id);
    }

    void pushEvent(const Value &payload)
    {
        auto listeners = listeners_;
        for (auto &[id, listener] : listeners) {
            listener.first(payload);
        }
    }
    void pushError(const std::string &error)
    {
        auto listeners = listeners_;
        for (auto &[id, listener] : listeners) {
            listener.second(error);
        }
    }
    std::size_t subscribers() const { return listeners_.size(); }

private:
    class Handle final : public Subscription {
    public:
        Handle(FakeHost *host, int id)
            : host_(host)
            , id_(id)
        {
        }
        ~Handle() override
        {
            host_->timeline.push_back("cancel");
            host_->listeners_.erase(id_);
        }

    private:
        FakeHost *host_;
        int id_;
    };

    static bool argumentsAccepted(const std::string &method, const Value &arguments)
    {
        using namespace contract;
        if (method == method::initializeVless) {
            return parseInitializeArguments(arguments).has_value();
        }
        if (method == method::startVless) {
            return parseStartArguments(arguments).has_value();
        }
        if (method == method::startSharing) {
            return parseStartSharingArguments(arguments).has_value();
        }
        if (method == method::getServerDelay) {
            return parseServerDelayArguments(arguments).has_value();
        }
        if (method == method::getConnectedServerDelay) {
            return parseConnectedServerDelayArguments(arguments).has_value();
        }
        return true;
    }

    int nextId_ = 1;
    std::map<int, std::pair<EventHandler, ErrorHandler>> listeners_;
};

} // namespace testing_support
