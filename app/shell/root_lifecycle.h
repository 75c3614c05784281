#pragma once

// The root view's reaction to the application being paused and resumed. Paused: the window is
// hidden or minimised, or the application is inactive. Resumed: shown and active again.

#include "kelvra/system/clock.h"

#include <QObject>
#include <QWindow>
#include <chrono>
#include <functional>
#include <optional>

namespace kelvra::app::shell {

struct ResumeHooks {
    std::function<void()> requestTrackingAuthorisation;
    std::function<void()> refreshTunnelState;
    std::function<void()> startNewAdSession;
};

// The rules, apart from where the notifications come from.
class PauseResumeRules {
public:
    static constexpr auto newAdSessionAfter = std::chrono::minutes(30);

    PauseResumeRules(const Clock &clock, ResumeHooks hooks);

    void paused();
    void resumed();
    bool isPaused() const { return pausedAt_.has_value(); }

private:
    const Clock &clock_;
    ResumeHooks hooks_;
    // Wall-clock time: the hours a suspended computer slept count as time away.
    std::optional<Clock::WallTime> pausedAt_;
};

// Whether a window with this visibility in an application with this state counts as paused.
bool countsAsPaused(QWindow::Visibility visibility, Qt::ApplicationState state);

// Feeds the rules from the window and the application's state changes.
class RootLifecycle : public QObject {
    Q_OBJECT
public:
    RootLifecycle(QWindow *window, PauseResumeRules &rules, QObject *parent = nullptr);

private:
    void update();

    QWindow *window_;
    PauseResumeRules &rules_;
    bool paused_ = false;
};

} // namespace kelvra::app::shell
