/*
 * Adapts the VLESS bridge and the system-extension client to the Tunnel interface.
 * requestPermission, connect and isUpNow first run the one-time bridge initialisation, which
 * subscribes to the host's status events. Each event then passes through onStatus, which updates
 * the up flag and feeds the traffic, up-change and connection-state streams. connect activates the
 * extension before it starts the bridge with the patched configuration, and isUpNow listens to
 * those same streams to learn the real state after subscribing.
 */
#include "features/vpn/data/xray_tunnel.h"

#include "features/vpn/data/xray_config_patch.h"
#include "kelvra/async/task.h"
#include "morvane_vless/bridge_errors.h"
#include "morvane_vless/contract.h"

#include <stdexcept>

namespace kelvra::vpn {

namespace {

// Runs in the member initialiser list, so a null timer source makes construction fail with
// std::invalid_argument instead of binding a null reference.
TimerSource &requiredTimers(TimerSource *timers)
{
    if (timers == nullptr) {
        throw std::invalid_argument("XrayTunnel needs a timer source");
    }
    return *timers;
}

// Holds the tunnel only through the weak handle: once the tunnel and its self_ are destroyed, lock
// fails and later statuses are dropped.
morvane_vless::VlessPlatform::StatusCallback forwardingTo(
    std::weak_ptr<XrayTunnel *> tunnel, std::function<void(XrayTunnel &, const morvane_vless::VlessStatus &)> handle)
{
    return [tunnel = std::move(tunnel), handle = std::move(handle)](const morvane_vless::VlessStatus &status) {
        if (auto alive = tunnel.lock()) {
            handle(**alive, status);
        }
    };
}

// The host's error code for a tunnel service it could not reach, as the reason.
std::optional<TunnelServiceUnavailable::Reason> tunnelServiceProblem(const std::string &code)
{
    if (code == morvane_vless::contract::error::tunnelServiceNotRunning) {
        return TunnelServiceUnavailable::Reason::notRunning;
    }
    if (code == morvane_vless::contract::error::tunnelServiceAccessDenied) {
        return TunnelServiceUnavailable::Reason::accessDenied;
    }
    return std::nullopt;
}

// Wraps the latch's wait in a task that withTimeLimit can take; the shared pointer keeps the latch
// alive while this task runs.
QCoro::Task<bool> awaitAnswer(std::shared_ptr<async::detail::Latch<bool>> answer)
{
    co_return co_await answer->wait();
}

} // namespace

// self_ is declared before bridge_, so it already exists when the bridge's status callback
// captures it; the member order must keep that. A missing extension client becomes a
// SystemExtension built from nullptr, a missing clock the system clock; the platform pointer is
// passed on as given.
XrayTunnel::XrayTunnel(std::string groupIdentifier, Dependencies dependencies)
    : groupIdentifier_(std::move(groupIdentifier))
    , systemExtension_(dependencies.systemExtension ? std::move(dependencies.systemExtension)
                                                    : std::make_shared<SystemExtension>(nullptr))
    , clock_(dependencies.clock ? *dependencies.clock : Clock::system())
    , timers_(requiredTimers(dependencies.timers))
    , bridge_(forwardingTo(
                  self_, [](XrayTunnel &tunnel, const morvane_vless::VlessStatus &status) { tunnel.onStatus(status); }),
          dependencies.platform)
{
}

QCoro::Task<> XrayTunnel::initialise()
{
    // initialised_ is set only after initializeVless succeeds, so a failed attempt leaves it false
    // and the next call tries again.
    if (initialised_) {
        co_return;
    }
    co_await initialising_.run([this]() -> QCoro::Task<> { return initialiseOnce(); });
}

QCoro::Task<> XrayTunnel::initialiseOnce()
{
    // Reset before subscribing, so the host's greeting for this subscription counts as status 1,
    // which isUpNow's disconnected check relies on.
    statusesSinceSubscribing_ = 0;
    co_await bridge_.initializeVless(groupIdentifier_);
    initialised_ = true;
}

QCoro::Task<bool> XrayTunnel::requestPermission()
{
    co_await initialise();
    bool granted = false;
    std::optional<TunnelServiceUnavailable::Reason> unreachable;
    // Only PlatformError codes naming an unreachable tunnel service become
    // TunnelServiceUnavailable; other codes are rethrown unchanged, and other exception types pass
    // straight through.
    try {
        granted = co_await bridge_.requestPermission();
    } catch (const morvane_vless::PlatformError &error) {
        unreachable = tunnelServiceProblem(error.code());
        if (!unreachable) {
            throw;
        }
    }
    if (unreachable) {
        throw TunnelServiceUnavailable(*unreachable);
    }
    co_return granted;
}

QCoro::Task<> XrayTunnel::connect(const TransportProfile &profile)
{
    if (profile.config.empty()) {
        throw MissingTunnelConfig(profile.id);
    }
    // Copied before the first suspension, because the reference parameter may no longer be valid
    // when the coroutine resumes.
    const TransportProfile started = profile;
    co_await initialise();
    const std::string answer = co_await systemExtension_->activate();
    if (answer == "needsApproval" || answer == "inProgress") {
        throw SystemExtensionNotApproved();
    }
    if (answer != "completed") {
        throw SystemExtensionUnavailable(answer);
    }
    // The bridge gets the patched configuration as JSON text, and the region ("DE/Frankfurt") or,
    // without one, the profile id.
    const std::string config = hoistApiRoutingRule(started.config).dump();
    co_await bridge_.startVless(config, false, started.region.value_or(started.id));
}

QCoro::Task<> XrayTunnel::disconnect()
{
    co_await bridge_.stopVless();
    // Lowers the flag as soon as the stop returns, without waiting for a status; a later
    // disconnected status then publishes nothing.
    setUp(false);
}

QCoro::Task<bool> XrayTunnel::isUpNow()
{
    // Both listeners are attached before initialise, so statuses arriving during the first
    // subscription are heard. A connected status answers through the up change; a connecting one
    // answers nothing.
    auto answer = async::detail::Latch<bool>::create();
    auto firstChange = upChanges_.listen([answer](bool up) { answer->resolve(up); });
    // The host greets a subscription with "disconnected" before it knows; a later one is its answer.
    auto knownDown = connectionStates_.listen([this, answer](TunnelConnectionState state) {
        if (state == TunnelConnectionState::disconnected && statusesSinceSubscribing_ > 1) {
            answer->resolve(false);
        }
    });
    bool initialisedNow = true;
    try {
        co_await initialise();
    } catch (...) {
        initialisedNow = false;
    }
    // Without initialisation there is no host state to wait for, so the cached flag is the answer.
    if (!initialisedNow) {
        co_return up_;
    }
    if (up_) {
        co_return true;
    }
    // changed is empty when the limit passes without an answer; the cached flag is returned then.
    const std::optional<bool> changed = co_await async::withTimeLimit(timers_, upAnswerLimit, awaitAnswer(answer));
    // Ends the wait that the time limit left behind.
    answer->resolve(up_);
    co_return changed.value_or(up_);
}

void XrayTunnel::onStatus(const morvane_vless::VlessStatus &status)
{
    // Counted first, so the connection-state listeners published below already see this event in
    // the count.
    ++statusesSinceSubscribing_;
    // Set before setUp, so up-change listeners read this event's value.
    endedBecauseTrafficStopped_ = status.trafficStopped;
    traffic_.publish(TunnelTraffic {status.download, status.upload, clock_.wallMillis()});
    switch (status.connectionState) {
    case TunnelConnectionState::connected:
        setUp(true);
        break;
    case TunnelConnectionState::connecting:
        break;
    case TunnelConnectionState::disconnected:
    case TunnelConnectionState::disconnecting:
    case TunnelConnectionState::unknown:
        setUp(false);
        break;
    }
    // Published after the up change, so a listener of both sees the flag already updated.
    connectionStates_.publish(status.connectionState);
}

void XrayTunnel::setUp(bool up)
{
    // Repeated states publish nothing, so upChanges carries only real changes.
    if (up_ == up) {
        return;
    }
    up_ = up;
    upChanges_.publish(up);
}

} // namespace kelvra::vpn
