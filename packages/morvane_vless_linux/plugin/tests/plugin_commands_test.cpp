// The bridge's commands: argument checks, the VPN start sequences against a scripted manager, the
// stand-in runners' answers and the replies of the probe and snapshot commands.

#include "plugin_fixture.h"

namespace bridge_testing {
namespace {

using contract::StateWord;

// Well-formed VPN-mode arguments: proxy_only is false and there is no bypass list.
const Value startVpnArguments = Map {{"remark", "DE/Frankfurt"}, {"config", "{}"}, {"proxy_only", false}};

TEST_F(PluginFixture, BadArgumentsAreAnsweredAndChangeNothing)
{
    struct Case {
        std::string method;
        Value arguments;
    };
    // Each call lacks a required argument or gives one of the wrong type: a missing group, a
    // numeric provider, a null config, a list instead of a map, an empty or missing sharing
    // config, a missing delay config, or a non-string url.
    const std::vector<Case> cases {
        {"initializeVless", Value()},
        {"initializeVless", Map {{"providerBundleIdentifier", "com.kelvravpn.app"}}},
        {"initializeVless", Map {{"providerBundleIdentifier", 1}, {"groupIdentifier", "g"}}},
        {"startVless", Map {{"remark", "r"}}},
        {"startVless", Map {{"remark", "r"}, {"config", Value()}}},
        {"startVless", List {"r", "{}"}},
        {"startSharing", Map {{"config", ""}}},
        {"startSharing", Map {}},
        {"getServerDelay", Map {{"url", "http://192.0.2.1/"}}},
        {"getServerDelay", Map {{"url", 5}, {"config", "{}"}}},
        {"getConnectedServerDelay", Map {{"url", Value()}}},
    };
    // The subscription is open, so any event a rejected call emitted would be caught.
    listen();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + kelvra::channels::describe(c.arguments));
        EXPECT_EQ(call(c.method, c.arguments), contract::invalidArgumentsReply(c.method));
    }
    // No manager was created, no event followed the greeting and no timer was started.
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(events.size(), 1u); // only the greeting of the subscription
    EXPECT_FALSE(plugin->timerRunning());
}

TEST_F(PluginFixture, NamesAreComparedExactly)
{
    // Method names are matched case-sensitively; a wrongly cased name is not implemented rather
    // than invalid.
    EXPECT_EQ(call("StartVless", startVpnArguments), Reply::notImplemented());
    EXPECT_EQ(call("startvless", startVpnArguments), Reply::notImplemented());
    EXPECT_TRUE(made.empty());
}

// A non-boolean proxy_only, whether a string or null, selects VPN mode. A bypass list that is a
// string or holds a non-string is replaced by an empty one rather than rejected.
TEST_F(PluginFixture, LooseOptionalArgumentsSelectTheVpnModeWithAnEmptyBypassList)
{
    initialize();
    const std::vector<Value> cases {
        Map {{"remark", "r"}, {"config", "{}"}, {"proxy_only", "true"}},
        Map {{"remark", "r"}, {"config", "{}"}, {"proxy_only", Value()}, {"bypass_subnets", "192.0.2.0/24"}},
        Map {{"remark", "r"}, {"config", ""}, {"bypass_subnets", List {"192.0.2.0/24", 5}}},
    };
    for (const auto &arguments : cases) {
        SCOPED_TRACE(kelvra::channels::describe(arguments));
        // The stale entry shows that each start overwrites the bypass list instead of keeping the
        // old one.
        manager->fields.bypassSubnets = {"stale"};
        EXPECT_EQ(call("startVless", arguments), Reply::success());
        EXPECT_TRUE(manager->fields.bypassSubnets.empty());
        EXPECT_EQ(manager->fields.remark, "r");
    }
    EXPECT_EQ(manager->fields.xrayConfig, Bytes {}); // the empty configuration is stored unchanged
}

