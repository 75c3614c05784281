// The status stream and the one-second timer: events per service status, the traffic poll with
// its readings, one poll at a time, stale answers and the first answer of a run, rate limits.

#include "morvane_vless_linux/tunnel_errors.h"
#include "plugin_fixture.h"

namespace bridge_testing {
namespace {

using contract::StateWord;
using contract::StatusEvent;
using namespace std::chrono_literals;

// Start arguments shared by the tests. A second start with a different config text, in
// StartWhileRunningResendsTheGivenState, shows that a start while running is still accepted.
const Value startVpnArguments = Map {{"remark", "r"}, {"config", "{}"}};

// Uses the fixture's fake manager and clock. Ticks come only from advance(), and traffic answers
// come only from answerTraffic, so each test decides exactly when a poll is answered.
class StatusTimer : public PluginFixture {
protected:
    // A started tunnel that the service reports with `status`.
    void startConnected(VpnStatus status = VpnStatus::connected)
    {
        listen();
        initialize();
        ASSERT_EQ(call("startVless", startVpnArguments), Reply::success());
        // The fake status is set after the start, so the start's own events are cleared next and
        // each test sees only what its own ticks produce.
        manager->currentStatus = status;
        events.clear();
    }
    void answerTraffic(const std::string &text)
    {
        // Resolves the oldest waiting "xray_traffic" message. The loop is drained so the plugin
        // reads the answer before the test checks counters or advances time.
        auto waiting = manager->waiting("xray_traffic");
        ASSERT_FALSE(waiting.empty()) << "no traffic poll waits";
        waiting.front()->latch->resolve(bytes(text));
        kelvra::testing::drainLoop();
    }
};

// "1,2,3" keeps the first two pieces, and in "10,,20" the empty piece is dropped, so 20 is second.
// " 1,2" and "1,2 " fail because only a sign and digits are read. "+,2" fails because the sign has
// no digits. "9223372036854775808" is one past the 64-bit maximum.
TEST(TrafficAnswer, Readings)
{
    using Totals = std::optional<std::pair<std::int64_t, std::int64_t>>;
    const std::vector<std::pair<std::string, Totals>> cases {
        {"10,20", std::pair {10, 20}},
        {"1,2,3", std::pair {1, 2}},
        {"10,,20", std::pair {10, 20}},
        {",10,20,", std::pair {10, 20}},
        {"-5,3", std::pair {-5, 3}},
        {"+5,3", std::pair {5, 3}},
        {"-9223372036854775808,9223372036854775807",
            std::pair {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
        {"10", std::nullopt},
        {"", std::nullopt},
        {"a,b", std::nullopt},
        {"1;2", std::nullopt},
        {" 1,2", std::nullopt},
        {"1,2 ", std::nullopt},
        {"+,2", std::nullopt},
        {"9223372036854775808,1", std::nullopt},
        {"1,-9223372036854775809", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(parseTrafficAnswer(text), expected) << text;
    }
}

// The first answer only sets the totals. The second gives speeds 150-100=50 and 260-200=60. A new
// subscription is greeted once with disconnected and those counters, and the next tick reports the
// real state again.
TEST_F(StatusTimer, SubscriptionGreetsWithDisconnectedAndTheCountersAsTheyStand)
{
    startConnected();
    advance(1s);
    answerTraffic("100,200");
    advance(1s);
    answerTraffic("150,260");
    events.clear();
    listen(); // a new subscription while connected
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (StatusEvent {0, 50, 60, 150, 260, StateWord::disconnected}));
    advance(1s);
    EXPECT_EQ(events.back().state, StateWord::connected);
}

TEST_F(StatusTimer, TicksFollowTheServiceStatus)
{
    // Reasserting is reported as connecting, and no status at all is reported as unknown.
    // Disconnecting keeps the timer running although isActive counts only connecting, connected
    // and reasserting.
    const std::vector<std::pair<std::optional<VpnStatus>, StateWord>> cases {
        {VpnStatus::connecting, StateWord::connecting},
        {VpnStatus::connected, StateWord::connected},
        {VpnStatus::reasserting, StateWord::connecting},
        {VpnStatus::disconnecting, StateWord::disconnecting},
        {std::nullopt, StateWord::unknown},
    };
    startConnected();
    for (const auto &[status, word] : cases) {
        SCOPED_TRACE(statusNumber(status));
        manager->currentStatus = status;
        advance(1s);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().state, word);
        EXPECT_TRUE(plugin->timerRunning());
    }
}

// Each round starts anew through startConnected. The last counters are 130-100=30 and 260-200=60.
// One tick gives the single disconnected event and stops the timer, no tick follows, and the
// counters are zero afterwards.
TEST_F(StatusTimer, AnInactiveTunnelStopsTheTimerWithTheLastCounters)
{
    for (auto status : {VpnStatus::invalid, VpnStatus::disconnected}) {
        SCOPED_TRACE(statusNumber(status));
        startConnected();
        advance(1s);
        answerTraffic("100,200");
        advance(1s);
        answerTraffic("130,260");
        manager->currentStatus = status;
        events.clear();
        advance(1s);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (StatusEvent {0, 30, 60, 130, 260, StateWord::disconnected}));
        EXPECT_FALSE(plugin->timerRunning());
        advance(3s);
        EXPECT_EQ(events.size(), 1u);
        EXPECT_EQ(plugin->counters().totalUpload, 0);
    }
}

// A tunnel its extension ended because traffic stopped crossing it says so on the disconnecting
// ticks and the disconnected event that stops the timer; any other end, or none known, adds nothing.
TEST_F(StatusTimer, ATunnelEndedBecauseTrafficStoppedSaysSoWhileItGoesDown)
{
    using kelvra::netext::SessionEnd;
    struct Case {
        const char *name;
        std::optional<SessionEnd> ended;
        bool trafficStopped;
    };
    // Only code 2 in tunnelErrorDomain sets the flag. The same code in another domain, another
    // code, or no end leaves it false on both events.
    const Case cases[] = {
        {"the watchdog's verdict", SessionEnd {morvane_vless_linux::tunnelErrorDomain, 2}, true},
        {"another failure of the extension", SessionEnd {morvane_vless_linux::tunnelErrorDomain, 1}, false},
        {"the same code in another domain", SessionEnd {"netextd", 2}, false},
        {"no end known (a host's stop)", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startConnected();
        advance(1s);
        manager->currentStatus = VpnStatus::disconnecting;
        manager->ended = c.ended;
        events.clear();
        advance(1s);
        manager->currentStatus = VpnStatus::disconnected;
        advance(1s);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].state, StateWord::disconnecting);
        EXPECT_EQ(events[0].trafficStopped, c.trafficStopped);
        EXPECT_EQ(events[1].state, StateWord::disconnected);
        EXPECT_EQ(events[1].trafficStopped, c.trafficStopped);
        EXPECT_FALSE(plugin->timerRunning());
        // Clears the end so that nothing carries over into the next case.
        manager->ended.reset();
    }
}

TEST_F(StatusTimer, DurationCountsFromTheConnectionDate)
{
    startConnected();
    // The date is 2.5 s back and one tick adds 1 s, so 3.5 s have passed; the event reports 3,
    // whole seconds only. Without a date the duration is 0.
    manager->date = clock.wallNow() - 2500ms;
    advance(1s);
    EXPECT_EQ(events.back().durationSeconds, 3);
    manager->date.reset();
    advance(1s);
    EXPECT_EQ(events.back().durationSeconds, 0);
}

TEST_F(StatusTimer, FirstAnswerOfARunSetsTheTotalsWithoutASpeed)
{
    // A tunnel that already carried traffic: its totals are not one second's speed.
    startConnected();
    advance(1s);
    // Before any answer, a tick reports all counters as zero.
    EXPECT_EQ(events.back(), (StatusEvent {0, 0, 0, 0, 0, StateWord::connected}));
    answerTraffic("1000000,2000000");
    advance(1s);
    EXPECT_EQ(events.back(), (StatusEvent {0, 0, 0, 1000000, 2000000, StateWord::connected}));
    answerTraffic("1000500,2000600");
    advance(1s);
    EXPECT_EQ(events.back(), (StatusEvent {0, 500, 600, 1000500, 2000600, StateWord::connected}));
    // The extension restarted: its totals drop and the speeds go negative.
    answerTraffic("10,20");
    advance(1s);
    // The totals fall from 1000500 and 2000600 to 10 and 20. The speeds are 10-1000500=-1000490
    // and 20-2000600=-2000580, because VPN polls are not clamped at zero.
    EXPECT_EQ(events.back(), (StatusEvent {0, -1000490, -2000580, 10, 20, StateWord::connected}));
}

TEST_F(StatusTimer, OnePollAtATime)
{
    startConnected();
    advance(1s);
    advance(1s);
    advance(1s);
    // Three ticks with no answer leave a single poll waiting. A new poll goes out only on the tick
    // after an answer.
    EXPECT_EQ(manager->waiting("xray_traffic").size(), 1u); // slow extension: no pile-up
    answerTraffic("5,6");
    advance(1s);
    EXPECT_EQ(manager->waiting("xray_traffic").size(), 1u);
}

TEST_F(StatusTimer, AnswersFromAnEarlierRunAreDropped)
{
    startConnected();
    advance(1s);
    auto late = manager->waiting("xray_traffic");
    ASSERT_EQ(late.size(), 1u);
    auto lateLatch = late[0]->latch;
    ASSERT_EQ(call("stopVless"), Reply::success());
    ASSERT_EQ(call("startVless", startVpnArguments), Reply::success());
    manager->currentStatus = VpnStatus::connected;
    advance(1s); // the new run polls although the old poll is still out
    auto current = manager->waiting("xray_traffic");
    // The old run's poll still waits, and the new run has sent its own; the new run's poll is the
    // second one waiting.
    ASSERT_EQ(current.size(), 2u);
    auto currentLatch = current[1]->latch;
    currentLatch->resolve(bytes("10,20"));
    lateLatch->resolve(bytes("999,999"));
    kelvra::testing::drainLoop();
    // The late "999,999" belongs to the earlier run and is dropped. "10,20" is the new run's first
    // answer, so it sets the totals with zero speed.
    EXPECT_EQ(plugin->counters().totalUpload, 10);
    EXPECT_EQ(plugin->counters().totalDownload, 20);
}

TEST_F(StatusTimer, UnreadableAnswersLeaveTheCountersAlone)
{
    startConnected();
    advance(1s);
    answerTraffic("100,200");
    // "abc" is not a number, and "7" has only one piece. Both fail, log one line each and leave
    // the totals at 100, and the timer keeps running.
    for (const std::string answer : {"abc", "7"}) {
        advance(1s);
        answerTraffic(answer);
        EXPECT_EQ(plugin->counters().totalUpload, 100);
    }
    EXPECT_EQ(countLines("Traffic response parse failed raw="), 2u);
    EXPECT_TRUE(plugin->timerRunning());
}

TEST_F(StatusTimer, LogLinesAreRateLimited)
{
    startConnected();
    lines.clear();
    for (int second = 0; second < 10; ++second) {
        advance(1s);
        answerTraffic(std::to_string(second * 100) + ",0");
    }
    // Ten answered ticks with traffic lines at most every 5 s give exactly two lines. The limit on
    // connected events is checked only as an upper bound.
    EXPECT_EQ(countLines("Traffic stats up="), 2u); // at most once per 5 s
    // A connected event is logged only when no traffic line came in the last 5 s.
    EXPECT_LE(countLines("Status event reason=timer-vpn"), 3u);
    // Snapshot at the timer start (once per 10 s), probe while connected (once per 10 s).
    EXPECT_EQ(diagnostics->calls,
        (std::vector<std::string> {"snapshot:timer-start:startVless-success", "probe:timer-connected"}));
}

TEST_F(StatusTimer, StopWhileNothingRunsStillSaysDisconnected)
{
    listen();
    events.clear();
    // A stop with no tunnel and no timer still emits one disconnected event with zero counters.
    EXPECT_EQ(call("stopVless"), Reply::success());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (StatusEvent {0, 0, 0, 0, 0, StateWord::disconnected}));
}

