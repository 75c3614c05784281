/*
 * RootLifecycle listens for the window's visibility changes and the application's state changes,
 * recomputes one paused flag with countsAsPaused and passes only real transitions on to
 * PauseResumeRules. The rules record the wall time at each pause. Every resume calls the tracking
 * and tunnel hooks. A new ad session starts only when a recorded pause lies at least thirty
 * minutes back.
 */
#include "shell/root_lifecycle.h"

#include <QGuiApplication>

namespace kelvra::app::shell {

PauseResumeRules::PauseResumeRules(const Clock &clock, ResumeHooks hooks)
    : clock_(clock)
    , hooks_(std::move(hooks))
{
}

void PauseResumeRules::paused()
{
    // A second pause before any resume overwrites the first, so the latest pause is the one
    // measured.
    pausedAt_ = clock_.wallNow();
}

void PauseResumeRules::resumed()
{
    if (hooks_.requestTrackingAuthorisation) {
        hooks_.requestTrackingAuthorisation();
    }
    if (hooks_.refreshTunnelState) {
        hooks_.refreshTunnelState();
    }
    // The pause time is taken and cleared before the check, so a resume with no pause before it,
    // or a repeated resume, never starts an ad session.
    const std::optional<Clock::WallTime> since = pausedAt_;
    pausedAt_.reset();
    // The comparison is inclusive, so exactly 30 minutes away counts.
    if (since && clock_.wallNow() - *since >= newAdSessionAfter && hooks_.startNewAdSession) {
        hooks_.startNewAdSession();
    }
}

bool countsAsPaused(QWindow::Visibility visibility, Qt::ApplicationState state)
{
    const bool shown = visibility != QWindow::Hidden && visibility != QWindow::Minimized;
    return !shown || state != Qt::ApplicationActive;
}

RootLifecycle::RootLifecycle(QWindow *window, PauseResumeRules &rules, QObject *parent)
    : QObject(parent)
    , window_(window)
    , rules_(rules)
{
    connect(window_, &QWindow::visibilityChanged, this, &RootLifecycle::update);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &RootLifecycle::update);
}

void RootLifecycle::update()
{
    const bool paused = countsAsPaused(window_->visibility(), QGuiApplication::applicationState());
    // Both signals can report the same outcome, and paused_ starts false, so a first notification
    // that leaves the window active does nothing.
    if (paused == paused_) {
        return;
    }
    paused_ = paused;
    if (paused) {
        rules_.paused();
    } else {
        rules_.resumed();
    }
}

} // namespace kelvra::app::shell
