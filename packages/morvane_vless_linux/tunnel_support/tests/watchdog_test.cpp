// The watchdog's policy on a hand-moved queue: when checks run, what they count, when the tunnel
// ends, and how sleep, wake and path changes reset it.

#include "tunnel_watchdog.h"

#include <deque>
#include <gtest/gtest.h>

namespace morvane_vless_linux {
namespace {

using namespace std::chrono_literals;

// Builds a watchdog on a ManualQueue whose clock moves only through advance. Each probe records
// its name, port and queue time and fails while failing is set. The path monitor factory keeps the
// handler and returns no monitor, so tests deliver path changes by calling pathHandler themselves.
struct WatchdogRig {
    WatchdogRig()
    {
        auto probe = [this](const char *name) {
            return [this, name](int port) {
                calls.push_back(
                    std::string(name) + ":" + std::to_string(port) + "@" + std::to_string(queue.now().count()));
                return failing ? std::string("failed response=05 05 00 01") : std::string("ok");
            };
        };
        TunnelWatchdog::Hooks hooks;
        hooks.stopRequested = [this] { return stopRequested; };
        hooks.forwarderRunning = [this] { return forwarderRunning; };
        hooks.fwdLogFile = [] { return std::optional<std::filesystem::path>(); };
        // Records message and code, then sets stopRequested as the provider's terminal path would,
        // so later checks are skipped.
        hooks.reportTerminalFailure = [this](const std::string &message, int code) {
            failures.push_back(message + "/" + std::to_string(code));
            stopRequested = true; // the provider's terminal path asks the forwarder to stop
        };
        watchdog = std::make_shared<TunnelWatchdog>(
            queue, WatchdogProbes {probe("inbound"), probe("connect"), probe("http")},
            [this](dispatch::Queue &, PathMonitor::Handler handler) {
                pathHandler = handler;
                return std::unique_ptr<PathMonitor>();
            },
            hooks);
    }

    // The times (ms) at which a check ran its first probe.
    std::vector<long> checkTimes() const
    {
        std::vector<long> times;
        for (const std::string &call : calls) {
            // rfind with position 0 is a prefix test; each check starts with the inbound probe, so
            // this yields one time per check, read from the text after '@'.
            if (call.rfind("inbound:", 0) == 0) {
                times.push_back(std::stol(call.substr(call.find('@') + 1)));
            }
        }
        return times;
    }

    dispatch::ManualQueue queue;
    std::shared_ptr<TunnelWatchdog> watchdog;
    PathMonitor::Handler pathHandler;
    std::vector<std::string> calls;
    std::vector<std::string> failures;
    bool failing = false;
    bool stopRequested = false;
    bool forwarderRunning = true;
};

TEST(TunnelWatchdogFailurePolicyTest, Threshold)
{
    // One allowed failure ends at once; with three, the pass in the middle clears the count, so
    // three further failures in a row are needed.
    TunnelWatchdogFailurePolicy one {1, 0};
    EXPECT_TRUE(one.record(false));
    TunnelWatchdogFailurePolicy three {3, 0};
    EXPECT_FALSE(three.record(false));
    EXPECT_FALSE(three.record(false));
    EXPECT_FALSE(three.record(true));
    EXPECT_FALSE(three.record(false));
    EXPECT_FALSE(three.record(false));
    EXPECT_TRUE(three.record(false));
}

TEST(TunnelWatchdogTest, ChecksAtTwoSecondsThenEveryMinute)
{
    WatchdogRig rig;
    rig.watchdog->start(10808);
    // The first check runs 2 s after start, then every 60 s: 2000, 62000 and 122000 ms, with the
    // three probes in order at the same time.
    rig.queue.advance(122s);
    EXPECT_EQ(rig.checkTimes(), (std::vector<long> {2000, 62000, 122000}));
    EXPECT_EQ(rig.calls[0], "inbound:10808@2000");
    EXPECT_EQ(rig.calls[1], "connect:10808@2000");
    EXPECT_EQ(rig.calls[2], "http:10808@2000");
}

TEST(TunnelWatchdogTest, ThreeFailedChecksEndTheTunnelOnce)
{
    WatchdogRig rig;
    rig.failing = true;
    rig.watchdog->start(10808);
    // By 62 s two checks have failed; the third, at 122 s, ends the tunnel with code 2, and
    // because the hook sets stopRequested no further check probes.
    rig.queue.advance(62s);
    EXPECT_TRUE(rig.failures.empty());
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 2);
    rig.queue.advance(60s);
    EXPECT_EQ(rig.failures, std::vector<std::string> {"Tunnel watchdog failed 3 consecutive checks/2"});
    rig.queue.advance(600s);
    EXPECT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.checkTimes().size(), 3u);
}

TEST(TunnelWatchdogTest, APassedCheckOrAUsablePathResetsTheCount)
{
    WatchdogRig rig;
    rig.failing = true;
    rig.watchdog->start(10808);
    rig.queue.advance(62s);
    rig.failing = false;
    rig.queue.advance(60s);
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 0);
    rig.failing = true;
    rig.queue.advance(120s);
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 2);
    ASSERT_TRUE(rig.pathHandler);
    rig.pathHandler(false);
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 2);
    rig.pathHandler(true);
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 0);
    // Checks ran at 2, 62, 122, 182 and 242 s; after the path becomes usable one extra check
    // follows 2 s later, at 244000 ms, and its failure makes the count 1.
    rig.queue.advance(2s); // the "path-change" check
    EXPECT_EQ(rig.checkTimes().back(), 244000);
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 1);
    EXPECT_TRUE(rig.failures.empty());
}

TEST(TunnelWatchdogTest, SleepSilencesAndWakeChecksOnce)
{
    WatchdogRig rig;
    rig.failing = true;
    rig.watchdog->start(10808);
    rig.queue.advance(2s);
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 1);
    // Suspending clears the count and stops checks; resume schedules one check 1.5 s later, at
    // 2000 + 300000 + 1500 = 303500 ms.
    rig.watchdog->suspend();
    EXPECT_EQ(rig.watchdog->policy().consecutiveFailures, 0);
    rig.queue.advance(300s);
    EXPECT_EQ(rig.checkTimes().size(), 1u);
    rig.watchdog->resume();
    rig.queue.advance(1499ms);
    EXPECT_EQ(rig.checkTimes().size(), 1u);
    rig.queue.advance(1ms);
    EXPECT_EQ(rig.checkTimes(), (std::vector<long> {2000, 303500}));
}

TEST(TunnelWatchdogTest, SkipsWhenStoppedOrTheForwarderIsNotRunning)
{
    WatchdogRig rig;
    rig.watchdog->start(10808);
    rig.forwarderRunning = false;
    rig.queue.advance(2s);
    rig.forwarderRunning = true;
    rig.stopRequested = true;
    rig.queue.advance(60s);
    // A check skipped because the forwarder is down or a stop was requested runs no probe at all;
    // after stop() nothing stays queued.
    EXPECT_TRUE(rig.calls.empty());
    rig.stopRequested = false;
    rig.watchdog->stop();
    rig.queue.advance(600s);
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(rig.queue.pending(), 0u);
}

} // namespace
} // namespace morvane_vless_linux
