// The VPN controller against a scripted tunnel and a manual clock: dial order, the ends of an
// attempt, a started profile whose tunnel does not come up, traffic and speeds, the tunnel going
// up or down by itself, adoption, the disconnect hook and the ad step's limits.

#include "features/vpn/presentation/extension_approval_help.h"
#include "features/vpn/presentation/vpn_controller.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"
#include "morvane_vless/bridge_errors.h"

#include <QCoreApplication>
#include <algorithm>
#include <gtest/gtest.h>

using namespace kelvra::vpn;
using namespace std::chrono_literals;
using kelvra::app::ads::AdGate;
using kelvra::app::ads::AdPlacement;
using kelvra::app::ads::AdPolicy;
using kelvra::app::ads::PlacementPolicy;
using kelvra::testing::ManualClock;
using State = TunnelConnectionState;

namespace {

// One application object for the whole test program, whichever test file makes it first.
QCoreApplication &application()
{
    return kelvra::testing::coreApplication("vpn_controller_test");
}

// A tunnel that answers as each profile's script says; its status reports arrive on the clock.
class ScriptedTunnel final : public Tunnel {
public:
    // Script for one profile. whileStarting states are reported inside connect, before it returns.
    // If raise is set, connect then throws. The timed reports are scheduled only after a start
    // that did not throw, each at its delay from the moment of connect.
    struct Dial {
        std::exception_ptr raise; // the start fails with this
        std::vector<std::pair<std::chrono::milliseconds, State>> reports; // after an accepted start
        std::vector<State> whileStarting; // delivered before the start is accepted
    };

    explicit ScriptedTunnel(ManualClock &clock)
        : clock_(clock)
    {
    }

    // Keyed by profile id. An id with no entry gets a start that succeeds and reports connected
    // 100 ms later.
    std::map<std::string, Dial> dials; // a profile without a script starts and reports connected
    // Each call on the tunnel appends one word, in order: "permission", "connect <id>",
    // "disconnect" or "isUpNow". Tests compare the exact sequence or filter it with connects.
    std::vector<std::string> journal;
    bool permission = true;
    // Checked before serviceUnavailable, so with both set the plain runtime_error is what
    // requestPermission throws.
    bool permissionFails = false;
    std::optional<TunnelServiceUnavailable::Reason> serviceUnavailable;
    // The answer isUpNow gives when no latch is set. It is separate from the up state that setUp
    // publishes, so the host's answer and the stream can differ.
    bool upNow = false;
    bool upNowFails = false;
    bool disconnectFails = false;
    // When set, isUpNow waits for it.
    std::shared_ptr<kelvra::async::detail::Latch<bool>> upNowAnswer;

    QCoro::Task<bool> requestPermission() override
    {
        journal.push_back("permission");
        if (permissionFails) {
            throw std::runtime_error("no host");
        }
        if (serviceUnavailable) {
            throw TunnelServiceUnavailable(*serviceUnavailable);
        }
        co_return permission;
    }

    QCoro::Task<> connect(const TransportProfile &profile) override
    {
        journal.push_back("connect " + profile.id);
        auto found = dials.find(profile.id);
        // The default start reports connected 100 ms after connect. That is why a fallback profile
        // in the started-profile cases lands at start + 100, + 2100 or + 30100 ms.
        const Dial dial = found != dials.end() ? found->second : Dial {nullptr, {{100ms, State::connected}}, {}};
        // These reports go out before connect returns, that is, before the start is accepted.
        for (State state : dial.whileStarting) {
            report(state);
        }
        if (dial.raise) {
            std::rethrow_exception(dial.raise);
        }
        for (const auto &[delay, state] : dial.reports) {
            // The binding is captured by value as state = state, because a structured binding
            // cannot be captured directly before C++20. Each timer handle stays in pending_ until
            // disconnect clears it.
            pending_.push_back(clock_.singleShot(delay, [this, state = state] { report(state); }));
        }
        co_return;
    }

    QCoro::Task<> disconnect() override
    {
        journal.push_back("disconnect");
        // The pending timers are cleared before the failure check, so even a failing stop drops
        // them. setUp(false) follows only when the stop does not throw.
        pending_.clear();
        if (disconnectFails) {
            throw std::runtime_error("stop failed");
        }
        setUp(false);
        co_return;
    }

    QCoro::Task<bool> isUpNow() override
    {
        journal.push_back("isUpNow");
        if (upNowFails) {
            throw std::runtime_error("no host");
        }
        // Copying the shared pointer keeps the latch alive across the co_await, even if the test
        // resets upNowAnswer meanwhile.
        if (auto answer = upNowAnswer) {
            const bool up = co_await answer->wait();
            co_return up;
        }
        co_return upNow;
    }