TEST_F(StatusTimer, StartWhileRunningResendsTheGivenState)
{
    startConnected();
    ASSERT_EQ(call("startVless", Map {{"remark", "r"}, {"config", "other"}}), Reply::success());
    // The second start reports connecting at once, before any tick.
    EXPECT_EQ(events.back().state, StateWord::connecting);
    manager->currentStatus = VpnStatus::connected;
    advance(1s);
    EXPECT_EQ(events.back().state, StateWord::connected);
}

TEST_F(StatusTimer, StatusCallbacksStartAndStopTheTimerAndScheduleDiagnosticsOncePerConnection)
{
    listen();
    initialize();
    // A connecting report alone starts the timer.
    manager->report(VpnStatus::connecting);
    EXPECT_TRUE(plugin->timerRunning());
    manager->report(VpnStatus::connected);
    manager->report(VpnStatus::connected);
    advance(2s);
    auto count = [&](const std::string &call) {
        return std::count(diagnostics->calls.begin(), diagnostics->calls.end(), call);
    };
    // Two connected reports within one connection schedule the delayed snapshot and the probe once
    // each. After a disconnect, a new connection schedules them again.
    EXPECT_EQ(count("snapshot:vpn-connected-delayed"), 1);
    EXPECT_EQ(count("probe:vpn-connected-delayed"), 1);
    manager->report(VpnStatus::disconnected);
    EXPECT_FALSE(plugin->timerRunning());
    manager->report(VpnStatus::connected);
    advance(2s);
    EXPECT_EQ(count("snapshot:vpn-connected-delayed"), 2);
}

