/*
 * Adapts the start-up's server profiles and hooks to the VPN feature's connect road.
 * toTransportProfile turns a ServerProfile into a vpn::TransportProfile, and runTunnelProbe runs a
 * vpn::TunnelProbe and recasts its result in the start-up's outcome type. The adapter builds the
 * connect road in its constructor and routes each road and controller callback through its own
 * hooks_ member. Each forwarding lambda captures this and reads hooks_ only when it is called, so
 * hooks may be assigned after construction, and an unset hook is skipped.
 */
#include "app/vpn_controller_wiring.h"

#include <stdexcept>

namespace kelvra::app {

vpn::TransportProfile toTransportProfile(const ServerProfile &profile)
{
    vpn::TransportProfile converted;
    converted.id = profile.id;
    // A kind name that kindFromName does not recognise falls back to VLESS Reality rather than
    // failing the conversion.
    converted.kind = vpn::kindFromName(profile.kind).value_or(vpn::TransportKind::vlessReality);
    converted.host = profile.host;
    // An empty server name or region leaves the optional field unset, matching toServerProfile,
    // which turns an unset one back into "".
    if (!profile.serverName.empty()) {
        converted.sni = profile.serverName;
    }
    if (!profile.region.empty()) {
        converted.region = profile.region;
    }
    converted.isPrivate = profile.isPrivate;
    converted.label = profile.label;
    converted.config = profile.configuration;
    return converted;
}

QCoro::Task<TunnelProbeOutcome> runTunnelProbe(std::vector<QUrl> pages, const Clock &clock, TimerSource &timers)
{
    vpn::TunnelProbe probe(std::move(pages), clock, timers);
    // The probe lives in this coroutine's frame, so it stays alive across the await.
    const vpn::TunnelProbeResult result = co_await probe.run();
    TunnelProbeOutcome outcome;
    switch (result.outcome) {
    case vpn::TunnelProbeOutcome::usable:
        outcome.kind = TunnelProbeOutcome::Kind::usable;
        // Only a usable result carries a fastest time; partial and dead carry the failing stage
        // instead, or "" when the result names none.
        outcome.fastestMillis = result.bestMillis();
        break;
    case vpn::TunnelProbeOutcome::partial:
        outcome.kind = TunnelProbeOutcome::Kind::partial;
        outcome.failedStage = result.failureStage().value_or("");
        break;
    case vpn::TunnelProbeOutcome::dead:
        outcome.kind = TunnelProbeOutcome::Kind::dead;
        outcome.failedStage = result.failureStage().value_or("");
        break;
    }
    co_return outcome;
}

namespace {

// The connect road takes the timer source by reference, so a null one is rejected here with
// std::invalid_argument, which escapes the adapter's constructor.
TimerSource &requiredTimers(TimerSource *timers)
{
    if (timers == nullptr) {
        throw std::invalid_argument("the VPN controller needs a timer source");
    }
    return *timers;
}

} // namespace

// locator.get throws std::out_of_range when either service is unregistered. adGate_ and selector_
// are declared before road_, so they are set before the body hands references to them to the road,
// and they are destroyed after it.
VpnControllerAdapter::VpnControllerAdapter(ServiceLocator &locator, Environment environment)
    : adGate_(locator.get<ads::AdGate>())
    , selector_(locator.get<vpn::TransportSelector>())
{
    // The start-up fills the hooks after construction: each is read when it is called.
    road_ = vpn::buildConnectRoad({*adGate_, *selector_, environment.messenger,
        environment.clock ? *environment.clock : Clock::system(), requiredTimers(environment.timers),
        [this](ads::AdPlacement placement) -> QCoro::Task<bool> {
            // Without a loadAd hook, the ad counts as not loaded.
            if (!hooks_.loadAd) {
                co_return false;
            }
            const bool loaded = co_await hooks_.loadAd(placement);
            co_return loaded;
        },
        [this](const std::string &profileId, Clock::WallTime since) {
            if (hooks_.onConnected) {
                hooks_.onConnected(profileId, since);
            }
        }});
    auto &controllerHooks = road_.controller->hooks();
    // Each forwarder checks its hook on every call, so a hook set or cleared later takes effect
    // without rewiring the controller.
    controllerHooks.onConnectAttempt = [this] {
        if (hooks_.onConnectAttempt) {
            hooks_.onConnectAttempt();
        }
    };
    controllerHooks.onConnectFailure = [this](const std::string &reason) {
        if (hooks_.onConnectFailure) {
            hooks_.onConnectFailure(reason);
        }
    };
    controllerHooks.onDisconnected = [this](std::int64_t seconds) {
        if (hooks_.onDisconnected) {
            hooks_.onDisconnected(seconds);
        }
    };
    controllerHooks.onConsumerChanged = [this](bool connected) {
        if (hooks_.onConsumerChanged) {
            hooks_.onConsumerChanged(connected);
        }
    };
}

QCoro::Task<> VpnControllerAdapter::adoptRunningTunnel(
    std::optional<std::string> lastProfileId, std::vector<ServerProfile> profiles, std::optional<Clock::WallTime> since)
{
    // Profiles are converted in their given order before the list is moved into the controller.
    std::vector<vpn::TransportProfile> converted;
    converted.reserve(profiles.size());
    for (const auto &profile : profiles) {
        converted.push_back(toTransportProfile(profile));
    }
    co_await road_.controller->adoptRunningTunnel(std::move(lastProfileId), std::move(converted), since);
}

} // namespace kelvra::app