    // A status event as the facade turns it into its streams; `trafficStopped` is the event's
    // word that traffic stopped crossing the tunnel.
    void report(State state, bool trafficStopped = false)
    {
        // Stored before either stream publishes, so it is already set when the up change and the
        // state go out.
        endedBecauseTrafficStopped_ = trafficStopped;
        // Connected raises up and connecting leaves it alone; disconnected, disconnecting and
        // unknown all lower it. The up change, if any, is published before the state itself.
        if (state == State::connected) {
            setUp(true);
        } else if (state != State::connecting) {
            setUp(false);
        }
        connectionStates_.publish(state);
    }
    void sample(std::int64_t down, std::int64_t up) { traffic_.publish({down, up, clock_.wallMillis()}); }
    // Publishes only on a real change, so a second setUp with the same value emits nothing. Tests
    // use this to set a starting up state and then flip it.
    void setUp(bool up)
    {
        if (up_ != up) {
            up_ = up;
            upChanges_.publish(up);
        }
    }

private:
    ManualClock &clock_;
    std::vector<std::unique_ptr<kelvra::TimerSource::Timer>> pending_;
    bool up_ = false;
};

// Like the selector test's profiles, plus a region "DE/<id>". With withConfig false the config is
// left default-constructed: the controller counts such a profile as having no configuration and
// never dials it.
TransportProfile profile(const std::string &id, TransportKind kind, bool isPrivate = false, bool withConfig = true)
{
    TransportProfile p;
    p.id = id;
    p.kind = kind;
    p.host = id + ".example";
    p.region = "DE/" + id;
    p.isPrivate = isPrivate;
    if (withConfig) {
        p.config = Json {{"outbounds", Json::array({Json {{"protocol", "vless"}}})}};
    }
    return p;
}

const TransportProfile wsA = profile("A", TransportKind::wsTlsCdn);
const TransportProfile realityB = profile("B", TransportKind::vlessReality);
const TransportProfile vmessC = profile("C", TransportKind::legacyVmessTcp);
const TransportProfile privateP = profile("P", TransportKind::vlessReality, true);
// A public profile of the best kind with no config. The cases expect it never to be dialled, even
// when selected.
const TransportProfile emptyE = profile("E", TransportKind::vlessReality, false, false);

// The built-in policy with the connect interstitial switched off. It is the Harness default, so
// most tests see no ad step; the ad tests pass AdPolicy::builtIn() instead.
AdPolicy noAds()
{
    AdPolicy policy = AdPolicy::builtIn();
    policy.placements[AdPlacement::connectInterstitial].enabled = false;
    return policy;
}

// Each call makes a new exception with code VPN_ERROR. The controller is expected to report it as
// "code: message".
std::exception_ptr vpnError()
{
    return std::make_exception_ptr(morvane_vless::PlatformError("VPN_ERROR", "Failed to start VPN: refused"));
}

// The controller over the scripted tunnel, with every hook writing to one journal.
struct Harness {
    // Failure hooks record the reason word and the disconnected hook the whole seconds connected,
    // so a test can compare the full order of controller events in one vector.
    explicit Harness(AdPolicy policy = noAds())
        : gate(std::move(policy))
    {
        application();
        auto &h = controller.hooks();
        h.onConnectAttempt = [this] { hooks.push_back("attempt"); };
        h.onConnectFailure = [this](const std::string &reason) { hooks.push_back("failure " + reason); };
        h.onDisconnected = [this](std::int64_t seconds) { hooks.push_back("disconnected " + std::to_string(seconds)); };
        h.onConsumerChanged = [this](bool up) { hooks.push_back(up ? "consumer on" : "consumer off"); };
        // showAd always reports the ad as shown. Whether it is reached at all depends on the load,
        // the resumed flag and the gate.
        h.showAd = [this](AdPlacement) -> QCoro::Task<bool> {
            hooks.push_back("show ad");
            co_return true;
        };
        // Reads the resumed member, so a test can flip it to play the app being in the background.
        h.isAppResumed = [this] { return resumed; };
    }

    // Lets the clock run (firing status reports and limits on the way), then finishes the task.
    template <typename T> T run(QCoro::Task<T> task, std::chrono::milliseconds clockRuns = 0ms)
    {
        clock.advance(clockRuns);
        return kelvra::testing::runTask(std::move(task), 2s);
    }
    // The default second of clock covers the 100 ms connected report of an unscripted profile.
    // Cases that need the 30 s limit pass longer runs.
    void connect(std::vector<TransportProfile> profiles, std::chrono::milliseconds clockRuns = 1s)
    {
        run(controller.toggle(std::move(profiles)), clockRuns);
    }

    // The ad loader handed to the controller. It waits adLoadTime on the manual clock, can
    // disconnect the controller mid-load, then answers adLoads as whether an ad is ready.
    QCoro::Task<bool> loadAd(AdPlacement)
    {
        hooks.push_back("load ad");
        co_await kelvra::async::sleepFor(clock, adLoadTime);
        if (disconnectWhileLoading) {
            co_await controller.disconnectNow();
        }
        co_return adLoads;
    }

    // Members are built in declaration order. The clock precedes the tunnel that schedules on it,
    // and gate, selector, tunnel and hooks all precede the controller that takes them. Moving
    // controller above any of them would hand it an object not yet constructed.
    ManualClock clock;
    ScriptedTunnel tunnel {clock};
    AdGate gate;
    TransportSelector selector;
    std::vector<std::string> hooks;
    // One entry per onConnected call: the id and its since time, floored to epoch milliseconds.
    std::vector<std::pair<std::string, std::int64_t>> connectedCalls;
    bool resumed = true;
    bool adLoads = true;
    bool disconnectWhileLoading = false;
    std::chrono::milliseconds adLoadTime = 1s;
    // The connected callback also pushes "connected <id>" into hooks, so it sits in order among
    // the attempt, consumer and ad words.
    VpnController controller {{gate, [this](AdPlacement placement) { return loadAd(placement); },
        [this](const std::string &id, kelvra::Clock::WallTime since) {
            connectedCalls.emplace_back(
                id, std::chrono::floor<std::chrono::milliseconds>(since.time_since_epoch()).count());
            hooks.push_back("connected " + id);
        },
        selector, tunnel, clock, clock}};
};

// rfind at position 0 is a prefix test. The trailing space in "connect " keeps every other journal
// word out.
std::vector<std::string> connects(const std::vector<std::string> &journal)
{
    std::vector<std::string> result;
    std::copy_if(journal.begin(), journal.end(), std::back_inserter(result),
        [](const std::string &entry) { return entry.rfind("connect ", 0) == 0; });
    return result;
}

} // namespace

