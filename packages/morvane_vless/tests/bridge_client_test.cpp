#include "kelvra/system/log.h"
#include "morvane_vless/morvane_vless.h"
#include "support/fake_host.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace morvane_vless;
using testing_support::FakeHost;
using testing_support::runTask;

namespace {

class BridgeClient : public ::testing::Test {
protected:
    BridgeClient()
    {
        kelvra::log::setPrintSink([this](std::string_view line) { printed.emplace_back(line); });
    }
    ~BridgeClient() override { kelvra::log::setPrintSink({}); }

    FakeHost host;
    MethodChannelVlessPlatform platform {host, host};
    std::vector<VlessStatus> received;
    std::vector<std::string> printed;
    MorvaneVless bridge {[this](const VlessStatus &status) { received.push_back(status); }, &platform};
};

const char *validConfig
    = R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"WS","tlsSettings":{"allowInsecure":false,"serverName":"a"}}}]})";

} // namespace

TEST_F(BridgeClient, InitializeSubscribesBeforeSendingAndReplacesTheSubscription)
{
    runTask(bridge.initializeVless("QW7RK2MDXN.group.com.kelvravpn.app"));
    runTask(bridge.initializeVless("QW7RK2MDXN.group.com.kelvravpn.app"));
    EXPECT_EQ(
        host.timeline, (std::vector<std::string> {"listen", "initializeVless", "cancel", "listen", "initializeVless"}));
    EXPECT_EQ(host.subscribers(), 1u);
    // Each subscription is greeted with a disconnected event, and both reach the callback.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].connectionState, VlessConnectionState::disconnected);

    const auto &arguments = *host.calls.back().arguments.as<ValueMap>();
    EXPECT_EQ(arguments.at("providerBundleIdentifier"), Value("com.kelvravpn.app"));
    EXPECT_EQ(arguments.at("groupIdentifier"), Value("QW7RK2MDXN.group.com.kelvravpn.app"));
    EXPECT_EQ(arguments.at("notificationIconResourceType"), Value("mipmap"));
    EXPECT_EQ(arguments.at("notificationIconResourceName"), Value("ic_launcher"));
}

TEST_F(BridgeClient, EventsReachTheCallbackAndMalformedOnesArePrinted)
{
    runTask(bridge.initializeVless("group"));
    received.clear();
    const Value event = ValueList {"5", "1", "2", "10", "20", "CONNECTED"};
    host.pushEvent(event);
    host.pushEvent(event);
    host.pushEvent(Value("CONNECTED"));
    host.pushEvent(Value(42));
    host.pushError("codec failure");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], received[1]);
    EXPECT_EQ(received[0].download, 20);
    EXPECT_EQ(printed,
        (std::vector<std::string> {"Ignoring malformed VLESS status payload: \"CONNECTED\"",
            "Ignoring malformed VLESS status payload: 42", "VLESS status stream error: codec failure"}));
    EXPECT_EQ(host.subscribers(), 1u);
}

TEST_F(BridgeClient, StartSendsTheCleanedConfiguration)
{
    runTask(bridge.startVless(validConfig, false, "DE/Frankfurt"));
    ASSERT_EQ(host.calls.size(), 1u);
    const auto &arguments = *host.calls[0].arguments.as<ValueMap>();
    EXPECT_EQ(arguments.at("config"),
        Value(
            R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","tlsSettings":{"serverName":"a"}}}]})"));
    EXPECT_EQ(arguments.at("remark"), Value("DE/Frankfurt"));
    EXPECT_EQ(arguments.at("proxy_only"), Value(false));
}

TEST_F(BridgeClient, InvalidConfigurationSendsNothing)
{
    try {
        runTask(bridge.startVless(R"({"outbounds":[]})", false, "r"));
        FAIL() << "no error";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Xray config must contain at least one outbound");
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(BridgeClient, RepliesAndErrorsPassThrough)
{
    EXPECT_FALSE(runTask(bridge.requestPermission())); // null reads as false
    host.answers["requestPermission"] = [](const Value &) { return Value(true); };
    EXPECT_TRUE(runTask(bridge.requestPermission()));
    host.answers["requestPermission"] = [](const Value &) { return Value(1); };
    EXPECT_THROW(runTask(bridge.requestPermission()), std::runtime_error);

    host.answers["startVless"] = [](const Value &) -> Value {
        throw PlatformError("VPN_ERROR", contract::vpnErrorMessage("permission denied"));
    };
    try {
        runTask(bridge.startVless(validConfig, false, "r"));
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), "VPN_ERROR");
        EXPECT_EQ(error.message(), "Failed to start VPN: permission denied");
    }
    runTask(bridge.stopVless());
    EXPECT_EQ(host.calls.back().method, "stopVless");
    EXPECT_TRUE(host.calls.back().arguments.isNull());
}

TEST(BridgeClientWithoutHost, EveryCallFailsAsMissingPlugin)
{
    MorvaneVless bridge {[](const VlessStatus &) {}};
    EXPECT_THROW(runTask(bridge.initializeVless("group")), MissingPluginError);
    EXPECT_THROW(runTask(bridge.stopVless()), MissingPluginError);
}
