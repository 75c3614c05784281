// The connect road on the start-up's controller slot, over a real messenger: the activation
// request sent when it is built, the start-up's hooks read when they are called, and adoption
// with the start-up's profiles.

#include "app/vpn_controller_wiring.h"
#include "app/vpn_data_wiring.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"
#include "support/fake_host.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace kelvra::app;
using namespace std::chrono_literals;
using kelvra::channels::Messenger;
using kelvra::channels::Reply;
using kelvra::channels::Value;
using kelvra::testing::ManualClock;
using testing_support::FakeHost;
namespace contract = morvane_vless::contract;

namespace {

// One application object for the whole test program, whichever test file makes it first.
QCoreApplication &application()
{
    // Static argc and argv outlive the application object, which needs them for its whole life.
    if (QCoreApplication *existing = QCoreApplication::instance()) {
        return *existing;
    }
    static int argc = 1;
    static char name[] = "vpn_wiring_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

ServerProfile serverProfile(const std::string &id, const std::string &kind, const std::string &region)
{
    // The host is the id plus ".example", and the config has one vless outbound.
    return ServerProfile {id, kind, region, false, "", id + ".example", "sni.example",
        nlohmann::ordered_json {{"outbounds", nlohmann::ordered_json::array({{{"protocol", "vless"}}})}}};
}

struct Wiring {
    Wiring()
    {
        application();
        locator.registerSingleton<ads::AdGate>(std::make_shared<ads::AdGate>(ads::AdPolicy::builtIn()));
        locator.registerSingleton<kelvra::vpn::TransportSelector>(std::make_shared<kelvra::vpn::TransportSelector>());
        // Every activation is logged in the host's timeline as "activate <identifier>" and
        // reported completed.
        messenger.setMethodHandler("kelvra/systemextension",
            [this](const kelvra::channels::MethodCall &call, kelvra::channels::Responder responder) {
                host.timeline.push_back("activate " + *call.arguments.find("identifier")->asText());
                responder.success(Value("completed"));
            });
    }
    // The handler captures this, so it is removed before the Wiring goes away.
    ~Wiring() { messenger.setMethodHandler("kelvra/systemextension", nullptr); }

    Messenger messenger;
    FakeHost host {messenger};
    ManualClock clock;
    ServiceLocator locator;
};

} // namespace

TEST(VpnWiring, ActivatesOnceWhenBuiltAndReadsTheHooksWhenCalled)
{
    Wiring w;
    VpnControllerAdapter adapter(w.locator, {&w.messenger, &w.clock, &w.clock});
    // Lets the activation sent while the adapter is built reach the handler before the timeline is
    // checked.
    kelvra::testing::drainLoop();
    EXPECT_EQ(w.host.timeline, (std::vector<std::string> {"activate com.kelvravpn.app.XrayTunnel"}));

    // The start-up sets its hooks after the controller exists.
    std::vector<std::string> hooks;
    adapter.hooks().onConnectAttempt = [&] { hooks.push_back("attempt"); };
    adapter.hooks().onConnected
        = [&](const std::string &id, kelvra::Clock::WallTime) { hooks.push_back("connected " + id); };
    adapter.hooks().onConsumerChanged = [&](bool on) { hooks.push_back(on ? "consumer on" : "consumer off"); };
    adapter.hooks().onDisconnected
        = [&](std::int64_t seconds) { hooks.push_back("disconnected " + std::to_string(seconds)); };
    adapter.hooks().loadAd = [&](ads::AdPlacement) -> QCoro::Task<bool> {
        hooks.push_back("load ad");
        co_return false;
    };
    w.host.answers["requestPermission"] = [](const Value &) { return Reply::success(true); };
    // startVless answers by pushing a connecting event, then a connected one.
    w.host.answers["startVless"] = [&w](const Value &) {
        w.host.pushEvent(contract::encodeStatusEvent({0, 0, 0, 0, 0, contract::StateWord::connecting}));
        w.host.pushEvent(contract::encodeStatusEvent({1, 0, 0, 10, 20, contract::StateWord::connected}));
        return Reply::success();
    };

    auto &controller = adapter.controller();
    auto connecting = controller.toggle({toTransportProfile(serverProfile("nl-ams-1", "wsTlsCdn", "NL/Amsterdam"))});
    ASSERT_TRUE(
        kelvra::testing::runLoopUntil([&] { return controller.state().phase == kelvra::vpn::VpnPhase::connected; }));
    w.clock.advance(5s); // the ad step's settle delay; the load answers no ad
    kelvra::testing::runTask(std::move(connecting), 2s);
    // 5 s plus these 10 s on the manual clock give the "disconnected 15" below.
    w.clock.advance(10s);
    kelvra::testing::runTask(controller.toggle({}), 2s);
    EXPECT_EQ(hooks,
        (std::vector<std::string> {
            "attempt", "connected nl-ams-1", "consumer on", "load ad", "disconnected 15", "consumer off"}));
    // A second activation comes between requestPermission and startVless.
    EXPECT_EQ(w.host.timeline,
        (std::vector<std::string> {"activate com.kelvravpn.app.XrayTunnel", "listen", "initializeVless",
            "requestPermission", "activate com.kelvravpn.app.XrayTunnel", "startVless", "stopVless"}));
}

TEST(VpnWiring, AdoptsWithTheStartupsProfiles)
{
    Wiring w;
    VpnControllerAdapter adapter(w.locator, {&w.messenger, &w.clock, &w.clock});
    // initializeVless answers with a connected status event.
    w.host.answers["initializeVless"] = [&w](const Value &) {
        w.host.pushEvent(contract::encodeStatusEvent({1, 0, 0, 0, 0, contract::StateWord::connected}));
        return Reply::success();
    };
    // connectedSince must equal this given time, not the manual clock's.
    const auto since = kelvra::Clock::WallTime(1'699'999'000'000ms);
    // The running id matches the second profile in the list, not the first.
    kelvra::testing::runTask(adapter.adoptRunningTunnel("nl-ams-1",
                                 {serverProfile("de-fra-1", "vlessReality", "DE/Frankfurt"),
                                     serverProfile("nl-ams-1", "wsTlsCdn", "NL/Amsterdam")},
                                 since),
        2s);
    const auto &state = adapter.controller().state();
    ASSERT_EQ(state.phase, kelvra::vpn::VpnPhase::connected);
    EXPECT_EQ(state.profile->id, "nl-ams-1");
    EXPECT_EQ(state.profile->kind, kelvra::vpn::TransportKind::wsTlsCdn);
    EXPECT_EQ(state.connectedSince, since);
}

TEST(VpnWiring, ProfilesKeepTheirFieldsBetweenBothForms)
{
    struct Case {
        const char *name;
        ServerProfile profile;
    };
    // A private profile with empty region, empty server name and an empty config object.
    ServerProfile bare {"p1", "wsTlsCdn", "", true, "My server", "192.0.2.7", "", nlohmann::ordered_json::object()};
    const std::vector<Case> cases {
        {"a backend profile", serverProfile("de-fra-1", "vlessReality", "DE/Frankfurt")},
        {"a private profile without region or server name", bare},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Converting to a transport profile and back must give the same profile.
        EXPECT_EQ(toServerProfile(toTransportProfile(c.profile)), c.profile);
    }
}
