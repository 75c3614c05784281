/*
 * Routes the VLESS calls to a process-wide platform object and implements one that speaks over the
 * method and status channels. Until setInstance installs a real one, an AbsentPlatform answers
 * every call with MissingPluginError. VlessMethodChannelAdapter sends each call on the method
 * channel and turns the reply into a value or an exception through valueOrThrow. initializeVless
 * also (re)subscribes to the status channel, and deliver feeds each incoming event to the caller's
 * callback.
 */
#include "morvane_vless/vless_platform.h"

#include "kelvra/async/task.h"
#include "kelvra/system/log.h"
#include "morvane_vless/contract.h"

#include <stdexcept>

namespace morvane_vless {

using kelvra::channels::Event;
using kelvra::channels::Reply;
using kelvra::channels::Value;

namespace {

MissingPluginError missingPlugin(std::string_view channel)
{
    return MissingPluginError("No implementation found on channel " + std::string(channel));
}

// Stands in until the start-up installs the channel implementation.
class AbsentPlatform final : public VlessPlatform {
public:
    // These bodies hold no co_await or co_return, so they are plain functions: the exception
    // leaves at the call itself, before any task exists to await.
    QCoro::Task<> initializeVless(std::string, StatusCallback) override { throw missingPlugin(channel()); }
    QCoro::Task<bool> requestPermission() override { throw missingPlugin(channel()); }
    QCoro::Task<> startVless(std::string, bool, std::string) override { throw missingPlugin(channel()); }
    QCoro::Task<> stopVless() override { throw missingPlugin(channel()); }

private:
    static std::string_view channel() { return contract::methodChannelName; }
};

// A function-local static is built on first use. It starts out holding an AbsentPlatform, so
// instance() never dereferences an empty pointer.
std::shared_ptr<VlessPlatform> &installed()
{
    static std::shared_ptr<VlessPlatform> platform = std::make_shared<AbsentPlatform>();
    return platform;
}

void deliver(const Event &event, const VlessPlatform::StatusCallback &onStatus)
{
    switch (event.kind) {
    case Event::Kind::value: {
        auto status = VlessStatus::tryParse(event.value);
        // A malformed payload is logged and dropped, and the stream keeps running. describePayload
        // caps how deep the text goes.
        if (!status) {
            kelvra::log::printLine("Ignoring malformed VLESS status payload: " + describePayload(event.value));
            return;
        }
        // An empty callback is allowed; parsed statuses are then dropped without a log line.
        if (onStatus) {
            onStatus(*status);
        }
        return;
    }
    case Event::Kind::error:
        kelvra::log::printLine("VLESS status stream error: " + event.error.code + ": " + event.error.message);
        return;
    case Event::Kind::endOfStream:
        return;
    }
}

} // namespace

Value valueOrThrow(const Reply &reply, std::string_view channel)
{
    switch (reply.kind()) {
    case Reply::Kind::success:
        return reply.value();
    case Reply::Kind::error:
        throw PlatformError(reply.error().code, reply.error().message, reply.error().details);
    // Both "no implementation" kinds leave the switch and share the single MissingPluginError
    // throw below it.
    case Reply::Kind::notImplemented:
    case Reply::Kind::noHandler:
        break;
    }
    throw missingPlugin(channel);
}

VlessPlatform &VlessPlatform::instance()
{
    // The reference points at whatever is installed now. A later setInstance drops this holder's
    // share of that object.
    return *installed();
}

void VlessPlatform::setInstance(std::shared_ptr<VlessPlatform> platform)
{
    if (!platform) {
        throw std::invalid_argument("VlessPlatform instance must not be null");
    }
    installed() = std::move(platform);
}

VlessMethodChannelAdapter::VlessMethodChannelAdapter(kelvra::channels::Messenger &messenger)
    : messenger_(messenger)
{
}

QCoro::Task<Value> VlessMethodChannelAdapter::invoke(std::string method, Value arguments)
{
    // The messenger answers through a callback; the latch turns that into something the coroutine
    // can co_await.
    auto answered = kelvra::async::detail::Latch<Reply>::create();
    messenger_.invokeMethod(std::string(contract::methodChannelName), std::move(method), std::move(arguments),
        [answered](Reply reply) { answered->resolve(std::move(reply)); });
    const Reply reply = co_await answered->wait();
    co_return valueOrThrow(reply, contract::methodChannelName);
}

QCoro::Task<> VlessMethodChannelAdapter::resubscribe(StatusCallback onStatus)
{
    const std::string channel(contract::statusChannelName);
    // If a listener already exists, it is cancelled and the host's acknowledgement is awaited
    // before the new listen, so the host sees cancel and then listen, never two listeners.
    if (subscribed_) {
        subscribed_ = false;
        auto cancelled = kelvra::async::detail::Latch<Reply>::create();
        messenger_.cancel(channel, {}, [cancelled](Reply reply) { cancelled->resolve(std::move(reply)); });
        co_await cancelled->wait();
    }
    messenger_.listen(channel, {}, [onStatus = std::move(onStatus)](const Event &event) { deliver(event, onStatus); });
    subscribed_ = true;
}

QCoro::Task<> VlessMethodChannelAdapter::initializeVless(std::string groupIdentifier, StatusCallback onStatus)
{
    // Subscribing before the initialize call means the events the host sends in response already
    // reach onStatus.
    co_await resubscribe(std::move(onStatus));
    co_await invoke(std::string(contract::method::initializeVless), contract::initializeArguments(groupIdentifier));
}

QCoro::Task<bool> VlessMethodChannelAdapter::requestPermission()
{
    const Value answer = co_await invoke(std::string(contract::method::requestPermission), Value());
    // A null answer reads as not granted. Any other non-boolean answer, such as the integer 1,
    // throws rather than being coerced.
    if (answer.isNull()) {
        co_return false;
    }
    const auto *granted = answer.asBool();
    if (granted == nullptr) {
        throw std::runtime_error(
            "requestPermission answered with a non-boolean value: " + kelvra::channels::describe(answer));
    }
    co_return *granted;
}

QCoro::Task<> VlessMethodChannelAdapter::startVless(std::string config, bool proxyOnly, std::string remark)
{
    // startArguments takes the remark first and the config second, the reverse of this method's
    // parameter order.
    co_await invoke(std::string(contract::method::startVless), contract::startArguments(remark, config, proxyOnly));
}

QCoro::Task<> VlessMethodChannelAdapter::stopVless()
{
    co_await invoke(std::string(contract::method::stopVless), Value());
}

} // namespace morvane_vless