TEST_F(PluginFixture, InitializeNamesTheExtensionAndReplacesTheManager)
{
    initialize();
    // The first manager is kept to prove that later requests bypass it.
    auto first = manager;
    ASSERT_EQ(call("initializeVless", Map {{"providerBundleIdentifier", "org.example"}, {"groupIdentifier", "g2"}}),
        Reply::success());
    // Each manager creation records provider plus ".XrayTunnel" and the group. For example,
    // "org.example" becomes "org.example.XrayTunnel" with "g2".
    EXPECT_EQ(made,
        (std::vector<std::pair<std::string, std::string>> {
            {"com.kelvravpn.app.XrayTunnel", "group.test"}, {"org.example.XrayTunnel", "g2"}}));
    EXPECT_NE(first, manager);
    manager->currentStatus = VpnStatus::connected;
    // A connected tunnel answers true without a profile test, and the untouched first manager
    // shows that the request went to the replacement.
    EXPECT_EQ(call("requestPermission"), Reply::success(true)); // asked of the new manager
    EXPECT_TRUE(first->operations.empty());
}

TEST_F(PluginFixture, VpnStartSequences)
{
    struct Case {
        std::string name;
        std::optional<VpnStatus> status;
        bool sameConfiguration = false;
        bool stopTakesEffect = true;
        std::optional<std::string> saveFailure;
        Reply reply;
        std::vector<std::string> operations;
        std::vector<StateWord> events; // after the subscription's greeting
    };
    // Each case scripts the manager's status, whether the stored configuration matches, whether a
    // stop takes effect and whether saving fails. It gives the expected reply, the manager
    // operations in order and the states emitted after the greeting.
    const std::vector<Case> cases {
        {"inactive", VpnStatus::disconnected, false, true, std::nullopt, Reply::success(), {"save", "start"},
            {StateWord::connecting}},
        {"active with the same configuration", VpnStatus::connected, true, true, std::nullopt, Reply::success(), {},
            {StateWord::connected}},
        {"active with another configuration", VpnStatus::connected, false, true, std::nullopt, Reply::success(),
            {"stop", "wait", "save", "start"}, {StateWord::connecting}},
        // The old tunnel is still up after the wait: nothing is stored, the start fails.
        {"previous tunnel does not stop", VpnStatus::connected, false, false, std::nullopt,
            contract::vpnErrorReply("The previous tunnel did not stop within 5 seconds"), {"stop", "wait"},
            {StateWord::disconnected}},
        {"save refused", VpnStatus::invalid, false, true, std::string("Permission denied"),
            contract::vpnErrorReply("Permission denied"), {"save"}, {StateWord::disconnected}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        initialize();
        listen();
        manager->currentStatus = c.status;
        manager->matches = c.sameConfiguration;
        manager->stopTakesEffect = c.stopTakesEffect;
        manager->saveFailure = c.saveFailure;
        // The old bytes show whether a start replaced the stored configuration.
        manager->fields.xrayConfig = bytes("old");
        EXPECT_EQ(call("startVless", startVpnArguments), c.reply);
        EXPECT_EQ(manager->operations, c.operations);
        const auto seen = states();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(std::vector<StateWord>(seen.begin() + 1, seen.end()), c.events);
        // Only a successful start with a different configuration writes the new config and remark;
        // a matching one just reports connected.
        if (c.reply.isSuccess() && !c.sameConfiguration) {
            EXPECT_EQ(manager->fields.xrayConfig, bytes("{}"));
            EXPECT_EQ(manager->fields.remark, "DE/Frankfurt");
        }
        if (c.name == "previous tunnel does not stop") {
            EXPECT_EQ(manager->fields.xrayConfig, bytes("old"));
        }
        // Stopping resets the plug-in so the next case starts from a disconnected tunnel.
        call("stopVless");
    }
}

// With no manager, the call still succeeds with a null reply and reports connecting after the
// greeting's disconnected. Moving the clock one second makes the timer report unknown.
TEST_F(PluginFixture, VpnStartWithoutInitializeRepliesNullAndSaysConnecting)
{
    listen();
    EXPECT_EQ(call("startVless", startVpnArguments), Reply::success());
    EXPECT_EQ(states(), (std::vector<StateWord> {StateWord::disconnected, StateWord::connecting}));
    advance(std::chrono::seconds(1));
    EXPECT_EQ(events.back().state, StateWord::unknown);
}

// SetUp installs UnavailableRunners. Proxy-only and sharing are refused with errors, the server
// delay is -1 and stopping sharing succeeds, all without events beyond the greeting or a running
// timer.
TEST_F(PluginFixture, StandInRunnersRefuseInsteadOfPretending)
{
    listen();
    EXPECT_EQ(call("startVless", Map {{"remark", "r"}, {"config", "{}"}, {"proxy_only", true}}),
        contract::proxyOnlyErrorReply("proxy-only mode is not available in this build"));
    EXPECT_EQ(call("startSharing", Map {{"config", "{}"}}),
        contract::sharingFailedReply("connection sharing is not available in this build"));
    EXPECT_EQ(call("getServerDelay", Map {{"url", "http://192.0.2.1/"}, {"config", "{}"}}), Reply::success(-1));
    EXPECT_EQ(call("stopSharing"), Reply::success(true));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(plugin->timerRunning());
}

// With FakeRunners, proxy-only mode runs without the tunnel manager. A later VPN start stops it
// before saving and starting the tunnel.
TEST_F(PluginFixture, VpnStartEndsTheProxyOnlyModeFirst)
{
    auto fake = std::make_shared<FakeRunners>();
    makePlugin(fake);
    initialize();
    EXPECT_EQ(call("startVless", Map {{"remark", "r"}, {"config", "{}"}, {"proxy_only", true}}), Reply::success());
    EXPECT_TRUE(manager->operations.empty()); // the tunnel is not touched
    EXPECT_EQ(call("startVless", startVpnArguments), Reply::success());
    EXPECT_EQ(fake->calls, (std::vector<std::string> {"startProxyOnly", "stopProxyOnly"}));
    EXPECT_EQ(manager->operations, (std::vector<std::string> {"save", "start"}));
}

// With no manager the answer is false. An active status answers true without testing, and
// otherwise the profile test's result is returned.
TEST_F(PluginFixture, RequestPermission)
{
    EXPECT_EQ(call("requestPermission"), Reply::success(false)); // no manager yet
    initialize();
    manager->currentStatus = VpnStatus::connecting;
    EXPECT_EQ(call("requestPermission"), Reply::success(true));
    EXPECT_TRUE(manager->operations.empty()); // nothing rewritten while up
    manager->currentStatus = std::nullopt;
    manager->permission = false; // the service refused the first save
    EXPECT_EQ(call("requestPermission"), Reply::success(false));
    EXPECT_EQ(manager->operations, std::vector<std::string> {"test"});
}

// The unreachable error's denied flag picks the code: false gives TUNNEL_SERVICE_NOT_RUNNING and
// true gives TUNNEL_SERVICE_ACCESS_DENIED, and the text is passed through unchanged.
TEST_F(PluginFixture, RequestPermissionSaysWhyTheTunnelServiceCannotBeReached)
{
    initialize();
    struct Case {
        bool denied;
        std::string text;
        std::string code;
    };
    for (const Case &c : {Case {false, "cannot reach the tunnel service at /run/x.sock: No such file or directory",
                              "TUNNEL_SERVICE_NOT_RUNNING"},
             Case {true, "cannot reach the tunnel service at /run/x.sock: Permission denied",
                 "TUNNEL_SERVICE_ACCESS_DENIED"}}) {
        manager->serviceUnreachable = std::make_pair(c.text, c.denied);
        EXPECT_EQ(call("requestPermission"), Reply::error(c.code, c.text)) << c.text;
    }
}

// Before initialize the delay is -1.
TEST_F(PluginFixture, ConnectedDelayAnswers)
{
    EXPECT_EQ(call("getConnectedServerDelay", Map {{"url", "http://192.0.2.1/"}}), Reply::success(-1));
    initialize();
    struct Case {
        std::optional<std::string> answer; // nothing: no answer
        bool fails = false;
        Reply reply;
    };
    // The answer must be a whole optionally signed integer that fits. Extra text, a leading blank,
    // an empty answer or an overflowing number give a null reply, while no answer or a thrown
    // error give -1.
    const std::vector<Case> cases {
        {"123", false, Reply::success(123)},
        {"+7", false, Reply::success(7)},
        {"-1", false, Reply::success(-1)},
        {"", false, Reply::success()},
        {"12ms", false, Reply::success()},
        {" 12", false, Reply::success()},
        {"99999999999999999999", false, Reply::success()},
        {std::nullopt, false, Reply::success(-1)},
        {std::nullopt, true, Reply::success(-1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer.value_or(c.fails ? "<fails>" : "<none>"));
        // The message text is "xray_delay" followed by the url. The case is captured by value
        // because the function outlives this iteration in the map.
        manager->autoAnswers["xray_delayhttp://192.0.2.1/"] = [c]() -> FakeTunnelManager::Answer {
            if (c.fails) {
                throw TunnelError("extension gone");
            }
            if (!c.answer) {
                return std::nullopt;
            }
            return bytes(*c.answer);
        };
        EXPECT_EQ(call("getConnectedServerDelay", Map {{"url", "http://192.0.2.1/"}}), c.reply);
    }
}

// Before initialize the snapshot is an empty string.
TEST_F(PluginFixture, ProviderDebugSnapshotFallsBackToTheSharedLogs)
{
    EXPECT_EQ(call("getProviderDebugSnapshot"), Reply::success(std::string()));
    initialize();
    manager->sharedLog = "tail of the logs";
    manager->autoAnswers["xray_debug"] = [] { return std::optional<Bytes>(Bytes {'o', 'k', 0xff}); };
    // The byte 0xff is not valid UTF-8 and becomes the replacement character EF BF BD.
    EXPECT_EQ(call("getProviderDebugSnapshot"), Reply::success("ok\xEF\xBF\xBD"));
    manager->autoAnswers["xray_debug"] = [] { return std::optional<Bytes>(); };
    // With no provider answer, the shared log tail is returned instead.
    EXPECT_EQ(call("getProviderDebugSnapshot"), Reply::success("tail of the logs"));
    manager->autoAnswers["xray_debug"] = []() -> std::optional<Bytes> { throw TunnelError("refused"); };
    manager->sharedLog.reset();
    // A refused request with no shared log gives an empty string rather than an error.
    EXPECT_EQ(call("getProviderDebugSnapshot"), Reply::success(std::string()));
}

TEST_F(PluginFixture, CoreVersionIsCutAtTheFirstNul)
{
    // The version dependency returns 17 characters with a NUL after "V2Ray 4.34.0"; the reply
    // keeps only the part before it.
    EXPECT_EQ(call("getCoreVersion"), Reply::success("V2Ray 4.34.0"));
}

// Termination stops the timer, reports disconnected and ends with the runners' forceCleanup. The
// manager records no stop, so the tunnel keeps running.
TEST_F(PluginFixture, TerminationStopsTheTimerAndCleansUp)
{
    auto fake = std::make_shared<FakeRunners>();
    makePlugin(fake);
    listen();
    initialize();
    call("startVless", startVpnArguments);
    ASSERT_TRUE(plugin->timerRunning());
    plugin->applicationWillTerminate();
    // Lets the work queued by termination run before the checks.
    kelvra::testing::drainLoop();
    EXPECT_FALSE(plugin->timerRunning());
    EXPECT_EQ(events.back().state, StateWord::disconnected);
    EXPECT_EQ(fake->calls.back(), "forceCleanup");
    EXPECT_EQ(manager->operations, (std::vector<std::string> {"save", "start"})); // the tunnel keeps running
}

} // namespace
} // namespace bridge_testing