// The direct probe reaches the probe target by whatever route the machine has: once the tunnel
// goes, a probe still to come would leave from the machine's own address on its link.
TEST_F(StatusTimer, ADisconnectSoonAfterTheConnectCallsOffTheDelayedProbe)
{
    listen();
    initialize();
    manager->report(VpnStatus::connecting);
    manager->report(VpnStatus::connected);
    advance(1s);
    // Counts every call starting with "probe:", whichever reason follows.
    const auto probes = [&] {
        return std::count_if(diagnostics->calls.begin(), diagnostics->calls.end(),
            [](const std::string &call) { return call.rfind("probe:", 0) == 0; });
    };
    const auto probesWhileConnected = probes();
    const int cancelsWhileConnected = diagnostics->cancels;
    manager->report(VpnStatus::disconnecting);
    EXPECT_GT(diagnostics->cancels, cancelsWhileConnected) << "probes already asked for are called off";
    manager->report(VpnStatus::disconnected);
    // One second after the connect was too early for the delayed snapshot and probe. Five more
    // seconds after the disconnect show that neither comes.
    advance(5s);
    EXPECT_EQ(probes(), probesWhileConnected) << "a probe after the disconnect";
    EXPECT_EQ(std::count(diagnostics->calls.begin(), diagnostics->calls.end(), "snapshot:vpn-connected-delayed"), 0);
}

