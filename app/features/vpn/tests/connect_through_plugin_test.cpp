// The connect road from the controller through the tunnel facade to the host's real bridge plug-in
// and system-extension installer on one messenger, with a scripted tunnel manager under the
// plug-in: the tunnel that comes up, the one that goes down while connecting and the one that
// never reports itself connected.

#include "features/vpn/data/xray_tunnel.h"
#include "features/vpn/presentation/vpn_controller.h"
#include "kelvra/testing/run_task.h"
#include "morvane_vless_linux/tunnel_errors.h"
#include "plugin_fixture.h"
#include "system_extension_installer.h"

#include <QTimer>
#include <algorithm>

namespace {

using namespace std::chrono_literals;
using bridge_testing::VpnStatus;
using kelvra::host::ActivationAnswer;
using kelvra::vpn::TransportKind;
using kelvra::vpn::TransportProfile;
using kelvra::vpn::VpnPhase;

// Answers every activation request as completed, on the next turn of the event loop rather than
// inside the call, as a real answer would arrive.
class CompletingActivator final : public kelvra::host::ExtensionActivator {
public:
    void requestActivation(const std::string &, AnswerCallback onAnswer) override
    {
        QTimer::singleShot(0, [onAnswer] { onAnswer(ActivationAnswer {ActivationAnswer::Kind::completed, 0, ""}); });
    }
};

// Both profiles share one ws/tls outbound config and differ only in id, kind and region, so the
// dial order follows from kind and health alone.
TransportProfile profile(const std::string &id, TransportKind kind)
{
    TransportProfile p;
    p.id = id;
    p.kind = kind;
    p.region = "DE/" + id;
    p.config = kelvra::vpn::Json::parse(
        R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"a.example"}}}]})");
    return p;
}

class ConnectThroughPlugin : public bridge_testing::PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        installer.registerChannel(messenger);
    }
    void TearDown() override
    {
        // Removes the handler that SetUp registered on the extension channel, so the messenger
        // keeps none once the case ends.
        messenger.setMethodHandler(std::string(kelvra::vpn::SystemExtension::channelName), nullptr);
    }

    std::size_t starts() const
    {
        // Counts the "start" operations the scripted manager has seen since the last clear; it is
        // 0 before any manager exists.
        return manager ? std::count(manager->operations.begin(), manager->operations.end(), "start") : 0;
    }

    CompletingActivator activator;
    kelvra::host::SystemExtensionInstaller installer {activator, "/usr/bin/kelvra"};
    morvane_vless::MethodChannelVlessPlatform platform {messenger};
    kelvra::vpn::XrayTunnel tunnel {
        "group.test", {std::make_shared<kelvra::vpn::SystemExtension>(&messenger), &platform, &clock, &clock}};
    // The connect interstitial placement is disabled, so connecting here has no ad step to wait
    // on.
    kelvra::app::ads::AdGate gate {[] {
        auto policy = kelvra::app::ads::AdPolicy::builtIn();
        policy.placements[kelvra::app::ads::AdPlacement::connectInterstitial].enabled = false;
        return policy;
    }()};
    kelvra::vpn::TransportSelector selector;
    std::vector<std::string> connectedIds;
    // A controller of its own for each case: the health table starts empty.
    std::unique_ptr<kelvra::vpn::VpnController> makeController()
    {
        // No ad loader is given, and the one test clock serves as both Clock and TimerSource, so
        // advance() drives the tunnel-up limit; each connected profile id is recorded.
        return std::make_unique<kelvra::vpn::VpnController>(kelvra::vpn::VpnController::Collaborators {gate, {},
            [this](const std::string &id, kelvra::Clock::WallTime) { connectedIds.push_back(id); }, selector, tunnel,
            clock, clock});
    }
};

