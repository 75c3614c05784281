/*
 * Drives the VPN connection state the UI shows. toggle chooses between connect and disconnect.
 * connect asks for permission, evaluates the ad gate, and dials usable profiles in order through
 * attempt, which watches tunnel status reports. It can then run an interstitial ad step. Listeners
 * set up in the constructor receive up/down changes and traffic samples. These update the state,
 * record lost tunnels, or adopt a tunnel that is already up. Every state change goes through
 * emitState. transportHealth_ keeps each profile's success and failure record, which the selector
 * uses to order later dials.
 */
#include "features/vpn/presentation/vpn_controller.h"

#include "kelvra/async/task.h"

#include <algorithm>

namespace kelvra::vpn {

using app::ads::AdDecision;
using app::ads::AdPlacement;

namespace {

using namespace failure_reason;

// This wraps the latch in a Task so it can be passed to withTimeLimit. The shared pointer keeps
// the latch alive while it is being waited on.
template <typename T> QCoro::Task<T> awaitLatch(std::shared_ptr<async::detail::Latch<T>> latch)
{
    co_return co_await latch->wait();
}

// Returns a copy of the profile's record, or nothing for a profile with no history, so the
// selector can tell the two apart.
std::optional<HealthTable::mapped_type> healthOf(const HealthTable &table, const std::string &id)
{
    auto found = table.find(id);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

VpnController::VpnController(Collaborators collaborators, QObject *parent)
    : QObject(parent)
    , adGate_(collaborators.adGate)
    , loadAd_(std::move(collaborators.loadAd))
    , onConnected_(std::move(collaborators.onConnected))
    , selector_(collaborators.selector)
    , tunnel_(collaborators.tunnel)
    , clock_(collaborators.clock)
    , timers_(collaborators.timers)
{
    // Both listeners capture this. They are kept in members so they share the controller's
    // lifetime.
    upSubscription_ = tunnel_.upChanges().listen([this](bool up) { onUpChange(up); });
    trafficSubscription_ = tunnel_.traffic().listen([this](const TunnelTraffic &sample) { onTraffic(sample); });
}

VpnController::~VpnController() = default;

void VpnController::emitState(VpnConnectionState next)
{
    // The hook fires only on a transition. Going from connecting to connected calls it with true,
    // while a traffic update while connected does not call it.
    const bool wasConnected = isConnected();
    state_ = std::move(next);
    const bool connectedNow = isConnected();
    if (wasConnected != connectedNow && hooks_.onConsumerChanged) {
        hooks_.onConsumerChanged(connectedNow);
    }
    emit changed();
}

QCoro::Task<> VpnController::toggle(std::vector<TransportProfile> profiles)
{
    // The profiles are remembered even when the toggle is refused, so that a later
    // refreshTunnelState can adopt a tunnel with them.
    lastProfiles_ = profiles;
    if (!state_.canToggle()) {
        co_return;
    }
    if (isConnected()) {
        co_await disconnect();
    } else {
        co_await connect(std::move(profiles));
    }
}

void VpnController::selectProfile(std::optional<std::string> id)
{
    // An unchanged id, including two empty ones, emits nothing.
    if (selectedProfileId_ == id) {
        return;
    }
    selectedProfileId_ = std::move(id);
    emit changed();
}

QCoro::Task<> VpnController::connect(std::vector<TransportProfile> profiles)
{
    // The previous failure is cleared as soon as the permission question starts.
    emitState(state_.copyWith({.phase = VpnPhase::awaitingPermission, .clearFailure = true}));

    bool granted = false;
    std::optional<TunnelServiceUnavailable::Reason> serviceProblem;
    try {
        granted = co_await tunnel_.requestPermission();
    } catch (const TunnelServiceUnavailable &unavailable) {
        serviceProblem = unavailable.reason();
    } catch (...) {
        granted = false;
    }
    if (serviceProblem) {
        // Not a refusal: the user is told what is wrong with the service and what to do.
        const char *reason = *serviceProblem == TunnelServiceUnavailable::Reason::notRunning
            ? tunnelServiceNotRunning
            : tunnelServiceAccessDenied;
        emitState(state_.copyWith({.phase = VpnPhase::failed, .failureReason = reason}));
        co_return;
    }
    if (!granted) {
        emitState(state_.copyWith({.phase = VpnPhase::failed, .failureReason = permissionDenied}));
        co_return;
    }

    // The ad decision is taken before dialling, using the wall time at that moment.
    const AdDecision decision = adGate_.evaluate(true, clock_.wallMillis(), AdPlacement::connectInterstitial, adState_);
    std::vector<ConnectStep> plan {ConnectStep::dialling};
    // Where no ad can ever be shown there is no ad step, and so no settle delay before it.
    const bool adsCanShow = !hooks_.adsAvailable || hooks_.adsAvailable();
    if (decision == AdDecision::allow && adsCanShow) {
        plan.push_back(ConnectStep::showingAd);
    }

    co_await dial(std::move(profiles));

    // The ad step runs only when dialling ended connected.
    if (plan.back() == ConnectStep::showingAd && isConnected()) {
        co_await runAdStep();
    }
}

// Starts from the selector's fallback order. When a usable profile is selected, it is moved to the
// front and dropped from its old place. For example, order [b, a, c] with c selected gives [c, b,
// a]. A selected profile with no config is not usable, so the selector's order stands.
std::vector<TransportProfile> VpnController::dialOrder(const std::vector<TransportProfile> &usable)
{
    const std::int64_t nowMs = clock_.wallMillis();
    auto order = selector_.fallbackOrder(transportHealth_, lastReprobeAtMs_, nowMs, usable);
    // select is called only to learn its reason. A reprobe stamps the time, so the selector sees
    // when the last reprobe happened.
    if (selector_.select(transportHealth_, lastReprobeAtMs_, nowMs, usable).reason == SelectionReason::reprobe) {
        lastReprobeAtMs_ = nowMs;
    }
    if (!selectedProfileId_) {
        return order;
    }
    auto selected = std::find_if(usable.begin(), usable.end(),
        [this](const TransportProfile &profile) { return profile.id == *selectedProfileId_; });
    if (selected == usable.end()) {
        return order;
    }
    std::vector<TransportProfile> withSelectedFirst {*selected};
    for (auto &profile : order) {
        if (profile.id != selected->id) {
            withSelectedFirst.push_back(std::move(profile));
        }
    }
    return withSelectedFirst;
}

QCoro::Task<> VpnController::dial(std::vector<TransportProfile> profiles)
{
    // onConnectAttempt fires once per dial, before any profile is filtered out.
    emitState(state_.copyWith({.phase = VpnPhase::connecting}));
    if (hooks_.onConnectAttempt) {
        hooks_.onConnectAttempt();
    }

    std::vector<TransportProfile> usable;
    // Profiles with an empty config are dropped before ordering.
    std::copy_if(profiles.begin(), profiles.end(), std::back_inserter(usable),
        [](const TransportProfile &profile) { return !profile.config.empty(); });
    if (usable.empty()) {
        emitState(
            state_.copyWith({.phase = VpnPhase::failed, .failureReason = noProfiles, .clearConnectedSince = true}));
        co_return;
    }
    const std::vector<TransportProfile> order = dialOrder(usable);
    // The selector's order can also be empty, which fails the same way.
    if (order.empty()) {
        emitState(state_.copyWith({.phase = VpnPhase::failed, .failureReason = noProfiles}));
        co_return;
    }

    std::string lastError;
    // Profiles are tried one at a time, and the first one that connects ends the dial.
    for (const TransportProfile &profile : order) {
        std::optional<AttemptOutcome> outcome;
        std::exception_ptr raised;
        try {
            outcome = co_await attempt(profile);
        } catch (...) {
            raised = std::current_exception();
        }

        if (outcome == AttemptOutcome::connected) {
            // Success is recorded before the state changes, so the stored health already counts
            // this profile when the UI reacts.
            transportHealth_[profile.id]
                = selector_.recordSuccess(healthOf(transportHealth_, profile.id), clock_.wallMillis());
            const Clock::WallTime since = clock_.wallNow();
            if (onConnected_) {
                onConnected_(profile.id, since);
            }
            VpnConnectionState connected = state_.copyWith(
                {.phase = VpnPhase::connected, .profile = profile, .connectedSince = since, .clearFailure = true});
            profileKnownToRun_ = true;
            emitState(std::move(connected));
            co_return;
        }

        // An unapproved system extension ends the dial at once. No later profile is tried and no
        // failure is recorded against this one.
        if (raised) {
            bool needsApproval = false;
            try {
                std::rethrow_exception(raised);
            } catch (const SystemExtensionNotApproved &) {
                needsApproval = true;
            } catch (...) {
            }
            if (needsApproval) {
                if (hooks_.onConnectFailure) {
                    hooks_.onConnectFailure(extensionNeedsApproval);
                }
                emitState(state_.copyWith(
                    {.phase = VpnPhase::failed, .failureReason = extensionNeedsApproval, .clearConnectedSince = true}));
                co_return;
            }
            // Any other exception is kept as text, and the next profile is tried without stopping
            // the tunnel.
            lastError = async::describe(raised);
        } else {
            // Accepted by the host, but the tunnel did not come up: stop what was started.
            lastError = outcome == AttemptOutcome::droppedWhileConnecting
                ? "the tunnel of " + profile.id + " went down while connecting"
                : "the tunnel of " + profile.id + " did not connect within " + std::to_string(tunnelUpLimit.count())
                    + " s";
            co_await stopTunnelQuietly();
        }
        // Both a thrown error and a tunnel that never came up count against this profile.
        transportHealth_[profile.id]
            = selector_.recordFailure(healthOf(transportHealth_, profile.id), clock_.wallMillis());
    }

    // When every profile failed, the failure reason shown is only the last profile's error text.
    if (hooks_.onConnectFailure) {
        hooks_.onConnectFailure(dialFailed);
    }
    emitState(state_.copyWith({.phase = VpnPhase::failed, .failureReason = lastError, .clearConnectedSince = true}));
}

// Starts one profile and follows the status it reports from then on. A report counts only once
// it belongs to this start: connected after the start was accepted or after it showed connecting,
// disconnected only after it showed connecting. A report that was on its way before (the previous
// profile's tunnel coming up late, or going down) can neither pass nor fail this profile.
QCoro::Task<VpnController::AttemptOutcome> VpnController::attempt(const TransportProfile &profile)
{
    // Shared by the status listener and this coroutine, so either can update it while the other is
    // suspended.
    struct Watch {
        bool accepted = false;
        bool sawConnecting = false;
        std::shared_ptr<async::detail::Latch<AttemptOutcome>> outcome = async::detail::Latch<AttemptOutcome>::create();
    };
    auto watch = std::make_shared<Watch>();
    // The listener is set up before connect, so reports that arrive while connect is awaited are
    // seen. Until connect returns, a connected report counts only after connecting was seen.
    auto states = tunnel_.connectionStates().listen([watch](TunnelConnectionState state) {
        switch (state) {
        case TunnelConnectionState::connected:
            if (watch->accepted || watch->sawConnecting) {
                watch->outcome->resolve(AttemptOutcome::connected);
            }
            break;
        case TunnelConnectionState::connecting:
            watch->sawConnecting = true;
            break;
        case TunnelConnectionState::disconnected:
            if (watch->sawConnecting) {
                watch->outcome->resolve(AttemptOutcome::droppedWhileConnecting);
            }
            break;
        case TunnelConnectionState::disconnecting:
        case TunnelConnectionState::unknown:
            break;
        }
    });

    // An exception from connect leaves attempt, and dial catches it.
    co_await tunnel_.connect(profile);
    watch->accepted = true;

    // The wait ends either with the first report that resolved the latch, or with nothing after
    // tunnelUpLimit.
    const std::optional<AttemptOutcome> reported
        = co_await async::withTimeLimit(timers_, tunnelUpLimit, awaitLatch(watch->outcome));
    // Ends the wait that the time limit left behind.
    watch->outcome->resolve(AttemptOutcome::timedOut);
    co_return reported.value_or(AttemptOutcome::timedOut);
}

// Errors from the stop are swallowed, so callers go on to reset their state either way.
QCoro::Task<> VpnController::stopTunnelQuietly()
{
    try {
        co_await tunnel_.disconnect();
    } catch (...) {
        // A failed stop changes nothing here.
    }
}

// Keeps adPending_ set for the whole step. After each suspension it checks isConnected again, so a
// disconnect during the settle delay, the consent revival or the load skips everything after it.
// The order is: settle delay, optional consent revival, a load limited by adLoadLimit, and then
// showing the ad only if the app is resumed.
QCoro::Task<> VpnController::runAdStep()
{
    adPending_ = true;
    emit changed();
    try {
        bool go = true;
        co_await async::sleepFor(timers_, adSettleDelay);
        go = isConnected();
        if (go && hooks_.reviveAdsIfConsentNeverLanded) {
            try {
                co_await hooks_.reviveAdsIfConsentNeverLanded();
            } catch (...) {
                // The consent service's failures leave the ad step alone.
            }
            go = isConnected();
        }
        bool loaded = false;
        if (go && loadAd_) {
            try {
                const std::optional<bool> answer
                    = co_await async::withTimeLimit(timers_, adLoadLimit, loadAd_(AdPlacement::connectInterstitial));
                // A load that hit its time limit counts as not loaded.
                loaded = answer.value_or(false);
            } catch (...) {
                loaded = false;
            }
        }
        go = go && loaded && isConnected();
        // A missing isAppResumed hook counts as resumed.
        const bool resumed = !hooks_.isAppResumed || hooks_.isAppResumed();
        if (go && resumed && hooks_.showAd) {
            const std::int64_t shownAtMs = clock_.wallMillis();
            const bool shown = co_await hooks_.showAd(AdPlacement::connectInterstitial);
            if (shown) {
                // The impression uses the time before showing, and the close uses the time after.
                // An ad that was not shown records neither.
                adState_ = adState_.recordImpression(AdPlacement::connectInterstitial, shownAtMs)
                               .recordFullScreenClosed(clock_.wallMillis());
            }
        }
    } catch (...) {
        // adPending_ is cleared on the exception path too, and the exception is then passed on to
        // the caller.
        adPending_ = false;
        emit changed();
        throw;
    }
    adPending_ = false;
    emit changed();
}

QCoro::Task<> VpnController::disconnectNow()
{
    // This is a no-op unless connected, and it does not consult canToggle.
    if (!isConnected()) {
        co_return;
    }
    co_await disconnect();
}

QCoro::Task<> VpnController::disconnect()
{
    if (state_.connectedSince && hooks_.onDisconnected) {
        // The count is in whole seconds, truncated, so 90.9 s connected reports 90. When
        // connectedSince is empty, the hook is not called.
        const auto connectedFor = clock_.wallNow() - *state_.connectedSince;
        hooks_.onDisconnected(std::chrono::duration_cast<std::chrono::seconds>(connectedFor).count());
    }
    emitState(state_.copyWith({.phase = VpnPhase::disconnecting}));
    co_await stopTunnelQuietly();
    // The traffic baseline is dropped, so the next session's rates never compare against old
    // totals.
    lastTraffic_.reset();
    // The state becomes a fresh default, which drops the profile and any failure.
    emitState(VpnConnectionState {});
}

void VpnController::startNewAdSession()
{
    adState_ = adState_.startNewSession();
    emit changed();
}

void VpnController::onTraffic(const TunnelTraffic &sample)
{
    // While not connected, a sample only becomes the baseline. The first sample after connecting
    // then has something to compare against.
    if (!isConnected()) {
        lastTraffic_ = sample;
        return;
    }
    // The totals are always copied. Rates are updated only when the gap is at least minSampleGapMs
    // and neither total shrank. For example, 1000 bytes down at 0 ms and 3000 bytes at 2000 ms
    // give 2000 / 2.0 = 1000 bytes per second.
    VpnStateChanges changes {.bytesIn = sample.downloadBytes, .bytesOut = sample.uploadBytes};
    if (lastTraffic_) {
        const std::int64_t elapsedMs = sample.atEpochMs - lastTraffic_->atEpochMs;
        const bool totalsGrew
            = sample.downloadBytes >= lastTraffic_->downloadBytes && sample.uploadBytes >= lastTraffic_->uploadBytes;
        if (elapsedMs >= minSampleGapMs && totalsGrew) {
            const double seconds = static_cast<double>(elapsedMs) / 1000.0;
            changes.downBytesPerSecond
                = static_cast<double>(sample.downloadBytes - lastTraffic_->downloadBytes) / seconds;
            changes.upBytesPerSecond = static_cast<double>(sample.uploadBytes - lastTraffic_->uploadBytes) / seconds;
        }
    }
    lastTraffic_ = sample;
    emitState(state_.copyWith(changes));
}

void VpnController::onUpChange(bool up)
{
    // A tunnel that came up while disconnected is adopted, unless an adoption is already waiting
    // on isUpNow.
    if (up && state_.phase == VpnPhase::disconnected && adoptionsWaiting_ == 0) {
        async::detach(refreshTunnelState());
    } else if (!up && isConnected()) {
        // Nobody here asked for it. Only a tunnel that ended because traffic stopped crossing it
        // (the extension's watchdog said so) counts against its profile, and only against the
        // profile that really ran; any other end names no cause.
        const bool trafficStopped = tunnel_.endedBecauseTrafficStopped();
        if (trafficStopped && state_.profile && profileKnownToRun_) {
            transportHealth_[state_.profile->id]
                = selector_.recordFailure(healthOf(transportHealth_, state_.profile->id), clock_.wallMillis());
        }
        lastTraffic_.reset();
        // The state is reset to default, keeping only the cause, so the page can say why the
        // tunnel ended.
        emitState(VpnConnectionState {}.copyWith({.failureReason = trafficStopped ? connectionLost : tunnelClosed}));
    }
}

QCoro::Task<> VpnController::refreshTunnelState()
{
    if (state_.phase != VpnPhase::disconnected) {
        co_return;
    }
    co_await adoptRunningTunnel(selectedProfileId_, lastProfiles_, std::nullopt);
}

QCoro::Task<> VpnController::adoptRunningTunnel(
    std::optional<std::string> id, std::vector<TransportProfile> profiles, std::optional<Clock::WallTime> since)
{
    // The profiles are remembered before the phase check, just as toggle does.
    lastProfiles_ = profiles;
    if (state_.phase != VpnPhase::disconnected) {
        co_return;
    }
    bool up = false;
    bool answered = true;
    // The counter is raised around the isUpNow wait so that onUpChange starts no second adoption
    // meanwhile. It is lowered on both paths.
    ++adoptionsWaiting_;
    try {
        up = co_await tunnel_.isUpNow();
    } catch (...) {
        answered = false;
    }
    --adoptionsWaiting_;
    // A failed query leaves the state as it was.
    if (!answered) {
        co_return;
    }
    // The phase is checked again because a connect may have started during the wait.
    if (!up || state_.phase != VpnPhase::disconnected) {
        co_return;
    }
    std::optional<TransportProfile> profile;
    if (id) {
        auto found = std::find_if(
            profiles.begin(), profiles.end(), [&id](const TransportProfile &candidate) { return candidate.id == *id; });
        if (found != profiles.end()) {
            profile = *found;
        }
    }
    // Only a profile found by id is known to run. The first-profile fallback below is for display
    // only, so a traffic-stopped end is never charged to a guessed profile.
    profileKnownToRun_ = profile.has_value();
    if (!profile && !profiles.empty()) {
        profile = profiles.front();
    }
    // since can be empty, as it is when called from refreshTunnelState. A later disconnect then
    // reports no duration.
    emitState(state_.copyWith(
        {.phase = VpnPhase::connected, .profile = profile, .connectedSince = since, .clearFailure = true}));
}

} // namespace kelvra::vpn
