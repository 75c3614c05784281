/*
 * Drives the VLESS bridge end to end through a real messenger, with a fake host on the other side.
 * Each test builds a fixture in which the messenger is shared by the FakeHost and a
 * MethodChannelVlessPlatform, and MorvaneVless records every status it receives and every printed
 * log line. await runs a task on the Qt loop with a time limit, while drain pumps the loop so
 * queued replies and events arrive before assertions. The tests cover ordering, event filtering,
 * config cleaning, error passthrough and host-side rejection.
 */
#include "kelvra/system/log.h"
#include "kelvra/testing/run_task.h"
#include "morvane_vless/morvane_vless.h"
#include "support/fake_host.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

using namespace morvane_vless;
using kelvra::channels::List;
using kelvra::channels::Map;
using kelvra::channels::Messenger;
using kelvra::channels::Reply;
using testing_support::FakeHost;

namespace {

QCoreApplication &application()
{
    // The strings live in statics because the application object keeps using argc and argv for its
    // whole life. Its single instance is reused by every test.
    static int argc = 1;
    static char name[] = "morvane_vless_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the loop until the task ends; its value or error comes back to the test.
template <typename T> T await(QCoro::Task<T> task)
{
    // A task still running after five seconds fails the test instead of hanging it.
    return kelvra::testing::runTask(std::move(task), std::chrono::seconds(5));
}

// Lets queued replies and events arrive.
void drain()
{
    // Five passes give chained deliveries, such as a reply that triggers an event, time to settle;
    // a longer chain would need more.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// The upper-case "WS" and the false allowInsecure are there so the start test can check that the
// config reaching the host was rewritten.
const char *validConfig
    = R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"WS","tlsSettings":{"allowInsecure":false,"serverName":"a"}}}]})";

// One raw call on the bridge's method channel, as any client could send it.
Reply callRaw(Messenger &messenger, const std::string &method, Value arguments)
{
    std::optional<Reply> reply;
    messenger.invokeMethod("morvane_vless", method, std::move(arguments), [&reply](Reply answer) { reply = answer; });
    // Waits at most 100 rounds of 50 ms, about five seconds. With no reply by then, the call reads
    // as noHandler.
    for (int i = 0; i < 100 && !reply; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return reply.value_or(Reply::noHandler());
}

class BridgeClient : public ::testing::Test {
protected:
    BridgeClient()
    {
        application();
        // Captures log lines so tests can compare exactly what was printed; the destructor removes
        // the sink again so later tests print normally.
        kelvra::log::setPrintSink([this](std::string_view line) { printed.emplace_back(line); });
    }
    ~BridgeClient() override { kelvra::log::setPrintSink({}); }

    // Declaration order matters: the messenger must exist before the host and platform that hold
    // it, and received must exist before the bridge's callback can append to it.
    Messenger messenger;
    FakeHost host {messenger};
    MethodChannelVlessPlatform platform {messenger};
    std::vector<VlessStatus> received;
    std::vector<std::string> printed;
    MorvaneVless bridge {[this](const VlessStatus &status) { received.push_back(status); }, &platform};
};

} // namespace

TEST_F(BridgeClient, InitializeSubscribesBeforeSendingAndReplacesTheSubscription)
{
    // Two initializations in a row exercise the path that cancels the first subscription before
    // listening again.
    await(bridge.initializeVless("QW7RK2MDXN.group.com.kelvravpn.app"));
    await(bridge.initializeVless("QW7RK2MDXN.group.com.kelvravpn.app"));
    drain();
    EXPECT_EQ(
        host.timeline, (std::vector<std::string> {"listen", "initializeVless", "cancel", "listen", "initializeVless"}));
    EXPECT_TRUE(host.subscribed());
    // Each subscription is greeted with a disconnected event, and both reach the callback.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].connectionState, VlessConnectionState::disconnected);

    // The last call is the second initializeVless; its map holds the fixed identifiers added
    // alongside the group identifier.
    const auto &arguments = *host.calls.back().arguments.asMap();
    EXPECT_EQ(*arguments.at("providerBundleIdentifier").asText(), "com.kelvravpn.app");
    EXPECT_EQ(*arguments.at("groupIdentifier").asText(), "QW7RK2MDXN.group.com.kelvravpn.app");
    EXPECT_EQ(*arguments.at("notificationIconResourceType").asText(), "mipmap");
    EXPECT_EQ(*arguments.at("notificationIconResourceName").asText(), "ic_launcher");
}

