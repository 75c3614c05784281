// The UI layer's bridge client against the real plug-in on one messenger: both sides read the one
// contract, so the client's calls are accepted, its errors arrive as the plug-in sends them and
// the plug-in's events parse on the client's side.

#include "kelvra/testing/run_task.h"
#include "morvane_vless/morvane_vless.h"
#include "plugin_fixture.h"

namespace bridge_testing {
namespace {

using morvane_vless::MethodChannelVlessPlatform;
using morvane_vless::MorvaneVless;
using morvane_vless::PlatformError;
using morvane_vless::VlessConnectionState;
using morvane_vless::VlessStatus;
using namespace std::chrono_literals;

// A vless outbound with stream and TLS settings, which the UI client's startVless passes on to the
// plug-in.
const char *validConfig
    = R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"WS","tlsSettings":{"allowInsecure":false,"serverName":"a"}}}]})";

class ContractPair : public PluginFixture {
protected:
    // Runs a client coroutine to its end, with a limit of 5 s.
    template <typename T> T await(QCoro::Task<T> task) { return kelvra::testing::runTask(std::move(task), 5s); }

    // The connection states of every status the client received, in order of arrival.
    std::vector<VlessConnectionState> seen() const
    {
        std::vector<VlessConnectionState> states;
        for (const auto &status : received) {
            states.push_back(status.connectionState);
        }
        return states;
    }

    // The UI layer's platform talks over the fixture's messenger, the same one the real plug-in is
    // registered on.
    MethodChannelVlessPlatform platform {messenger};
    std::vector<VlessStatus> received;
    MorvaneVless client {[this](const VlessStatus &status) { received.push_back(status); }, &platform};
};

TEST_F(ContractPair, TheClientsRoadThroughTheRealPlugin)
{
    // Initialising makes exactly one manager, for the app's tunnel extension, and delivers a
    // single disconnected status.
    await(client.initializeVless("group.test"));
    kelvra::testing::drainLoop();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, "com.kelvravpn.app.XrayTunnel");
    EXPECT_EQ(seen(), std::vector<VlessConnectionState> {VlessConnectionState::disconnected});

    EXPECT_TRUE(await(client.requestPermission()));
    await(client.startVless(validConfig, false, "DE/Frankfurt"));
    kelvra::testing::drainLoop();
    // The fixture's manager saw a test, then a save, then a start, in that order.
    EXPECT_EQ(manager->operations, (std::vector<std::string> {"test", "save", "start"}));
    EXPECT_EQ(manager->fields.remark, "DE/Frankfurt");
    EXPECT_EQ(received.back().connectionState, VlessConnectionState::connecting);

    // With the manager connected and answering "xray_traffic", two one-second steps let the status
    // timer poll. Its "300,400" reaches the client as upload 300 and download 400.
    manager->currentStatus = VpnStatus::connected;
    manager->autoAnswers["xray_traffic"] = [] { return std::optional<Bytes>(bytes("300,400")); };
    advance(1s);
    advance(1s);
    EXPECT_EQ(received.back().connectionState, VlessConnectionState::connected);
    EXPECT_EQ(received.back().upload, 300);
    EXPECT_EQ(received.back().download, 400);

    await(client.stopVless());
    kelvra::testing::drainLoop();
    EXPECT_EQ(received.back().connectionState, VlessConnectionState::disconnected);
    EXPECT_EQ(manager->operations.back(), "stop");
}

TEST_F(ContractPair, ErrorRepliesReachTheClientAsThePluginSentThem)
{
    await(client.initializeVless("group.test"));
    // The save fails, and the plug-in's code and message must arrive unchanged as a PlatformError.
    manager->saveFailure = "Permission denied";
    try {
        await(client.startVless(validConfig, false, "r"));
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), "VPN_ERROR");
        EXPECT_EQ(error.message(), "Failed to start VPN: Permission denied");
    }
    try {
        // Proxy-only mode is refused with its own error code whether or not saves fail.
        await(client.startVless(validConfig, true, "r"));
        FAIL() << "no error";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), "PROXY_ONLY_ERROR");
        EXPECT_EQ(error.message(), "Failed to start proxy-only mode: proxy-only mode is not available in this build");
    }
}

} // namespace
} // namespace bridge_testing
