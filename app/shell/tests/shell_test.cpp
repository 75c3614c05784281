/*
 * Drives the pause/resume rules on a manual clock and checks the paused table, push routing
 * through a holder backed by a local optional, and the update banner and address rules.
 */
#include "kelvra/testing/manual_clock.h"
#include "shell/root_lifecycle.h"
#include "shell/shell_navigation.h"
#include "shell/update_area.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kelvra::app::shell {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Calls {
    int tracking = 0;
    int refresh = 0;
    int newAdSession = 0;
};

// The lambdas capture calls by reference, so calls must outlive the rules that hold the hooks.
ResumeHooks counting(Calls &calls)
{
    return {[&] { ++calls.tracking; }, [&] { ++calls.refresh; }, [&] { ++calls.newAdSession; }};
}

TEST(PauseResume, NewAdSessionOnlyAfterThirtyMinutesAway)
{
    struct Case {
        std::chrono::milliseconds away;
        int newAdSession;
    };
    // Around the limit: 30 minutes less 1 ms starts nothing, and exactly 30 minutes starts one
    // session because the check is inclusive.
    const Case cases[] = {
        {minutes(29), 0},
        {minutes(30) - std::chrono::milliseconds(1), 0},
        {minutes(30), 1},
        {minutes(90), 1},
    };
    for (const Case &c : cases) {
        // A fresh clock, counter and rules for each case, so the counts start at zero.
        testing::ManualClock clock;
        Calls calls;
        PauseResumeRules rules(clock, counting(calls));
        rules.paused();
        clock.advance(c.away);
        rules.resumed();
        EXPECT_EQ(calls.newAdSession, c.newAdSession) << c.away.count();
        EXPECT_EQ(calls.tracking, 1);
        EXPECT_EQ(calls.refresh, 1);
        EXPECT_FALSE(rules.isPaused());
    }
}

// The first resume has no recorded pause, so none starts. After pausing and 31 minutes away, one
// starts. The last resume finds the pause already cleared, so the count stays 1 while refresh runs
// on all three resumes.
TEST(PauseResume, AResumeWithoutAPauseAndTheSecondResumeStartNoSession)
{
    testing::ManualClock clock;
    Calls calls;
    PauseResumeRules rules(clock, counting(calls));
    clock.advance(minutes(45));
    rules.resumed();
    EXPECT_EQ(calls.newAdSession, 0);
    rules.paused();
    clock.advance(minutes(31));
    rules.resumed();
    clock.advance(minutes(31));
    rules.resumed();
    EXPECT_EQ(calls.newAdSession, 1);
    EXPECT_EQ(calls.refresh, 3);
}

// A computer that slept through the pause: the steady clock stood still, the wall clock did not.
TEST(PauseResume, TimeAsleepCountsAsTimeAway)
{
    testing::ManualClock clock;
    Calls calls;
    PauseResumeRules rules(clock, counting(calls));
    rules.paused();
    clock.advance(minutes(1));
    // The wall time jumps 45 minutes beyond the minute already advanced, so 46 minutes of wall
    // time separate pause and resume.
    clock.setWall(clock.wallNow() + minutes(45));
    rules.resumed();
    EXPECT_EQ(calls.newAdSession, 1);
}

// The second pause at 20 minutes replaces the first, so the resume measures 20 minutes rather than
// 40 and starts nothing.
TEST(PauseResume, TheLatestPauseCounts)
{
    testing::ManualClock clock;
    Calls calls;
    PauseResumeRules rules(clock, counting(calls));
    rules.paused();
    clock.advance(minutes(20));
    rules.paused();
    clock.advance(minutes(20));
    rules.resumed();
    EXPECT_EQ(calls.newAdSession, 0);
}

