/*
 * Runs this device's sharing role against the backend and the local engine, and keeps the state
 * that is shown. start and stop are user actions. Each brackets itself with beginAction/endAction,
 * which set busy_ and bump actionEpoch_. refresh compares with the backend, and it drops its
 * result if an action began, ran or ended while it waited. A stop the backend has not confirmed is
 * saved as a preference flag, so a later refresh stops again and never restarts sharing. problem()
 * is derived from lastResult_, which start sets.
 */
#include "features/sharing/sharing_controller.h"

#include "core/preference_keys.h"

namespace kelvra::sharing {

namespace app_keys = kelvra::app::preference_keys;

std::optional<std::string> problemText(SharingResult result)
{
    switch (result) {
    case SharingResult::ok:
        return std::nullopt;
    case SharingResult::alreadySharing:
        return "This account is already sharing on another device.";
    case SharingResult::noCapacity:
        return "No room to start right now. Try again in a little while.";
    case SharingResult::notRegistered:
        return "This device has not finished setting up. Try again in a moment.";
    case SharingResult::unreachable:
        return "Could not reach the server. Nothing has changed.";
    case SharingResult::engineRefused:
        return "This computer could not start sharing: its proxy engine refused the sharing setup. Nothing has "
               "changed.";
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

SharingController::SharingController(SharingApi &api, SharingEngine &engine, Preferences &preferences, QObject *parent)
    : QObject(parent)
    , api_(api)
    , engine_(engine)
    , preferences_(preferences)
{
}

std::optional<std::string> SharingController::problem() const
{
    return lastResult_ ? problemText(*lastResult_) : std::nullopt;
}

void SharingController::setState(SharingState state)
{
    state_ = std::move(state);
}

bool SharingController::stopPending() const
{
    // The flag is stored in preferences, so an unconfirmed stop is still remembered the next time
    // the app starts.
    return preferences_.getBool(app_keys::sharingStopPending).value_or(false);
}

void SharingController::rememberStop(bool confirmed)
{
    if (confirmed) {
        preferences_.remove(app_keys::sharingStopPending);
    } else {
        preferences_.setBool(app_keys::sharingStopPending, true);
    }
}

QCoro::Task<> SharingController::dropAssignment()
{
    const SharingOutcome outcome = co_await api_.stop();
    // A failed backend stop sets the pending flag for refresh to retry; an ok clears it.
    rememberStop(outcome.result == SharingResult::ok);
}

void SharingController::beginAction()
{
    // Bumped at both the start and the end, so a refresh sees any action that overlapped its wait.
    // For example, a refresh reads epoch 4, then start runs begin (5) and end (6), and the refresh
    // finds 4 != 6 and stops.
    ++actionEpoch_;
    busy_ = true;
}

void SharingController::endAction()
{
    ++actionEpoch_;
    busy_ = false;
}

QCoro::Task<> SharingController::refresh()
{
    const std::uint64_t askedIn = actionEpoch_;
    // A start or stop that ran (or runs) while this refresh waited may postdate what the backend
    // said: from then on the user's action stands and the rest of the refresh is dropped.
    const auto superseded
        = [this, askedIn, askedWhileBusy = busy_] { return askedWhileBusy || busy_ || askedIn != actionEpoch_; };
    const SharingOutcome outcome = co_await api_.status();
    if (superseded()) {
        co_return;
    }
    // A failed status call leaves the state as it is and emits nothing.
    if (outcome.result != SharingResult::ok || !outcome.status) {
        co_return;
    }
    const SharingStatus &status = *outcome.status;
    // Sharing with no config cannot be run, so it counts as not sharing.
    const bool backendSharing = status.sharing && status.config.has_value();

    if (backendSharing && stopPending()) {
        // The user stopped sharing and the backend never confirmed it: stop again, never restart.
        const SharingOutcome stopped = co_await api_.stop();
        if (superseded()) {
            co_return;
        }
        // Clears the pending flag only if this retry was confirmed; otherwise the next refresh
        // tries again.
        rememberStop(stopped.result == SharingResult::ok);
        if (state_.role == SharingRole::provider) {
            co_await engine_.stop();
            if (superseded()) {
                co_return;
            }
        }
        setState(state_.copyWith(SharingRole::consumer, std::nullopt, false, 0));
        emit changed();
        co_return;
    }

    if (!backendSharing) {
        // The backend already agrees that nothing is shared, so there is no stop left to retry.
        rememberStop(true);
        if (state_.role == SharingRole::provider) {
            co_await engine_.stop();
            if (superseded()) {
                co_return;
            }
        }
        setState(state_.copyWith(SharingRole::consumer, std::nullopt, false, 0));
        emit changed();
        co_return;
    }

    // The backend has an assignment the engine is not running, such as after a restart, so the
    // engine is started from the backend's config.
    if (state_.role != SharingRole::provider) {
        if (state_.blocked) {
            // Connected through the VPN: this device does not lend its connection now.
            co_return;
        }
        bool started = true;
        try {
            co_await engine_.start(*status.config);
        } catch (...) {
            started = false;
        }
        if (superseded()) {
            co_return;
        }
        if (!started) {
            setState(state_.copyWith(SharingRole::consumer, std::nullopt, false, 0));
            emit changed();
            co_return;
        }
    }
    // Also reached when the engine was already providing; this only updates the connected count.
    setState(state_.copyWith(SharingRole::provider, std::nullopt, false, status.peopleConnected));
    emit changed();
}

QCoro::Task<bool> SharingController::start(std::string region)
{
    // Returns false without touching lastResult_, so problem() still reports the previous result.
    if (busy_ || state_.blocked) {
        co_return false;
    }
    beginAction();
    lastResult_.reset();
    emit changed();

    const SharingOutcome outcome = co_await api_.start(std::move(region));
    const bool withConfig = outcome.result == SharingResult::ok && outcome.status && outcome.status->config;
    if (!withConfig) {
        // An "ok" that carries no configuration cannot be run: nothing started.
        lastResult_ = outcome.result == SharingResult::ok ? SharingResult::unreachable : outcome.result;
        endAction();
        emit changed();
        co_return false;
    }
    // The user asked for sharing: an older unconfirmed stop no longer stands.
    rememberStop(true);

    bool started = true;
    try {
        co_await engine_.start(*outcome.status->config);
    } catch (...) {
        started = false;
    }
    if (!started) {
        lastResult_ = SharingResult::engineRefused;
        // Releases the backend assignment the engine could not run; if that release fails, the
        // pending flag makes a later refresh retry it.
        co_await dropAssignment();
        setState(state_.copyWith(SharingRole::consumer));
        endAction();
        emit changed();
        co_return false;
    }
    setState(state_.copyWith(SharingRole::provider));
    endAction();
    emit changed();
    co_return true;
}

QCoro::Task<> SharingController::stop()
{
    if (busy_) {
        co_return;
    }
    beginAction();
    emit changed();
    try {
        // If the engine fails to stop, the action ends, the backend assignment is kept and the
        // exception goes on to the caller, because the device is still sharing.
        co_await engine_.stop();
    } catch (...) {
        endAction();
        emit changed();
        throw;
    }
    co_await dropAssignment();
    // Shown as consumer whatever the backend answered; an unconfirmed stop only leaves the pending
    // flag.
    setState(state_.copyWith(SharingRole::consumer, std::nullopt, false, 0));
    endAction();
    emit changed();
}

void SharingController::setConnectedAsConsumer(bool connected)
{
    const auto next = connected ? state_.copyWith(std::nullopt, SharingBlocked::connectedAsConsumer)
                                : state_.copyWith(std::nullopt, std::nullopt, true);
    // Emits nothing when the connection status does not change the state.
    if (next == state_) {
        return;
    }
    setState(next);
    emit changed();
}

} // namespace kelvra::sharing