TEST_F(StatusTimer, AReplacedManagerReportsNothing)
{
    listen();
    initialize();
    // Keeps the first manager; the second initialisation replaces the fixture's manager.
    auto replaced = manager;
    ASSERT_EQ(call("initializeVless", Map {{"providerBundleIdentifier", "org.example"}, {"groupIdentifier", "g2"}}),
        Reply::success());
    events.clear();
    // The first manager's load ends after the second initialisation and finds the tunnel up.
    replaced->report(VpnStatus::connected);
    // Reports from the replaced manager start no timer and send no events.
    advance(3s);
    EXPECT_FALSE(plugin->timerRunning());
    EXPECT_TRUE(events.empty());
    manager->report(VpnStatus::connected); // the current one is followed
    EXPECT_TRUE(plugin->timerRunning());
}

TEST_F(StatusTimer, AdoptsATunnelThatHasAConnectionDate)
{
    listen();
    initialize();
    manager->currentStatus = VpnStatus::connected;
    manager->date = clock.wallNow() - 60s;
    events.clear();
    // No start call is made: a connected tunnel with a date is adopted on its own within 100 ms,
    // reporting 60 s of duration.
    advance(100ms);
    ASSERT_TRUE(plugin->timerRunning());
    EXPECT_EQ(events.back(), (StatusEvent {60, 0, 0, 0, 0, StateWord::connected}));
    advance(1s);
    EXPECT_EQ(events.back(), (StatusEvent {61, 0, 0, 0, 0, StateWord::connected}));
    // The first answer after adoption sets the totals without a speed, so 5000 and 7000 never
    // appear as speeds.
    answerTraffic("5000,7000"); // totals of the earlier run of the host
    advance(1s);
    EXPECT_EQ(events.back(), (StatusEvent {62, 0, 0, 5000, 7000, StateWord::connected}));
}

TEST_F(StatusTimer, ProxyOnlyModeKeepsTheTimerThroughADisconnectedTunnel)
{
    auto fake = std::make_shared<FakeRunners>();
    makePlugin(fake);
    listen();
    initialize();
    fake->proxyDate = clock.wallNow();
    ASSERT_EQ(call("startVless", Map {{"remark", "r"}, {"config", "{}"}, {"proxy_only", true}}), Reply::success());
    // Proxy-only totals come from the fake runners, not from a provider message.
    fake->totals = {100, 50};
    manager->report(VpnStatus::disconnected);
    EXPECT_TRUE(plugin->timerRunning());
    advance(1s);
    // Proxy totals have no first-answer rule: counters start at 0, so the first reading gives
    // speeds 100 and 50, equal to the totals.
    EXPECT_EQ(events.back(), (StatusEvent {1, 100, 50, 100, 50, StateWord::connected}));
    fake->totals = {90, 60}; // a drop gives zero, not a negative speed
    advance(1s);
    // Upload falls from 100 to 90 and is clamped to 0. Download rises from 50 to 60 and gives 10.
    EXPECT_EQ(events.back(), (StatusEvent {2, 0, 10, 90, 60, StateWord::connected}));
}

} // namespace
} // namespace bridge_testing