TEST(PauseResume, WhatCountsAsPaused)
{
    struct Case {
        QWindow::Visibility visibility;
        Qt::ApplicationState state;
        bool paused;
    };
    // Only a shown window in an active application runs; a hidden or minimised window, or any
    // non-active application state, pauses.
    const Case cases[] = {
        {QWindow::Windowed, Qt::ApplicationActive, false},
        {QWindow::Maximized, Qt::ApplicationActive, false},
        {QWindow::FullScreen, Qt::ApplicationActive, false},
        {QWindow::Minimized, Qt::ApplicationActive, true},
        {QWindow::Hidden, Qt::ApplicationActive, true},
        {QWindow::Windowed, Qt::ApplicationInactive, true},
        {QWindow::Windowed, Qt::ApplicationHidden, true},
        {QWindow::Windowed, Qt::ApplicationSuspended, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(countsAsPaused(c.visibility, c.state), c.paused) << c.visibility << " " << c.state;
    }
}

// The view's lambdas capture this, so a Holder must outlive the router built from it; the tests
// declare it first.
struct Holder {
    std::optional<std::string> route;
    PushRouter::Holder view()
    {
        return {[this] { return route; }, [this] { route.reset(); }};
    }
};

TEST(PushRouting, RoutesOpenTheirScreensOnceShown)
{
    struct Case {
        const char *route;
        QStringList opened;
    };
    const Case cases[] = {
        {"servers", {"servers"}},
        {"settings", {"settings"}},
        {"home", {}},
        {"unknown", {}},
    };
    for (const Case &c : cases) {
        // The route is waiting before the router exists; the first consume, while not shown, must
        // leave it in place.
        Holder holder {c.route};
        ShellNavigation navigation;
        PushRouter router(holder.view(), navigation);
        QSignalSpy spy(&navigation, &ShellNavigation::openRequested);
        router.consume();
        EXPECT_EQ(spy.count(), 0) << "not shown yet";
        EXPECT_TRUE(holder.route.has_value());
        router.setShown(true);
        router.consume();
        QStringList opened;
        for (const auto &args : spy) {
            opened << args.at(0).toString();
        }
        EXPECT_EQ(opened, c.opened) << c.route;
        // The holder is emptied even for "home" and "unknown", because clear runs before the name
        // is matched.
        EXPECT_FALSE(holder.route.has_value());
    }
}

TEST(PushRouting, TheSameRouteTwiceIsActedOnTwice)
{
    Holder holder;
    ShellNavigation navigation;
    PushRouter router(holder.view(), navigation);
    router.setShown(true);
    QSignalSpy spy(&navigation, &ShellNavigation::openRequested);
    holder.route = "servers";
    router.consume();
    holder.route = "servers";
    router.consume();
    // The holder is already empty here, so this consume emits nothing and the count stays 2.
    router.consume();
    EXPECT_EQ(spy.count(), 2);
}

} // namespace
} // namespace kelvra::app::shell

namespace kelvra::app::shell {
namespace {

TEST(UpdateArea, BannerRules)
{
    struct Case {
        UpdateUrgency urgency;
        int latest;
        std::optional<std::int64_t> dismissed;
        bool shown;
        bool canDismiss;
    };
    // Dismissing build 41 hides only build 41; a none verdict is still reported as shown by
    // bannerShown but cannot be dismissed.
    const Case cases[] = {
        {UpdateUrgency::available, 41, std::nullopt, true, true},
        {UpdateUrgency::available, 41, 41, false, true},
        {UpdateUrgency::available, 42, 41, true, true}, // a newer build shows again
        {UpdateUrgency::required, 41, 41, true, false}, // a required update cannot be put away
        {UpdateUrgency::none, 0, 0, true, false},
    };
    for (const Case &c : cases) {
        // The address is left empty because only the banner rules are checked here.
        const UpdateVerdict update {c.urgency, c.latest, QString()};
        EXPECT_EQ(bannerShown(update, c.dismissed), c.shown) << c.latest;
        EXPECT_EQ(dismissible(update), c.canDismiss);
    }
}

TEST(UpdateArea, BuildTextAndOpenTarget)
{
    EXPECT_EQ(buildNumber("40"), 40);
    // from_chars stops before the letter and the end check rejects a partial parse, so "40a" gives
    // 0; the empty text fails to parse and also gives 0.
    EXPECT_EQ(buildNumber("40a"), 0);
    EXPECT_EQ(buildNumber(""), 0);
    EXPECT_EQ(openTarget("https://kelvravpn.com/download")->host(), "kelvravpn.com");
    EXPECT_FALSE(openTarget(""));
    EXPECT_FALSE(openTarget("not a url"));
    // StrictMode rejects the space inside the host.
    EXPECT_FALSE(openTarget("https://exa mple.com/"));
    // Web pages only.
    EXPECT_EQ(openTarget("http://kelvravpn.com/download")->scheme(), "http");
    // Every scheme other than http and https is refused, and the last entry fails on its empty
    // host.
    for (const char *other : {"file:///etc/passwd", "javascript:alert(1)", "ftp://kelvravpn.com/kelvra.deb",
             "apt://kelvra", "https:///no-host"}) {
        EXPECT_FALSE(openTarget(QString::fromUtf8(other))) << other;
    }
}

} // namespace
} // namespace kelvra::app::shell