TEST(VpnController, DialOrder)
{
    struct Case {
        const char *name;
        std::vector<TransportProfile> profiles;
        std::optional<std::string> selected;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases {
        {"transport priority without a selection", {wsA, vmessC, realityB}, std::nullopt,
            {"connect B", "connect A", "connect C"}},
        {"selected profile first, the rest in automatic order", {wsA, vmessC, realityB}, "C",
            {"connect C", "connect B", "connect A"}},
        {"a selected private profile leads, other private ones never dialled",
            {wsA, privateP, realityB, profile("Q", TransportKind::vlessReality, true)}, "P",
            {"connect P", "connect B", "connect A"}},
        {"a private profile without selection is skipped", {privateP, wsA}, std::nullopt, {"connect A"}},
        {"an unknown selection keeps the automatic order", {wsA, realityB}, "Z", {"connect B", "connect A"}},
        {"a selection without configuration keeps the automatic order", {wsA, emptyE, realityB}, "E",
            {"connect B", "connect A"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (const auto &p : c.profiles) {
            // Every listed profile fails its start, so one attempt dials all the profiles it would
            // use and the journal shows the full order.
            h.tunnel.dials[p.id] = {vpnError(), {}};
        }
        h.controller.selectProfile(c.selected);
        h.connect(c.profiles);
        EXPECT_EQ(connects(h.tunnel.journal), c.expected);
        EXPECT_EQ(h.controller.state().phase, VpnPhase::failed);
        EXPECT_EQ(h.controller.state().failureReason, "VPN_ERROR: Failed to start VPN: refused");
        // However many profiles were dialled, the attempt fires one attempt hook and one failure
        // hook.
        EXPECT_EQ(h.hooks, (std::vector<std::string> {"attempt", "failure dialFailed"}));
        for (const auto &id : c.expected) {
            // substr(8) strips the eight characters of "connect " to get the id. Every dialled
            // profile has exactly one failure; undialled ones such as E or Q are not checked.
            EXPECT_EQ(h.controller.transportHealth().at(id.substr(8)).consecutiveFailures, 1);
        }
    }
}

TEST(VpnController, SelectedProfileLeadsEvenWhenPenalised)
{
    Harness h;
    h.tunnel.dials["A"] = {vpnError(), {}};
    h.tunnel.dials["B"] = {vpnError(), {}};
    // Two failing attempts give A and B two failures each, which puts B under a penalty.
    h.connect({wsA, realityB});
    h.connect({wsA, realityB});
    ASSERT_TRUE(h.controller.transportHealth().at("B").penalizedUntilEpochMs);
    h.tunnel.journal.clear();
    // With its script removed, B gets the default start that connects, so nothing after it is
    // tried.
    h.tunnel.dials.erase("B");
    h.controller.selectProfile("B");
    h.connect({wsA, realityB});
    EXPECT_EQ(connects(h.tunnel.journal), (std::vector<std::string> {"connect B"}));
    EXPECT_EQ(h.controller.state().phase, VpnPhase::connected);
}

TEST(VpnController, DueReprobeLetsTheBetterKindLeadOnce)
{
    Harness h;
    // Connecting with A selected gives A a recent success, so A is sticky once the selection is
    // dropped. The toggle that follows disconnects.
    h.controller.selectProfile("A");
    h.connect({wsA, realityB});
    h.run(h.controller.toggle({wsA, realityB}));
    h.controller.selectProfile(std::nullopt);
    h.tunnel.dials["B"] = {vpnError(), {}};
    h.tunnel.journal.clear();

    // A is sticky, but a re-probe is due: B leads this once, fails, and A connects.
    h.connect({wsA, realityB});
    // The controller keeps its own health and re-probe time across toggles. The re-probe made by
    // the previous connect is why the next connect dials only A.
    h.run(h.controller.toggle({wsA, realityB}));
    // Right after, no re-probe is due: the sticky A leads.
    h.connect({wsA, realityB});
    EXPECT_EQ(connects(h.tunnel.journal), (std::vector<std::string> {"connect B", "connect A", "connect A"}));
}

TEST(VpnController, AttemptsThatEndBeforeDialling)
{
    struct Case {
        const char *name;
        std::vector<TransportProfile> profiles;
        bool permission;
        bool permissionFails;
        std::string reason;
        std::vector<std::string> hooks;
    };
    // Permission is asked before the attempt hook, so a refusal or a failed request ends with no
    // hook at all. An empty set of usable profiles is found after the attempt is counted. None of
    // these rows fires the failure hook, and none of them blames any profile.
    const std::vector<Case> cases {
        {"permission refused", {wsA}, false, false, "permissionDenied", {}},
        {"permission request failed", {wsA}, true, true, "permissionDenied", {}},
        {"no profiles at all", {}, true, false, "noProfiles", {"attempt"}},
        {"only profiles without configuration", {emptyE, profile("F", TransportKind::wsTlsCdn, false, false)}, true,
            false, "noProfiles", {"attempt"}},
        {"only private profiles and none selected", {privateP}, true, false, "noProfiles", {"attempt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.tunnel.permission = c.permission;
        h.tunnel.permissionFails = c.permissionFails;
        std::vector<VpnPhase> phases;
        // Records the phase at every changed signal, so the first recorded phase shows the
        // controller asked for permission first.
        QObject::connect(&h.controller, &VpnController::changed, [&] { phases.push_back(h.controller.state().phase); });
        h.connect(c.profiles);
        EXPECT_TRUE(connects(h.tunnel.journal).empty());
        EXPECT_EQ(h.controller.state().phase, VpnPhase::failed);
        EXPECT_EQ(h.controller.state().failureReason, c.reason);
        EXPECT_EQ(h.hooks, c.hooks);
        EXPECT_EQ(phases.front(), VpnPhase::awaitingPermission);
        EXPECT_TRUE(h.controller.transportHealth().empty());
    }
}

TEST(VpnController, AnUnreachableTunnelServiceIsNamedAsTheReason)
{
    using Reason = TunnelServiceUnavailable::Reason;
    // Each unavailable reason becomes its own failure word. The exception comes from
    // requestPermission, so the attempt ends before any profile is dialled.
    for (const auto &[reason, expected] : {std::pair {Reason::notRunning, "tunnelServiceNotRunning"},
             std::pair {Reason::accessDenied, "tunnelServiceAccessDenied"}}) {
        SCOPED_TRACE(expected);
        Harness h;
        h.tunnel.serviceUnavailable = reason;
        h.connect({wsA, realityB});
        EXPECT_TRUE(connects(h.tunnel.journal).empty());
        EXPECT_EQ(h.controller.state().phase, VpnPhase::failed);
        EXPECT_EQ(h.controller.state().failureReason, expected);
        EXPECT_TRUE(h.controller.transportHealth().empty()); // no profile is blamed
    }
}

TEST(VpnController, ApprovalNeededStopsDialling)
{
    struct Case {
        const char *name;
        std::map<std::string, ScriptedTunnel::Dial> dials;
        std::vector<std::string> expectedConnects;
        std::vector<std::string> failedProfiles;
    };
    // SystemExtensionNotApproved from a start ends the attempt there and C is never dialled. The
    // profile that raised it gets no health entry, while one that failed earlier keeps its
    // failure.
    const auto notApproved = std::make_exception_ptr(SystemExtensionNotApproved());
    const std::vector<Case> cases {
        {"first profile", {{"B", {notApproved, {}}}}, {"connect B"}, {}},
        {"after a failed profile", {{"B", {vpnError(), {}}}, {"A", {notApproved, {}}}}, {"connect B", "connect A"},
            {"B"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.tunnel.dials = c.dials;
        h.connect({wsA, realityB, vmessC});
        EXPECT_EQ(connects(h.tunnel.journal), c.expectedConnects);
        EXPECT_EQ(h.controller.state().phase, VpnPhase::failed);
        EXPECT_EQ(h.controller.state().failureReason, "extensionNeedsApproval");
        EXPECT_EQ(h.hooks, (std::vector<std::string> {"attempt", "failure extensionNeedsApproval"}));
        std::vector<std::string> recorded;
        for (const auto &[id, health] : h.controller.transportHealth()) {
            recorded.push_back(id);
        }
        EXPECT_EQ(recorded, c.failedProfiles);
    }
}

// A profile counts as connected only once its tunnel reports itself connected within the limit;
// a tunnel that goes down while connecting, or stays silent, fails that profile: its tunnel is
// stopped and the next profile is dialled.
TEST(VpnController, StartedProfileMustReportConnected)
{
    struct Case {
        const char *name;
        ScriptedTunnel::Dial first; // B, dialled first
        std::chrono::milliseconds clockRuns;
        std::vector<std::string> journal;
        std::string connectedProfile;
        std::int64_t connectedAfterMs; // since the toggle
    };
    // Times count from the toggle. B's connected at 1500 ms counts, and the disconnected report at
    // 0 ms in the second row does not stop B connecting at 900. A disconnect while connecting at
    // 2000 ms fails B, and A's default report lands at 2100. Silence, or only connecting, fails B
    // at the 30 s limit and A connects at 30100; connected at 30001 ms is already too late.
    const std::vector<Case> cases {
        {"connected after the start", {nullptr, {{0ms, State::connecting}, {1500ms, State::connected}}}, 2s,
            {"permission", "connect B"}, "B", 1500},
        {"a down report from before the start does not count",
            {nullptr, {{0ms, State::disconnected}, {200ms, State::connecting}, {900ms, State::connected}}}, 2s,
            {"permission", "connect B"}, "B", 900},
        {"down while connecting fails it at once", {nullptr, {{0ms, State::connecting}, {2000ms, State::disconnected}}},
            3s, {"permission", "connect B", "disconnect", "connect A"}, "A", 2100},
        {"never reported fails it at the limit", {nullptr, {}}, 31s,
            {"permission", "connect B", "disconnect", "connect A"}, "A", 30100},
        {"only connecting until the limit", {nullptr, {{0ms, State::connecting}}}, 31s,
            {"permission", "connect B", "disconnect", "connect A"}, "A", 30100},
        {"connected a moment after the limit is too late", {nullptr, {{30001ms, State::connected}}}, 31s,
            {"permission", "connect B", "disconnect", "connect A"}, "A", 30100},
        {"a refused start is not stopped", {vpnError(), {}}, 1s, {"permission", "connect B", "connect A"}, "A", 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.tunnel.dials["B"] = c.first;
        const auto start = h.clock.wallMillis();
        h.connect({wsA, realityB}, c.clockRuns);
        // The exact journal shows a disconnect only after a start that was accepted and then
        // failed, never after a refused start.
        EXPECT_EQ(h.tunnel.journal, c.journal);
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        EXPECT_EQ(h.controller.state().profile->id, c.connectedProfile);
        ASSERT_EQ(h.connectedCalls.size(), 1U);
        EXPECT_EQ(h.connectedCalls[0].first, c.connectedProfile);
        // The connection time agrees in three places: the onConnected call, the state's
        // connectedSince and the health's last success.
        EXPECT_EQ(h.connectedCalls[0].second, start + c.connectedAfterMs);
        EXPECT_EQ(h.controller.state().connectedSince->time_since_epoch(),
            std::chrono::milliseconds(start + c.connectedAfterMs));
        const auto &health = h.controller.transportHealth();
        EXPECT_EQ(health.at(c.connectedProfile).lastSuccessAtEpochMs, start + c.connectedAfterMs);
        if (c.connectedProfile == "A") {
            EXPECT_EQ(health.at("B").consecutiveFailures, 1);
        }
        // One attempt and one connected hook, with no failure hook, even when B was passed over
        // first.
        EXPECT_EQ(h.hooks, (std::vector<std::string> {"attempt", "connected " + c.connectedProfile, "consumer on"}));
    }
}

TEST(VpnController, EveryStartedProfileFailingEndsWithTheLastReason)
{
    struct Case {
        const char *name;
        ScriptedTunnel::Dial last; // A, dialled last
        std::string reason;
    };
    const std::vector<Case> cases {
        {"silent", {nullptr, {}}, "the tunnel of A did not connect within 30 s"},
        {"down while connecting", {nullptr, {{0ms, State::connecting}, {10ms, State::disconnected}}},
            "the tunnel of A went down while connecting"},
        {"refused", {vpnError(), {}}, "VPN_ERROR: Failed to start VPN: refused"},
        {"without configuration", {std::make_exception_ptr(MissingTunnelConfig("A")), {}},
            "no Xray config for A: the server issued a profile without one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // B goes down 10 ms into its start, so A is always dialled last. The 61 s of clock covers
        // A's full 30 s limit in the silent row.
        h.tunnel.dials["B"] = {nullptr, {{0ms, State::connecting}, {10ms, State::disconnected}}};
        h.tunnel.dials["A"] = c.last;
        h.connect({wsA, realityB}, 61s);
        EXPECT_EQ(h.controller.state().phase, VpnPhase::failed);
        EXPECT_EQ(h.controller.state().failureReason, c.reason);
        EXPECT_FALSE(h.controller.state().connectedSince);
        EXPECT_EQ(h.hooks, (std::vector<std::string> {"attempt", "failure dialFailed"}));
        EXPECT_TRUE(h.connectedCalls.empty());
    }
}

TEST(VpnController, TrafficSamplesAndSpeeds)
{
    struct Sample {
        std::chrono::milliseconds after; // since the previous sample
        std::int64_t down;
        std::int64_t up;
    };
    struct Case {
        const char *name;
        std::vector<Sample> beforeConnect;
        std::vector<Sample> connected;
        std::int64_t bytesIn;
        std::int64_t bytesOut;
        std::optional<double> down;
        std::optional<double> up;
    };
    // Speed is the byte delta over the time since the reference sample: 2000 more bytes down in 1
    // s gives 2000.0. A sample under 200 ms after the reference updates only the totals, yet
    // becomes the new reference. In the third row, 6000/5500 arriving 250 ms after 5000/5000 gives
    // 1000 / 0.25 = 4000 and 500 / 0.25 = 2000. Falling totals replace the totals but keep the old
    // speeds.
    const std::vector<Case> cases {
        {"one second apart", {}, {{0ms, 1000, 100}, {1000ms, 3000, 600}}, 3000, 600, 2000.0, 500.0},
        {"a first sample alone gives no speeds", {}, {{0ms, 1000, 100}}, 1000, 100, std::nullopt, std::nullopt},
        {"150 ms later: totals only, then it is the reference", {},
            {{0ms, 0, 0}, {1000ms, 1000, 1000}, {150ms, 5000, 5000}, {250ms, 6000, 5500}}, 6000, 5500, 4000.0, 2000.0},
        {"exactly 200 ms apart counts", {}, {{0ms, 0, 0}, {200ms, 100, 50}}, 100, 50, 500.0, 250.0},
        {"totals going down keep the old speeds", {}, {{0ms, 0, 0}, {1000ms, 800, 400}, {1000ms, 10, 10}}, 10, 10,
            800.0, 400.0},
        {"a sample before the connect is the reference", {{0ms, 500, 500}}, {{2000ms, 2500, 1500}}, 2500, 1500, 1000.0,
            500.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.tunnel.dials["A"] = {nullptr, {{0ms, State::connected}}};
        for (const auto &s : c.beforeConnect) {
            h.clock.advance(s.after);
            h.tunnel.sample(s.down, s.up);
        }
        // A sample taken while not connected does not show in the state's totals, though it still
        // serves as the reference later.
        EXPECT_EQ(h.controller.state().bytesIn, 0);
        // A's connected report is due at 0 ms, so no clock time is needed to reach connected.
        h.connect({wsA}, 0ms);
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        for (const auto &s : c.connected) {
            h.clock.advance(s.after);
            h.tunnel.sample(s.down, s.up);
        }
        const auto &state = h.controller.state();
        EXPECT_EQ(state.bytesIn, c.bytesIn);
        EXPECT_EQ(state.bytesOut, c.bytesOut);
        EXPECT_EQ(state.downBytesPerSecond, c.down);
        EXPECT_EQ(state.upBytesPerSecond, c.up);
    }
}

TEST(VpnController, TunnelGoingUpOrDownByItself)
{
    struct Case {
        const char *name;
        bool connectFirst;
        bool failFirst;
        bool up;
        VpnPhase expected;
        std::vector<std::string> hooks;
    };
    const std::vector<Case> cases {
        {"down while connected", true, false, false, VpnPhase::disconnected,
            {"attempt", "connected A", "consumer on", "consumer off"}},
        {"up while disconnected is adopted", false, false, true, VpnPhase::connected, {"consumer on"}},
        {"up while failed changes nothing", false, true, true, VpnPhase::failed, {"attempt", "failure dialFailed"}},
        {"down while disconnected changes nothing", false, false, false, VpnPhase::disconnected, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // With failFirst, the single dial of A fails and the controller sits in failed before the
        // up change arrives.
        h.tunnel.dials["A"] = {c.failFirst ? vpnError() : nullptr, {{0ms, State::connected}}};
        if (c.connectFirst || c.failFirst) {
            h.connect({wsA}, 0ms);
            // The two samples leave nonzero traffic and speeds, so comparing with a default state
            // afterwards shows that a drop clears them.
            h.tunnel.sample(10, 10);
            h.clock.advance(1s);
            h.tunnel.sample(20, 20);
        } else {
            // Adoption runs while upNow is still false, so the controller starts disconnected. The
            // setUp that follows puts the tunnel's up flag opposite to the case, making the next
            // setUp a real change.
            h.run(h.controller.adoptRunningTunnel(std::nullopt, {realityB, wsA}));
            h.tunnel.setUp(!c.up);
        }
        // upNow is set before the change, so any isUpNow made during it gives the same answer as
        // the stream.
        h.tunnel.upNow = c.up;
        h.tunnel.setUp(c.up);
        EXPECT_EQ(h.controller.state().phase, c.expected);
        EXPECT_EQ(h.hooks, c.hooks);
        if (c.expected == VpnPhase::disconnected) {
            VpnConnectionState expected;
            // Nothing told why it went down: no cause is named.
            expected.failureReason = c.connectFirst ? std::optional<std::string>("tunnelClosed") : std::nullopt;
            EXPECT_EQ(h.controller.state(), expected);
        }
        if (c.expected == VpnPhase::connected) {
            // Adopted with no stored id, the tunnel takes the first profile of the list given to
            // adoption, B, and has no connection time.
            EXPECT_EQ(h.controller.state().profile->id, "B");
            EXPECT_FALSE(h.controller.state().connectedSince);
        }
    }
}

TEST(VpnController, AdoptionAtStart)
{
    const auto since = kelvra::Clock::WallTime(1'699'999'000'000ms);
    struct Case {
        const char *name;
        std::optional<std::string> id;
        std::vector<TransportProfile> profiles;
        bool upNow;
        bool upNowFails;
        VpnPhase expected;
        std::optional<std::string> profile;
    };
    const std::vector<Case> cases {
        {"the stored profile", "A", {realityB, wsA}, true, false, VpnPhase::connected, "A"},
        {"an unknown profile takes the first", "Z", {realityB, wsA}, true, false, VpnPhase::connected, "B"},
        {"no stored profile takes the first", std::nullopt, {wsA}, true, false, VpnPhase::connected, "A"},
        {"no profiles at all", "A", {}, true, false, VpnPhase::connected, std::nullopt},
        {"tunnel not up", "A", {wsA}, false, false, VpnPhase::disconnected, std::nullopt},
        {"the host does not answer", "A", {wsA}, true, true, VpnPhase::disconnected, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.tunnel.upNow = c.upNow;
        h.tunnel.upNowFails = c.upNowFails;
        h.run(h.controller.adoptRunningTunnel(c.id, c.profiles, since));
        const auto &state = h.controller.state();
        EXPECT_EQ(state.phase, c.expected);
        EXPECT_EQ(state.profile ? std::optional<std::string>(state.profile->id) : std::nullopt, c.profile);
        if (c.expected == VpnPhase::connected) {
            EXPECT_EQ(state.connectedSince, since);
        }
        // lastProfiles keeps the list given to adoption, whether or not the tunnel was up or the
        // host answered.
        EXPECT_EQ(h.controller.lastProfiles().size(), c.profiles.size());
    }
}

TEST(VpnController, AnUpChangeDuringAnAdoptionIsLeftToIt)
{
    Harness h;
    const auto since = kelvra::Clock::WallTime(1'699'999'000'000ms);
    h.tunnel.upNowAnswer = kelvra::async::detail::Latch<bool>::create();
    auto adopting = h.controller.adoptRunningTunnel("A", {realityB, wsA}, since);
    // The up change arrives while isUpNow is still waiting on the latch.
    h.tunnel.setUp(true); // the host's real state arrives while the adoption waits
    // Resolved only after the change, so the order of the two events is fixed.
    h.tunnel.upNowAnswer->resolve(true);
    h.run(std::move(adopting));
    // isUpNow is asked exactly once, and the result keeps the stored id A and the given since.
    EXPECT_EQ(std::count(h.tunnel.journal.begin(), h.tunnel.journal.end(), "isUpNow"), 1);
    EXPECT_EQ(h.controller.state().phase, VpnPhase::connected);
    EXPECT_EQ(h.controller.state().profile->id, "A");
    EXPECT_EQ(h.controller.state().connectedSince, since);
}

TEST(VpnController, AdoptionNeverOverridesAConnect)
{
    Harness h;
    h.tunnel.upNow = true;
    h.tunnel.dials["A"] = {vpnError(), {}};
    h.connect({wsA});
    // After a connect attempt has failed, adoption leaves the failed phase alone and does not even
    // ask isUpNow, though upNow is true.
    h.run(h.controller.adoptRunningTunnel("A", {wsA}, std::nullopt));
    EXPECT_EQ(h.controller.state().phase, VpnPhase::failed);
    EXPECT_EQ(std::count(h.tunnel.journal.begin(), h.tunnel.journal.end(), "isUpNow"), 0);
}

TEST(VpnController, DisconnectHooks)
{
    struct Case {
        const char *name;
        bool adopted; // adopted without a connection time
        bool stopFails;
        std::chrono::milliseconds connectedFor;
        std::vector<std::string> hooks;
    };
    // Seconds are floored: 61.9 s connected reports 61. A tunnel found up through
    // refreshTunnelState has no connection time, so only the consumer hooks fire.
    const std::vector<Case> cases {
        {"whole seconds connected", false, false, 61900ms,
            {"attempt", "connected A", "consumer on", "disconnected 61", "consumer off"}},
        {"a failed stop still ends disconnected", false, true, 5s,
            {"attempt", "connected A", "consumer on", "disconnected 5", "consumer off"}},
        {"adopted without a time calls no hook", true, false, 10s, {"consumer on", "consumer off"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.tunnel.dials["A"] = {nullptr, {{0ms, State::connected}}};
        h.tunnel.disconnectFails = c.stopFails;
        if (c.adopted) {
            h.tunnel.upNow = true;
            h.run(h.controller.refreshTunnelState());
        } else {
            h.connect({wsA}, 0ms);
        }
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        // The sample makes the traffic nonzero, so the final comparison with a default state shows
        // the counters are cleared on disconnect.
        h.tunnel.sample(10, 10);
        h.clock.advance(c.connectedFor);
        std::vector<VpnPhase> phases;
        QObject::connect(&h.controller, &VpnController::changed, [&] { phases.push_back(h.controller.state().phase); });
        h.run(h.controller.toggle({wsA}));
        EXPECT_EQ(h.hooks, c.hooks);
        // Exactly two changed signals, disconnecting then disconnected, even when the stop throws.
        EXPECT_EQ(phases, (std::vector<VpnPhase> {VpnPhase::disconnecting, VpnPhase::disconnected}));
        EXPECT_EQ(h.controller.state(), VpnConnectionState {});
        EXPECT_EQ(h.tunnel.journal.back(), "disconnect");
    }
}

TEST(VpnController, DisconnectNowOnlyWhenConnected)
{
    Harness h;
    // With nothing connected, disconnectNow makes no tunnel call and leaves the default state.
    h.run(h.controller.disconnectNow());
    EXPECT_TRUE(h.tunnel.journal.empty());
    EXPECT_EQ(h.controller.state(), VpnConnectionState {});
}

TEST(VpnController, AdStepAfterConnecting)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds loadTime;
        bool loads;
        bool resumed;
        bool disconnectWhileLoading;
        bool userDisconnectsDuringSettle;
        std::vector<std::string> hooks;
    };
    // Timeline from the toggle: connected at 0 ms, then a 4 s settle before the load begins. The
    // load has a 12 s limit, so 11999 ms is shown and 12001 ms is not. Disconnecting inside the
    // load at 5 s reports "disconnected 5" and shows nothing. Disconnecting during the settle at 2
    // s means no load at all.
    const std::vector<Case> cases {
        {"loaded and shown", 1s, true, true, false, false, {"load ad", "show ad"}},
        {"loaded just within the limit", 11999ms, true, true, false, false, {"load ad", "show ad"}},
        {"load past the 12 s limit shows nothing", 12001ms, true, true, false, false, {"load ad"}},
        {"nothing to load", 1s, false, true, false, false, {"load ad"}},
        {"application in the background", 1s, true, false, false, false, {"load ad"}},
        {"loaded after the user disconnected", 1s, true, true, true, false, {"load ad", "disconnected 5"}},
        {"disconnected before the settle delay ended", 1s, true, true, false, true, {"disconnected 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(AdPolicy::builtIn());
        h.adLoadTime = c.loadTime;
        h.adLoads = c.loads;
        h.resumed = c.resumed;
        h.disconnectWhileLoading = c.disconnectWhileLoading;
        h.tunnel.dials["A"] = {nullptr, {{0ms, State::connected}}};
        const auto start = h.clock.wallMillis();
        auto connecting = h.controller.toggle({wsA});
        h.clock.advance(0ms);
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        EXPECT_TRUE(h.controller.adPending());
        h.hooks.clear();
        if (c.userDisconnectsDuringSettle) {
            h.clock.advance(2s);
            h.run(h.controller.disconnectNow());
            h.clock.advance(1999ms);
        } else {
            // At 3999 ms the settle has not ended, so the ad is still pending.
            h.clock.advance(3999ms);
        }
        EXPECT_TRUE(h.controller.adPending());
        // 13 s more takes the clock to 16999 ms, past the latest possible end of 4000 + 12001 ms.
        h.run(std::move(connecting), 13s);
        EXPECT_FALSE(h.controller.adPending());
        // "consumer off" is dropped so that only the ad and disconnect words are compared.
        h.hooks.erase(std::remove(h.hooks.begin(), h.hooks.end(), "consumer off"), h.hooks.end());
        EXPECT_EQ(h.hooks, c.hooks);
        const bool shown = std::find(c.hooks.begin(), c.hooks.end(), "show ad") != c.hooks.end();
        const auto &ads = h.controller.adState();
        EXPECT_EQ(ads.sessionCounts.count(AdPlacement::connectInterstitial), shown ? 1U : 0U);
        if (shown) {
            // The show is stamped when the load ends, at the settle of 4000 ms plus the load time:
            // start + 5000 for a 1 s load. showAd completes without the clock moving, so the
            // full-screen close carries the same stamp.
            EXPECT_EQ(ads.lastShownAt.at(AdPlacement::connectInterstitial), start + 4000 + c.loadTime.count());
            EXPECT_EQ(ads.lastFullScreenClosedAt, start + 4000 + c.loadTime.count());
        }
    }
}

TEST(VpnController, AdGateLimitsTheAdStep)
{
    Harness h(AdPolicy::builtIn());
    h.tunnel.dials["A"] = {nullptr, {{0ms, State::connected}}};
    // 6 s covers the 4 s settle and the 1 s load, so the first ad is shown at 5 s.
    h.connect({wsA}, 6s);
    ASSERT_EQ(h.controller.adState().sessionCounts.at(AdPlacement::connectInterstitial), 1);
    h.run(h.controller.toggle({wsA}));

    // Within the placement's 60-second interval the gate refuses: no ad step at all.
    h.hooks.clear();
    // The clock still stands at 6 s, inside the placement's 60 s interval since the show, so this
    // connect gets no ad step.
    h.connect({wsA}, 0ms);
    EXPECT_FALSE(h.controller.adPending());
    EXPECT_EQ(h.hooks, (std::vector<std::string> {"attempt", "connected A", "consumer on"}));
    h.run(h.controller.toggle({wsA}));

    // A minute later it is allowed again; a new ad session clears the session count.
    h.clock.advance(60s);
    // The clock now stands 61 s past the first show. The new session clears the session counts but
    // not the daily ones.
    h.controller.startNewAdSession();
    EXPECT_TRUE(h.controller.adState().sessionCounts.empty());
    auto third = h.controller.toggle({wsA});
    h.clock.advance(0ms);
    EXPECT_TRUE(h.controller.adPending());
    h.run(std::move(third), 6s);
    EXPECT_FALSE(h.controller.adPending());
    // Daily counts keep both shows across the session reset.
    EXPECT_EQ(h.controller.adState().dailyCounts.at(AdPlacement::connectInterstitial), 2);
}

// A report counts for this attempt only once its start was accepted, or after it showed
// connecting: a connected report that arrives while the next profile's start is on its way (the
// previous profile's tunnel, come up too late) cannot pass that profile.
TEST(VpnController, ConnectedCountsOnlyForThisStart)
{
    struct Case {
        const char *name;
        std::vector<State> whileStartingA; // A is dialled second, after B stayed silent
        std::vector<std::pair<std::chrono::milliseconds, State>> reportsA;
        std::string connectedProfile;
        std::vector<std::string> failedProfiles;
    };
    const std::vector<Case> cases {
        {"a late connected while the next start is on its way", {State::connected}, {}, "C", {"A", "B"}},
        {"connected after this start showed connecting", {State::connecting, State::connected}, {}, "A", {"B"}},
        {"connected after this start was accepted", {}, {{500ms, State::connected}}, "A", {"B"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // B has an empty script: its start is accepted but never reports, so it fails at the 30 s
        // limit.
        h.tunnel.dials["B"] = {nullptr, {}, {}};
        h.tunnel.dials["A"] = {nullptr, c.reportsA, c.whileStartingA};
        // 61 s covers B's 30 s limit and, in the first row, A's own 30 s limit too. After those,
        // C's default report at 100 ms brings it up at 60100 ms.
        h.connect({wsA, realityB, vmessC}, 61s);
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        EXPECT_EQ(h.controller.state().profile->id, c.connectedProfile);
        for (const auto &id : c.failedProfiles) {
            EXPECT_EQ(h.controller.transportHealth().at(id).consecutiveFailures, 1) << id;
        }
        // The profile that connected has zero failures.
        EXPECT_EQ(h.controller.transportHealth().at(c.connectedProfile).consecutiveFailures, 0);
    }
}

// A tunnel that goes down by itself while connected: only an end because traffic stopped crossing
// it (the watchdog's verdict) is a failure, and only of the profile that really ran; it is told as
// a lost connection. Any other end (an administrator's or another client's stop, a restart of the
// tunnel service) is told without a cause and counts against no profile.
TEST(VpnController, TunnelGoingDownByItselfWhileConnected)
{
    // How C came to be up: dialled with C selected, adopted with C as the stored id, or adopted
    // with no id, which takes C as first in the list.
    enum class Up { dialled, adoptedByStoredId, adoptedWithoutKnownId };
    struct Case {
        const char *name;
        Up up;
        State reported;
        bool trafficStopped;
        const char *failureReason;
        std::map<std::string, int> failures; // of the profiles that have health
    };
    const Case cases[] = {
        {"dialled, traffic stopped", Up::dialled, State::disconnected, true, "connectionLost", {{"C", 1}}},
        {"dialled, traffic stopped, seen disconnecting", Up::dialled, State::disconnecting, true, "connectionLost",
            {{"C", 1}}},
        {"dialled, stopped elsewhere", Up::dialled, State::disconnected, false, "tunnelClosed", {{"C", 0}}},
        {"dialled, service gone", Up::dialled, State::unknown, false, "tunnelClosed", {{"C", 0}}},
        {"adopted by its stored id, traffic stopped", Up::adoptedByStoredId, State::disconnected, true,
            "connectionLost", {{"C", 1}}},
        {"adopted by its stored id, stopped elsewhere", Up::adoptedByStoredId, State::disconnected, false,
            "tunnelClosed", {}},
        {"adopted without a known profile, traffic stopped", Up::adoptedWithoutKnownId, State::disconnected, true,
            "connectionLost", {}},
        {"adopted without a known profile, stopped elsewhere", Up::adoptedWithoutKnownId, State::disconnected, false,
            "tunnelClosed", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // A is scripted to fail, and any health it has is left out of the comparison below.
        h.tunnel.dials["A"] = {vpnError(), {}, {}};
        switch (c.up) {
        case Up::dialled:
            h.controller.selectProfile("C");
            h.connect({wsA, vmessC});
            break;
        case Up::adoptedByStoredId:
        case Up::adoptedWithoutKnownId:
            h.tunnel.upNow = true;
            h.run(h.controller.adoptRunningTunnel(
                c.up == Up::adoptedByStoredId ? std::optional<std::string>("C") : std::nullopt, {vmessC, wsA}));
            // Adoption does not change the scripted tunnel's up flag. Raising it here lets the
            // later down report publish a real change, as C's connected report does in the dialled
            // case.
            h.tunnel.setUp(true);
            break;
        }
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        ASSERT_EQ(h.controller.state().profile->id, "C");
        h.hooks.clear();

        // Disconnected and disconnecting both end the connection. Only the traffic flag decides
        // between connectionLost and tunnelClosed; unknown without the flag gives tunnelClosed.
        h.tunnel.report(c.reported, c.trafficStopped);
        EXPECT_EQ(h.controller.state().phase, VpnPhase::disconnected);
        EXPECT_EQ(h.controller.state().failureReason, c.failureReason);
        EXPECT_FALSE(h.controller.state().profile);
        EXPECT_EQ(h.hooks, (std::vector<std::string> {"consumer off"}));
        std::map<std::string, int> failures;
        for (const auto &[id, health] : h.controller.transportHealth()) {
            if (id != "A") {
                failures[id] = health.consecutiveFailures;
            }
        }
        // A profile gets health here only when it was dialled, or when a traffic stop is blamed on
        // a stored id. So a stop elsewhere leaves a dialled C at zero failures and an adopted C
        // with no entry.
        EXPECT_EQ(failures, c.failures);
    }
}

// A profile whose tunnel stopped carrying traffic keeps its place: the next connect dials it first
// again. When its server is still dead, that dial is its second failure in a row, which moves it
// behind the others: the same connect goes on to the next profile, and so does the one after.
TEST(VpnController, AProfileWhoseTunnelStoppedCarryingTrafficKeepsItsPlaceOnce)
{
    Harness h;
    h.connect({wsA, vmessC});
    ASSERT_EQ(h.controller.state().profile->id, "A");
    // A connected at 100 ms, and 131 s later its traffic stops: that is its first failure, with no
    // penalty.
    h.clock.advance(131s);
    h.tunnel.report(State::disconnected, true);
    ASSERT_EQ(h.controller.state().failureReason, "connectionLost");
    EXPECT_EQ(h.controller.transportHealth().at("A").consecutiveFailures, 1);

    // The server of A is still dead: its start ends before it counts as connected.
    h.tunnel.dials["A"] = {nullptr, {{50ms, State::connecting}, {6s, State::disconnected}}, {}};
    h.tunnel.journal.clear();
    h.connect({wsA, vmessC}, 10s);
    EXPECT_EQ(connects(h.tunnel.journal), (std::vector<std::string> {"connect A", "connect C"}));
    EXPECT_EQ(h.controller.state().profile->id, "C");
    EXPECT_EQ(h.controller.transportHealth().at("A").consecutiveFailures, 2);

    h.run(h.controller.toggle({wsA, vmessC}));
    h.tunnel.journal.clear();
    // A is now under a penalty, so after the toggle disconnects, the next connect dials only C.
    h.connect({wsA, vmessC});
    EXPECT_EQ(connects(h.tunnel.journal), (std::vector<std::string> {"connect C"}));
}

// Where the ad source can never show an ad there is no ad step: connected shows at once, with no
// settle delay and no load.
TEST(VpnController, NoAdStepWhereAdsCannotShow)
{
    struct Case {
        const char *name;
        bool adsAvailable;
        bool adPendingAfterConnect;
    };
    const std::vector<Case> cases {
        {"no ads service on this platform", false, false},
        {"an ads service", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(AdPolicy::builtIn());
        // Replaced after construction, before the toggle, so this attempt reads the case's answer.
        h.controller.hooks().adsAvailable = [&c] { return c.adsAvailable; };
        h.tunnel.dials["A"] = {nullptr, {{0ms, State::connected}}, {}};
        auto connecting = h.controller.toggle({wsA});
        h.clock.advance(0ms);
        ASSERT_EQ(h.controller.state().phase, VpnPhase::connected);
        EXPECT_EQ(h.controller.adPending(), c.adPendingAfterConnect);
        // 17 s covers the 4 s settle and the full 12 s load limit, whichever case runs.
        h.run(std::move(connecting), 17s);
        EXPECT_FALSE(h.controller.adPending());
        const bool loaded = std::find(h.hooks.begin(), h.hooks.end(), "load ad") != h.hooks.end();
        EXPECT_EQ(loaded, c.adsAvailable);
    }
}