// With an empty health table, B is dialled first: when it comes up it is kept and nothing is
// stopped; when it goes down or never reports connected, it is stopped and A is dialled next.
TEST_F(ConnectThroughPlugin, OnlyATunnelThatComesUpCounts)
{
    enum class FirstTunnel { comesUp, goesDown, staysConnecting };
    struct Case {
        const char *name;
        FirstTunnel first;
        std::string connected;
        bool firstStopped;
    };
    const std::vector<Case> cases {
        {"comes up", FirstTunnel::comesUp, "B", false},
        {"goes down while connecting", FirstTunnel::goesDown, "A", true},
        {"stays connecting past the limit", FirstTunnel::staysConnecting, "A", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connectedIds.clear();
        // A fresh controller per case, so no failure recorded in an earlier case changes the dial
        // order.
        auto owned = makeController();
        auto &controller = *owned;
        if (manager) {
            manager->operations.clear();
        }
        auto toggling
            = controller.toggle({profile("A", TransportKind::wsTlsCdn), profile("B", TransportKind::vlessReality)});
        ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return starts() == 1; }));
        // Clearing here makes starts() count only the next profile's start and makes the later
        // "stop" count cover only the first tunnel.
        manager->operations.clear();
        // Gives the traffic query a fixed answer, so polling while connected has data to return.
        manager->autoAnswers["xray_traffic"]
            = [] { return std::optional<bridge_testing::Bytes>(bridge_testing::bytes("10,20")); };
        // Lets the start and any queued messages settle before the tunnel status is reported.
        kelvra::testing::drainLoop();

        switch (c.first) {
        case FirstTunnel::comesUp:
            manager->report(VpnStatus::connected);
            break;
        case FirstTunnel::goesDown:
            manager->report(VpnStatus::disconnected);
            break;
        // starts() is 0 until the second profile starts, so the loop counts whole seconds until
        // the 30-second tunnel-up limit sends the controller on to A; 30 to 32 allows for the
        // one-second steps.
        case FirstTunnel::staysConnecting: {
            // The tunnel keeps saying "CONNECTING"; the next profile starts once the limit ran out.
            manager->currentStatus = VpnStatus::connecting;
            int seconds = 0;
            while (starts() == 0 && seconds < 40) {
                advance(1s);
                ++seconds;
            }
            EXPECT_GE(seconds, 30);
            EXPECT_LE(seconds, 32);
            break;
        }
        }
        // A still needs its own start, after which it is reported connected.
        if (c.connected == "A") {
            ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return starts() == 1; }));
            kelvra::testing::drainLoop();
            manager->report(VpnStatus::connected);
        }
        ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return controller.state().phase == VpnPhase::connected; }));
        // The toggle task only finishes once the phase is connected, so it is awaited afterwards.
        kelvra::testing::runTask(std::move(toggling), 5s);
        EXPECT_EQ(controller.state().profile->id, c.connected);
        EXPECT_EQ(connectedIds, std::vector<std::string> {c.connected});
        // Exactly one stop is expected when B failed, and none when B came up.
        EXPECT_EQ(std::count(manager->operations.begin(), manager->operations.end(), "stop") == 1, c.firstStopped);
        // Each case disconnects, so the next one starts from a disconnected tunnel.
        kelvra::testing::runTask(controller.disconnectNow(), 5s);
        EXPECT_EQ(controller.state().phase, VpnPhase::disconnected);
    }
}

// A connected tunnel that goes down by itself: the host tells the end the tunnel service gave, and
// only an end because traffic stopped crossing the tunnel is its profile's failure and a lost
// connection; an administrator's stop or another failure names no cause.
TEST_F(ConnectThroughPlugin, ATunnelGoingDownWhileConnectedIsToldByHowItEnded)
{
    using kelvra::netext::SessionEnd;
    struct Case {
        const char *name;
        std::optional<SessionEnd> ended;
        VpnStatus seenFirst;
        const char *failureReason;
        int failures;
    };
    const std::vector<Case> cases {
        {"the watchdog ended it", SessionEnd {morvane_vless_linux::tunnelErrorDomain, 2}, VpnStatus::disconnecting,
            "connectionLost", 1},
        {"the watchdog ended it, seen disconnected", SessionEnd {morvane_vless_linux::tunnelErrorDomain, 2},
            VpnStatus::disconnected, "connectionLost", 1},
        {"an administrator stopped it", std::nullopt, VpnStatus::disconnecting, "tunnelClosed", 0},
        {"its forwarder failed", SessionEnd {morvane_vless_linux::tunnelErrorDomain, 1}, VpnStatus::disconnected,
            "tunnelClosed", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = makeController();
        auto &controller = *owned;
        if (manager) {
            manager->operations.clear();
            manager->ended.reset();
        }
        auto toggling = controller.toggle({profile("B", TransportKind::vlessReality)});
        ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return starts() == 1; }));
        manager->autoAnswers["xray_traffic"]
            = [] { return std::optional<bridge_testing::Bytes>(bridge_testing::bytes("10,20")); };
        kelvra::testing::drainLoop();
        manager->report(VpnStatus::connected);
        ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return controller.state().phase == VpnPhase::connected; }));
        kelvra::testing::runTask(std::move(toggling), 5s);

        // The end is set before the status report, so the host reads it when it tells the
        // controller the tunnel went down.
        manager->ended = c.ended;
        manager->report(c.seenFirst);
        // A disconnecting report needs the clock moved on a second before the controller settles
        // at disconnected.
        if (c.seenFirst == VpnStatus::disconnecting) {
            advance(1s);
        }
        ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return controller.state().phase == VpnPhase::disconnected; }));
        // Only the watchdog's end gives connectionLost; an administrator's stop and a forwarder
        // failure both give tunnelClosed.
        EXPECT_EQ(controller.state().failureReason, c.failureReason);
        // B's consecutive failures rise only for the watchdog's end; the other ends leave its
        // health untouched.
        EXPECT_EQ(controller.transportHealth().at("B").consecutiveFailures, c.failures);
        // Reports the tunnel down as well, so the manager ends the case disconnected whatever
        // status it last reported.
        manager->report(VpnStatus::disconnected);
        kelvra::testing::drainLoop();
    }
}

} // namespace
