/*
 * Holds the home screen's view state. It mirrors the controller's connection on every changed
 * signal and derives the properties the view binds to, all announced through one changed signal.
 * Timers, each owned by a unique_ptr, drive a one-second ticker while connected, the narration's
 * stage steps, the delayed stop offer and the end of a tap's hold. A tap may await the connect
 * gate, then holds the connecting screen while toggle runs. When the service refuses access, the
 * allowed group is read asynchronously and tagged so that stale answers are dropped.
 */
#include "features/vpn/presentation/home_view_model.h"

#include "features/vpn/domain/failure_reasons.h"
#include "kelvra/async/task.h"

#include <QPointer>

namespace kelvra::vpn {

namespace {

// Converted with fromLatin1, so it must stay within Latin-1.
constexpr const char *approvalCommandText = "netextctl approve com.kelvravpn.app.XrayTunnel";

} // namespace

HomeViewModel::HomeViewModel(Inputs inputs, QObject *parent)
    : QObject(parent)
    , controller_(inputs.controller)
    , profiles_(std::move(inputs.profiles))
    , onOpenServerList_(std::move(inputs.onOpenServerList))
    , onOpenSettings_(std::move(inputs.onOpenSettings))
    , beforeConnect_(std::move(inputs.beforeConnect))
    , openUrl_(std::move(inputs.openUrl))
    , tunnelServiceHelpUrl_(std::move(inputs.tunnelServiceHelpUrl))
    , tunnelServiceGroup_(std::move(inputs.tunnelServiceGroup))
    , clock_(inputs.clock)
    , timers_(inputs.timers)
{
    connect(&controller_, &HomeController::changed, this, &HomeViewModel::onControllerChanged);
    // Run once so the first read sees the controller's state, and so a connection that is already
    // up gets its ticker at once.
    onControllerChanged();
}

HomeViewModel::~HomeViewModel() = default;

void HomeViewModel::setProfiles(std::vector<TransportProfile> profiles)
{
    profiles_ = std::move(profiles);
    // Re-evaluates the connecting screen and emits changed, since the profiles feed the label, the
    // flag and the narration.
    refresh();
}

void HomeViewModel::onControllerChanged()
{
    const auto refused = [](const HomeConnection &connection) {
        return connection.phase == HomePhase::failed
            && connection.failureReason == failure_reason::tunnelServiceAccessDenied;
    };
    // Entering and leaving a refusal both bump the counter and clear the group. Only entering
    // starts a read, and only when a reader was given. Example: a refusal begins, so the counter
    // is 1 and the read is tagged 1; a retry ends it, so the counter is 2, and the late answer
    // tagged 1 is dropped.
    const bool wasRefused = refused(connection_);
    connection_ = controller_.connection();
    // The group is read once per refusal, not at every change while it is shown.
    if (refused(connection_) != wasRefused) {
        ++refusalChanges_;
        serviceGroup_.reset();
        if (!wasRefused && tunnelServiceGroup_) {
            async::detach(readServiceGroup(refusalChanges_));
        }
    }
    if (connection_.phase == HomePhase::connected) {
        // Created once per connected stretch, so further changes while connected do not restart
        // it. Each tick re-emits changed so that clock() is read again.
        if (!ticker_) {
            ticker_ = timers_.repeating(home::tickInterval, [this] { emit changed(); });
        }
    } else {
        ticker_.reset();
    }
    refresh();
}

QCoro::Task<> HomeViewModel::readServiceGroup(std::uint64_t refusal)
{
    // The reader is called before the first suspension. The guard and the tag are checked after
    // it, since by then the view model may be gone or the refusal over.
    QPointer<HomeViewModel> self(this);
    auto reading = tunnelServiceGroup_();
    std::optional<home::ServiceGroup> group = co_await std::move(reading);
    if (!self || refusal != refusalChanges_) {
        co_return;
    }
    serviceGroup_ = std::move(group);
    emit changed();
}

void HomeViewModel::refresh()
{
    const bool shown = connectingShown();
    // Acts only on transitions of connectingShown, not on every refresh.
    if (shown && !screenWasShown_) {
        // The narration starts afresh each time the connecting screen appears.
        stage_ = 0;
        stopOffered_ = false;
        stageTimer_ = timers_.repeating(home::stageInterval, [this] {
            // With five stages last is 4, so the stage climbs once every 850 ms and the timer is
            // dropped after four ticks, 3400 ms, the same length as the hold.
            const std::size_t last = home::connectingStages(profile()).size() - 1;
            if (stage_ < last) {
                ++stage_;
            }
            if (stage_ >= last) {
                stageTimer_.reset();
            }
            emit changed();
        });
        // stopOffered() also requires the connected phase, so this flag alone offers nothing.
        stopOfferTimer_
            = timers_.singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(home::stopOfferDelay), [this] {
                  stopOffered_ = true;
                  emit changed();
              });
    } else if (!shown && screenWasShown_) {
        // stage_ is left as it is; the next appearance sets it back to 0.
        stageTimer_.reset();
        stopOfferTimer_.reset();
        stopOffered_ = false;
    }
    screenWasShown_ = shown;
    // Emitted on every refresh, whether or not the screen changed.
    emit changed();
}

