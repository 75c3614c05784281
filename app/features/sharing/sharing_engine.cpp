/*
 * Carries the host's sharing mode over the bridge's method channel. Start sends the provider
 * configuration as JSON text and stop sends no arguments. Both go through one helper that sends a
 * call, waits for its single reply and turns an error reply into an exception. A null messenger
 * fails each call at once as a missing handler, before anything is sent.
 */
#include "features/sharing/sharing_engine.h"

#include "kelvra/async/task.h"
#include "kelvra/channels/messenger.h"
#include "morvane_vless/bridge_errors.h"
#include "morvane_vless/contract.h"
#include "morvane_vless/vless_platform.h"

namespace kelvra::sharing {

using channels::Reply;
using channels::Value;

namespace {

// Suspends until the messenger's reply callback resolves the latch. The reply's value is
// discarded, so the coroutine either finishes or rethrows what valueOrThrow raises for that reply.
QCoro::Task<> invoke(channels::Messenger *messenger, std::string_view method, Value arguments)
{
    const std::string_view channel = morvane_vless::contract::methodChannelName;
    if (messenger == nullptr) {
        throw morvane_vless::MissingPluginError("No implementation found on channel " + std::string(channel));
    }
    // The callback captures the shared latch by value, so the latch stays alive for as long as the
    // messenger holds the callback.
    auto answered = async::detail::Latch<Reply>::create();
    messenger->invokeMethod(std::string(channel), std::string(method), std::move(arguments),
        [answered](Reply reply) { answered->resolve(std::move(reply)); });
    // Only the error check on the reply matters after this; the (void) discards any value the host
    // returned.
    const Reply reply = co_await answered->wait();
    (void)morvane_vless::valueOrThrow(reply, channel);
}

} // namespace

LinuxSharingEngine::LinuxSharingEngine(channels::Messenger *messenger)
    : messenger_(messenger)
{
}

QCoro::Task<> LinuxSharingEngine::start(ProviderConfig config)
{
    co_await invoke(messenger_, morvane_vless::contract::method::startSharing,
        morvane_vless::contract::startSharingArguments(config.toJsonString()));
}

QCoro::Task<> LinuxSharingEngine::stop()
{
    co_await invoke(messenger_, morvane_vless::contract::method::stopSharing, Value());
}

} // namespace kelvra::sharing