TEST_F(BridgeClient, EventsReachTheCallbackAndMalformedOnesArePrinted)
{
    await(bridge.initializeVless("group"));
    drain();
    // Clears the greeting event, so only the pushed events are counted.
    received.clear();
    const Value event = List {"5", "1", "2", "10", "20", "CONNECTED"};
    host.pushEvent(event);
    host.pushEvent(event);
    host.pushEvent(Value("CONNECTED"));
    host.pushEvent(Value(42));
    Value nestedState = List {};
    // One empty list plus 63 wrappings makes 64 levels, the most a payload may hold. Placing it
    // inside the event adds the level that trips the limit.
    for (int level = 1; level < 64; ++level) {
        nestedState = List {std::move(nestedState)};
    }
    host.pushEvent(List {"5", "1", "2", "10", "20", nestedState}); // 65 levels with the event itself
    host.pushError("codec", "bad frame");
    host.pushEvent(event);
    drain();
    // Three statuses arrive: the first two lists and the one after the stream error. The error
    // itself does not end delivery.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], received[1]);
    EXPECT_EQ(received[0].download, 20);
    EXPECT_EQ(printed,
        (std::vector<std::string> {"Ignoring malformed VLESS status payload: \"CONNECTED\"",
            "Ignoring malformed VLESS status payload: 42",
            "Ignoring malformed VLESS status payload: <nested deeper than 64 levels>",
            "VLESS status stream error: codec: bad frame"}));
}

TEST_F(BridgeClient, StartSendsTheCleanedConfiguration)
{
    await(bridge.startVless(validConfig, false, "DE/Frankfurt"));
    ASSERT_EQ(host.calls.size(), 1u);
    const auto &arguments = *host.calls[0].arguments.asMap();
    EXPECT_EQ(*arguments.at("config").asText(),
        R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","tlsSettings":{"serverName":"a"}}}]})");
    EXPECT_EQ(*arguments.at("remark").asText(), "DE/Frankfurt");
    EXPECT_EQ(*arguments.at("proxy_only").asBool(), false);
    EXPECT_TRUE(arguments.at("bypass_subnets").isNull());
    EXPECT_TRUE(arguments.at("blocked_apps").isNull());
    EXPECT_EQ(*arguments.at("notificationDisconnectButtonName").asText(), "DISCONNECT");
}

TEST_F(BridgeClient, InvalidConfigurationSendsNothing)
{
    try {
        // An empty outbounds array fails validation, so the call throws before anything reaches
        // the host.
        await(bridge.startVless(R"({"outbounds":[]})", false, "r"));
        FAIL() << "no error";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Xray config must contain at least one outbound");
    }
    drain();
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(BridgeClient, RepliesAndErrorsPassThrough)
{
    // With no configured answer, the host's reply reads as false.
    EXPECT_FALSE(await(bridge.requestPermission())); // null reads as false
    host.answers["requestPermission"] = [](const Value &) { return Reply::success(true); };
    EXPECT_TRUE(await(bridge.requestPermission()));
    host.answers["requestPermission"] = [](const Value &) { return Reply::success(1); };
    // The integer 1 is not taken as true; the non-boolean answer throws.
    EXPECT_THROW(await(bridge.requestPermission()), std::runtime_error);

    host.answers["startVless"] = [](const Value &) { return contract::vpnErrorReply("permission denied"); };
    try {
        await(bridge.startVless(validConfig, false, "r"));
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), "VPN_ERROR");
        EXPECT_EQ(error.message(), "Failed to start VPN: permission denied");
        // Code, message and details of the host's error reach the caller unchanged.
        EXPECT_TRUE(error.details().isNull());
    }
    await(bridge.stopVless());
    EXPECT_EQ(host.calls.back().method, "stopVless");
    EXPECT_TRUE(host.calls.back().arguments.isNull());
}

TEST_F(BridgeClient, HostRejectsWhatBreaksTheContract)
{
    // What the real client never sends, sent by hand: the host's fixed replies come back.
    EXPECT_EQ(callRaw(messenger, "startVless", Map {{"remark", "r"}}), contract::invalidArgumentsReply("startVless"));
    // Method names are matched exactly, so the capitalised name is not implemented.
    EXPECT_EQ(callRaw(messenger, "StartVless", Map {}), Reply::notImplemented());
    EXPECT_THROW(valueOrThrow(Reply::notImplemented(), "morvane_vless"), MissingPluginError);
}

// With no host on the messenger, the call gets no handler and surfaces as MissingPluginError.
TEST(BridgeClientWithoutHost, EveryCallFailsAsMissingPlugin)
{
    application();
    Messenger messenger;
    MethodChannelVlessPlatform platform {messenger};
    MorvaneVless viaChannel {[](const VlessStatus &) {}, &platform};
    EXPECT_THROW(await(viaChannel.stopVless()), MissingPluginError);

    // Without a platform argument, the bridge still fails the same way on its first call.
    MorvaneVless viaDefault {[](const VlessStatus &) {}};
    EXPECT_THROW(await(viaDefault.initializeVless("group")), MissingPluginError);
}