QCoro::Task<> HomeViewModel::runTap()
{
    QPointer<HomeViewModel> self(this);
    // A tap while connected skips the gate and the hold and goes straight to toggle, which then
    // disconnects.
    if (connection_.phase != HomePhase::connected) {
        bool allowed = true;
        if (beforeConnect_) {
            const bool answer = co_await beforeConnect_();
            allowed = answer;
        }
        // A refused gate, or a view model destroyed while waiting, ends the tap without toggling.
        if (!allowed || !self) {
            co_return;
        }
        holding_ = true;
        holdUntil_ = clock_.monotonicNow() + home::holdDuration;
        // holdRuns only reads the clock, so this single shot at the same deadline is what
        // refreshes the view when the hold ends.
        holdTimer_ = timers_.singleShot(home::holdDuration, [this] { refresh(); });
        refresh();
    }
    // The error is held so that holding_ is cleared and the view refreshed before it is rethrown.
    // The rethrow happens even when the view model is gone.
    std::exception_ptr error;
    try {
        co_await controller_.toggle(profiles_);
    } catch (...) {
        error = std::current_exception();
    }
    if (self) {
        holding_ = false;
        refresh();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void HomeViewModel::tap()
{
    async::detach(runTap());
}

void HomeViewModel::tapConnectControl()
{
    // canToggle is false while an attempt or a disconnect runs, but a connected phase still lets
    // the tap through to disconnect.
    if (connection_.canToggle || connection_.phase == HomePhase::connected) {
        tap();
    }
}

void HomeViewModel::openServerList()
{
    if (onOpenServerList_) {
        onOpenServerList_();
    }
}

void HomeViewModel::tapLocation()
{
    if (locationEnabled()) {
        openServerList();
    }
}

void HomeViewModel::openSettings()
{
    if (onOpenSettings_) {
        onOpenSettings_();
    }
}

void HomeViewModel::openTunnelServiceHelp()
{
    // Does nothing without an opener or with an invalid URL.
    if (openUrl_ && tunnelServiceHelpUrl_.isValid()) {
        openUrl_(tunnelServiceHelpUrl_);
    }
}

void HomeViewModel::runFailedAction()
{
    // Uses the same test as failedAction, so the button's label and its action agree.
    if (serviceWords()) {
        openTunnelServiceHelp();
    } else {
        openServerList();
    }
}

bool HomeViewModel::holdRuns() const
{
    // False before any tap and once the deadline passes.
    return holdUntil_ && clock_.monotonicNow() < *holdUntil_;
}

home::IdleWords HomeViewModel::words() const
{
    // Connected while the hold or the ad step runs still shows the connecting words and the busy
    // state.
    const bool connectedButHeld = connection_.phase == HomePhase::connected && (holdRuns() || controller_.adPending());
    return home::idleWords(connection_.phase, holding_ || connectedButHeld, home::tunnelEndOf(connection_));
}

std::optional<TransportProfile> HomeViewModel::profile() const
{
    return home::currentProfile(connection_, controller_.selectedProfileId(), profiles_);
}

QString HomeViewModel::phase() const
{
    switch (connection_.phase) {
    case HomePhase::disconnected:
        return QStringLiteral("disconnected");
    case HomePhase::awaitingPermission:
        return QStringLiteral("awaitingPermission");
    case HomePhase::showingAd:
        return QStringLiteral("showingAd");
    case HomePhase::connecting:
        return QStringLiteral("connecting");
    case HomePhase::connected:
        return QStringLiteral("connected");
    case HomePhase::disconnecting:
        return QStringLiteral("disconnecting");
    case HomePhase::failed:
        return QStringLiteral("failed");
    }
    return {};
}

QString HomeViewModel::body() const
{
    switch (home::bodyFor(connection_, holdRuns(), controller_.adPending())) {
    case home::Body::connected:
        return QStringLiteral("connected");
    case home::Body::failed:
        return QStringLiteral("failed");
    case home::Body::approval:
        return QStringLiteral("approval");
    case home::Body::idle:
        break;
    }
    return QStringLiteral("idle");
}

QString HomeViewModel::pill() const
{
    // body, pill and explanation pass the same inputs to bodyFor, so they agree. The approval body
    // falls through to the idle words here.
    switch (home::bodyFor(connection_, holdRuns(), controller_.adPending())) {
    case home::Body::connected:
        return QStringLiteral("Encrypted · ") + locationLabel();
    case home::Body::failed:
        if (auto words = serviceWords()) {
            return words->pill;
        }
        return QStringLiteral("Couldn't reach ") + locationLabel();
    default:
        return words().pill;
    }
}

QString HomeViewModel::explanation() const
{
    if (home::bodyFor(connection_, holdRuns(), controller_.adPending()) == home::Body::failed) {
        if (auto words = serviceWords()) {
            return words->explanation;
        }
        return QStringLiteral("Tap to try again, or choose another location.");
    }
    return words().explanation;
}

QString HomeViewModel::failedAction() const
{
    if (auto words = serviceWords()) {
        return words->action;
    }
    return QStringLiteral("Choose another location");
}

std::optional<home::FailureWords> HomeViewModel::serviceWords() const
{
    return home::tunnelServiceWords(connection_.failureReason, serviceGroup_);
}

QString HomeViewModel::clock() const
{
    // Without a start time the clock reads 00:00:00; a connection started 65 s ago reads 00:01:05.
    if (!connection_.connectedSince) {
        return home::clockText(std::chrono::milliseconds(0));
    }
    return home::clockText(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow() - *connection_.connectedSince));
}

bool HomeViewModel::connectingShown() const
{
    return home::connectingScreenShown(connection_.phase, holding_, holdRuns(), controller_.adPending());
}

QString HomeViewModel::stagePill() const
{
    const auto stages = home::connectingStages(profile());
    // min keeps the index within the list however far stage_ has climbed.
    return stages[std::min(stage_, stages.size() - 1)].pill;
}

QString HomeViewModel::stageExplanation() const
{
    const auto stages = home::connectingStages(profile());
    return stages[std::min(stage_, stages.size() - 1)].explanation;
}

QStringList HomeViewModel::stageExplanations() const
{
    QStringList explanations;
    for (const auto &stage : home::connectingStages(profile())) {
        explanations.append(stage.explanation);
    }
    return explanations;
}

QString HomeViewModel::approvalTitle()
{
    return QStringLiteral("One more step");
}

QString HomeViewModel::approvalText()
{
    return QStringLiteral("Kelvra needs an administrator's approval before it can create a VPN connection. Ask an "
                          "administrator to run \"netextctl approve com.kelvravpn.app.XrayTunnel\" on this computer, "
                          "then connect again.");
}

QString HomeViewModel::approvalCommand()
{
    return QString::fromLatin1(approvalCommandText);
}

} // namespace kelvra::vpn
