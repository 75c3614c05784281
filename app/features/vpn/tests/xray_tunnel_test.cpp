// The tunnel facade on a real messenger: the host's own system-extension installer (with a
// scripted activator) answers "kelvra/systemextension", a host that keeps the bridge contract
// answers "morvane_vless" and sends status events.

#include "features/vpn/data/xray_config_patch.h"
#include "features/vpn/data/xray_tunnel.h"
#include "kelvra/system/log.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"
#include "morvane_vless/url/xray_config_validator.h"
#include "support/fake_host.h"
#include "system_extension_installer.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>

using namespace kelvra::vpn;
using namespace std::chrono_literals;
using kelvra::channels::Messenger;
using kelvra::channels::Reply;
using kelvra::channels::Value;
using kelvra::host::ActivationAnswer;
using kelvra::testing::ManualClock;
using testing_support::FakeHost;
namespace contract = morvane_vless::contract;

namespace {

// One application object for the whole test program, whichever test file makes it first.
QCoreApplication &application()
{
    // Returns the instance shared through the testing helper under the name xray_tunnel_test. The
    // fixture calls it first, so an application object exists before any timer or loop is used.
    return kelvra::testing::coreApplication("xray_tunnel_test");
}

template <typename T> T await(QCoro::Task<T> task)
{
    // Drives the task to its end through runTask with a five-second limit and returns its value.
    // Every awaited tunnel call in these tests goes through here.
    return kelvra::testing::runTask(std::move(task), 5s);
}

// Answers each activation request as told, later on the loop; or never.
class ScriptedActivator final : public kelvra::host::ExtensionActivator {
public:
    // When set, every request is answered with this value. When empty, callbacks pile up in
    // unanswered for a test to call by hand.
    std::optional<ActivationAnswer> answer;
    // Every identifier asked for, in order, so a test can check which extension the installer
    // requested.
    std::vector<std::string> requests;
    // Filled only while answer is empty. AnOpenActivationRequestMeansNotApproved later calls the
    // first entry itself.
    std::vector<AnswerCallback> unanswered;

    void requestActivation(const std::string &identifier, AnswerCallback onAnswer) override
    {
        requests.push_back(identifier);
        if (answer) {
            // The answer is copied into the lambda when the request arrives and delivered by a
            // zero-delay timer. The callback therefore runs on a later loop turn, never inside
            // requestActivation.
            QTimer::singleShot(0, [onAnswer, answer = *answer] { onAnswer(answer); });
        } else {
            unanswered.push_back(onAnswer);
        }
    }
};

Value statusEvent(contract::StateWord state, std::int64_t download = 0, std::int64_t upload = 0)
{
    // The arguments take download before upload, but the encoded record holds upload before
    // download. The counters and the state vary; the other fields are fixed.
    return contract::encodeStatusEvent({7, 1, 2, upload, download, state});
}

// A profile whose config has a socks inbound, a VLESS outbound over WebSocket with TLS, and the
// stats rule second in its routing rules, so hoisting has something to move. Tests change region
// or config on copies of it.
TransportProfile frankfurt()
{
    TransportProfile profile;
    profile.id = "de-fra-1";
    profile.region = "DE/Frankfurt";
    profile.config = Json::parse(R"({
        "inbounds": [{"tag": "socks", "protocol": "socks", "port": 10808}],
        "outbounds": [{"protocol": "vless", "tag": "proxy",
            "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": {"serverName": "a.example"}}}],
        "routing": {"rules": [{"type": "field", "outboundTag": "proxy", "network": "tcp"},
            {"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}})");
    return profile;
}

// Writes the result of isUpNow through the pointer. A test can then move the clock and look at
// whether an answer has arrived before it awaits the task.
QCoro::Task<> storeUpNow(XrayTunnel *tunnel, std::optional<bool> *answer)
{
    *answer = co_await tunnel->isUpNow();
}

class TunnelFacade : public ::testing::Test {
protected:
    // Creates the application first, sends every log line into printed, and registers the real
    // installer as the handler of the system-extension channel on the shared messenger.
    TunnelFacade()
    {
        application();
        kelvra::log::setPrintSink([this](std::string_view line) { printed.emplace_back(line); });
        installer.registerChannel(messenger);
    }
    // Clears the channel handler and the print sink, so neither keeps pointing at this fixture's
    // installer or vector once they are gone.
    ~TunnelFacade() override
    {
        messenger.setMethodHandler(std::string(SystemExtension::channelName), nullptr);
        kelvra::log::setPrintSink({});
    }

    // Method names of the host's recorded calls, in order. Tests use them to see what the tunnel
    // sent and whether the last call was startVless.
    std::vector<std::string> methods() const
    {
        std::vector<std::string> result;
        for (const auto &call : host.calls) {
            result.push_back(call.method);
        }
        return result;
    }

    // Member order matters: the messenger is built before the host, installer and platform that
    // take it. The tunnel comes last, since it takes pointers to the platform and the clock.
    Messenger messenger;
    FakeHost host {messenger};
    ScriptedActivator activator;
    kelvra::host::SystemExtensionInstaller installer {activator, "/usr/bin/kelvra"};
    morvane_vless::MethodChannelVlessPlatform platform {messenger};
    ManualClock clock;
    std::vector<std::string> printed;
    // The tunnel gets a SystemExtension on the same messenger, the platform, and the manual clock
    // in both clock slots. The group identifier here comes back in the initialise arguments
    // checked below.
    XrayTunnel tunnel {"QW7RK2MDXN.group.com.kelvravpn.app",
        {std::make_shared<SystemExtension>(&messenger), &platform, &clock, &clock}};
};

} // namespace

// Each case sets who answers the system-extension channel, then connects. It expects either the
// given error text or startVless as the last host call, never both.
TEST_F(TunnelFacade, ActivationAnswerDecidesTheStart)
{
    struct Case {
        const char *name;
        std::optional<ActivationAnswer> answer; // the installer's activator answers this
        std::optional<Reply> ownReply; // instead of the installer, a handler replies this
        bool noHandler;
        std::string expectedError; // empty: the start was sent
    };
    using Kind = ActivationAnswer::Kind;
    // An activator answer goes through the real installer, ownReply swaps in a fixed reply, and
    // noHandler leaves the channel unhandled. A null reply, a not-implemented reply and no handler
    // all let the start go ahead. An error reply reports only its code.
    const std::vector<Case> cases {
        {"completed", ActivationAnswer {Kind::completed, 0, ""}, std::nullopt, false, ""},
        {"waiting for approval", ActivationAnswer {Kind::needsApproval, 0, ""}, std::nullopt, false,
            "SystemExtensionNotApproved"},
        {"needs a reboot", ActivationAnswer {Kind::needsReboot, 0, ""}, std::nullopt, false,
            "SystemExtensionUnavailable(needsReboot)"},
        {"failed", ActivationAnswer {Kind::failed, 3, "not registered"}, std::nullopt, false,
            "SystemExtensionUnavailable(failed:3:not registered)"},
        {"a null answer counts as completed", std::nullopt, Reply::success(), false, ""},
        {"an error reply gives its code alone", std::nullopt, Reply::error("BUSY", "try later"), false,
            "SystemExtensionUnavailable(failed:BUSY)"},
        {"a host that does not know the method", std::nullopt, Reply::notImplemented(), false, ""},
        {"nothing answers the channel", std::nullopt, std::nullopt, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Calls and requests are cleared per case, but host.timeline is not, and the tunnel is
        // shared. The final count therefore shows one initialisation across all eight connects.
        host.calls.clear();
        activator.requests.clear();
        activator.answer = c.answer;
        if (c.ownReply) {
            messenger.setMethodHandler(std::string(SystemExtension::channelName),
                [reply = *c.ownReply](const kelvra::channels::MethodCall &, kelvra::channels::Responder responder) {
                    responder.reply(reply);
                });
        } else if (c.noHandler) {
            messenger.setMethodHandler(std::string(SystemExtension::channelName), nullptr);
        } else {
            // Registering again puts the installer back after a case that replaced or removed the
            // handler.
            installer.registerChannel(messenger);
        }

        std::string error;
        try {
            await(tunnel.connect(frankfurt()));
        } catch (const std::exception &raised) {
            error = raised.what();
        }
        EXPECT_EQ(error, c.expectedError);
        // After the first case the tunnel is already initialised, so a refused connect leaves
        // calls empty. The empty check keeps back() from being called on an empty vector.
        const bool started = !methods().empty() && methods().back() == "startVless";
        EXPECT_EQ(started, c.expectedError.empty());
        // Only cases that reach the installer's activator check the identifier it was asked for.
        if (c.answer) {
            EXPECT_EQ(activator.requests, (std::vector<std::string> {"com.kelvravpn.app.XrayTunnel"}));
        }
    }
    // Only the error-reply case logs, and its line carries the reply's message, not its code.
    EXPECT_EQ(printed, (std::vector<std::string> {"Could not request the system extension: try later"}));
    // One initialisation for all the connects.
    EXPECT_EQ(std::count(host.timeline.begin(), host.timeline.end(), "initializeVless"), 1);
}

// One SystemExtension starts an activation that stays open. The tunnel's connect then meets that
// pending request and must fail as not approved, without sending startVless.
TEST_F(TunnelFacade, AnOpenActivationRequestMeansNotApproved)
{
    activator.answer.reset(); // the first request is never answered
    SystemExtension other(&messenger);
    auto first = other.activate();
    // Draining lets the first request reach the activator before the tunnel asks.
    kelvra::testing::drainLoop();
    EXPECT_THROW(await(tunnel.connect(frankfurt())), SystemExtensionNotApproved);
    EXPECT_EQ(methods(), (std::vector<std::string> {"initializeVless"}));
    // The open request is answered at last; only its own caller hears it.
    ASSERT_EQ(activator.unanswered.size(), 1U);
    // Answering the stored callback completes only the first caller's task, which resolves to the
    // text completed.
    activator.unanswered[0](ActivationAnswer {ActivationAnswer::Kind::completed, 0, ""});
    EXPECT_EQ(await(std::move(first)), "completed");
}

// isUpNow is started before requestPermission, yet the timeline shows one listen and one
// initializeVless, so both callers waited on the same initialisation.
TEST_F(TunnelFacade, ConcurrentCallersShareOneInitialisation)
{
    host.answers["requestPermission"] = [](const Value &) { return Reply::success(true); };
    std::optional<bool> upNow;
    auto asking = storeUpNow(&tunnel, &upNow);
    EXPECT_TRUE(await(tunnel.requestPermission()));
    // With no status event pushed, two seconds on the manual clock end isUpNow's wait, and it
    // answers false.
    clock.advance(2s);
    await(std::move(asking));
    EXPECT_EQ(upNow, false);
    EXPECT_EQ(host.timeline, (std::vector<std::string> {"listen", "initializeVless", "requestPermission"}));
}

// For both profiles, the start carries the remark (the region when present, otherwise the id) and
// proxyOnly false. Its config equals the hoisted and normalised text, with the api rule first.
TEST_F(TunnelFacade, StartCarriesThePatchedConfigurationAndTheRemark)
{
    activator.answer = ActivationAnswer {ActivationAnswer::Kind::completed, 0, ""};
    TransportProfile withoutRegion = frankfurt();
    // With no region, the remark falls back to the profile id de-fra-1.
    withoutRegion.region.reset();
    for (const auto &[profile, remark] :
        {std::pair {frankfurt(), "DE/Frankfurt"}, std::pair {withoutRegion, "de-fra-1"}}) {
        SCOPED_TRACE(remark);
        await(tunnel.connect(profile));
        ASSERT_EQ(host.calls.back().method, "startVless");
        const auto arguments = contract::parseStartArguments(host.calls.back().arguments);
        ASSERT_TRUE(arguments);
        EXPECT_EQ(arguments->remark, remark);
        EXPECT_FALSE(arguments->proxyOnly);
        EXPECT_EQ(
            arguments->config, morvane_vless::normalizeXrayConfigText(hoistApiRoutingRule(profile.config).dump()));
        EXPECT_EQ(Json::parse(arguments->config)["routing"]["rules"][0]["outboundTag"], "api");
    }
    // The first recorded call is the initialisation made by the first connect. Its provider
    // identifier is com.kelvravpn.app, and its group identifier is the one passed to the tunnel.
    const auto init = contract::parseInitializeArguments(host.calls.front().arguments);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->providerBundleIdentifier, "com.kelvravpn.app");
    EXPECT_EQ(init->groupIdentifier, "QW7RK2MDXN.group.com.kelvravpn.app");
}

// An empty JSON object as config makes connect throw MissingTunnelConfig naming the profile id,
// before the host or the activator hears anything.
TEST_F(TunnelFacade, ProfileWithoutConfigurationSendsNothing)
{
    TransportProfile empty = frankfurt();
    empty.config = Json::object();
    try {
        await(tunnel.connect(empty));
        FAIL() << "no error";
    } catch (const MissingTunnelConfig &error) {
        EXPECT_STREQ(error.what(), "no Xray config for de-fra-1: the server issued a profile without one");
    }
    // Draining first lets any late asynchronous call show up. The empty timeline and request list
    // then show neither the host nor the activator was contacted.
    kelvra::testing::drainLoop();
    EXPECT_TRUE(host.timeline.empty());
    EXPECT_TRUE(activator.requests.empty());
}

// The first initializeVless fails, requestPermission throws PlatformError, and initialised stays
// false. The next call initialises again and succeeds, so a failed initialisation is not kept.
TEST_F(TunnelFacade, HostErrorsPassOnAndAFailedInitialisationIsRetried)
{
    activator.answer = ActivationAnswer {ActivationAnswer::Kind::completed, 0, ""};
    int initialisations = 0;
    host.answers["initializeVless"] = [&initialisations](const Value &) {
        return ++initialisations == 1 ? Reply::error("INIT", "not yet") : Reply::success();
    };
    host.answers["requestPermission"] = [](const Value &) { return Reply::success(true); };
    // The reply built by vpnErrorReply reaches the caller with code VPN_ERROR and its message
    // prefixed by Failed to start VPN, as checked below.
    host.answers["startVless"] = [](const Value &) { return contract::vpnErrorReply("refused"); };

    EXPECT_THROW(await(tunnel.requestPermission()), morvane_vless::PlatformError);
    EXPECT_FALSE(tunnel.initialised());
    EXPECT_TRUE(await(tunnel.requestPermission()));
    EXPECT_TRUE(tunnel.initialised());
    try {
        await(tunnel.connect(frankfurt()));
        FAIL() << "no error";
    } catch (const morvane_vless::PlatformError &error) {
        EXPECT_EQ(error.code(), "VPN_ERROR");
        EXPECT_EQ(error.message(), "Failed to start VPN: refused");
    }
    // The first permission call stopped at its failed initialisation, so it sent no
    // requestPermission. The connect sent only startVless, reusing the earlier initialisation.
    EXPECT_EQ(methods(),
        (std::vector<std::string> {"initializeVless", "initializeVless", "requestPermission", "startVless"}));
}

// A host reply from tunnelServiceUnreachableReply becomes TunnelServiceUnavailable. The denied
// flag picks accessDenied over notRunning.
TEST_F(TunnelFacade, AnUnreachableTunnelServiceIsNamedNotTakenForARefusal)
{
    using Reason = TunnelServiceUnavailable::Reason;
    host.answers["initializeVless"] = [](const Value &) { return Reply::success(); };
    for (const auto &[denied, reason] :
        {std::pair {false, Reason::notRunning}, std::pair {true, Reason::accessDenied}}) {
        host.answers["requestPermission"] = [denied = denied](const Value &) {
            return contract::tunnelServiceUnreachableReply(denied, "cannot reach the tunnel service");
        };
        try {
            await(tunnel.requestPermission());
            FAIL() << "no error";
        } catch (const TunnelServiceUnavailable &unavailable) {
            EXPECT_EQ(unavailable.reason(), reason);
        }
    }
    // Any other host error passes on as it came.
    host.answers["requestPermission"] = [](const Value &) { return Reply::error("OTHER", "no"); };
    EXPECT_THROW(await(tunnel.requestPermission()), morvane_vless::PlatformError);
}

// Each case builds its own messenger, host, platform and tunnel, so the up flag does not carry
// over between cases. Only the manual clock is shared.
TEST_F(TunnelFacade, StatusEventsMoveTheUpFlagAndGiveSamples)
{
    using Word = contract::StateWord;
    struct Case {
        const char *name;
        std::vector<Word> events;
        std::vector<bool> changes;
        std::vector<TunnelConnectionState> states;
    };
    using S = TunnelConnectionState;
    const std::vector<Case> cases {
        {"connected", {Word::connected}, {true}, {S::connected}},
        {"connecting after connected leaves it up", {Word::connected, Word::connecting}, {true},
            {S::connected, S::connecting}},
        {"unknown takes it down", {Word::connected, Word::unknown}, {true, false}, {S::connected, S::unknown}},
        {"disconnecting takes it down", {Word::connected, Word::disconnecting}, {true, false},
            {S::connected, S::disconnecting}},
        {"unchanged state publishes nothing", {Word::disconnected, Word::disconnected}, {},
            {S::disconnected, S::disconnected}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Messenger ownMessenger;
        FakeHost ownHost {ownMessenger};
        morvane_vless::MethodChannelVlessPlatform ownPlatform {ownMessenger};
        XrayTunnel own {"group", {nullptr, &ownPlatform, &clock, &clock}};
        std::vector<bool> changes;
        std::vector<TunnelTraffic> samples;
        std::vector<TunnelConnectionState> states;
        auto a = own.upChanges().listen([&](bool up) { changes.push_back(up); });
        auto b = own.traffic().listen([&](const TunnelTraffic &sample) { samples.push_back(sample); });
        ownHost.answers["requestPermission"] = [](const Value &) { return Reply::success(true); };
        await(own.requestPermission());
        // requestPermission initialises the tunnel, and draining lets that settle. samples is
        // cleared below so only samples from the pushed events are counted.
        kelvra::testing::drainLoop();
        // States are listened to only after initialisation, so only the pushed events' states are
        // recorded.
        auto c2 = own.connectionStates().listen([&](TunnelConnectionState state) { states.push_back(state); });
        samples.clear();
        std::int64_t total = 0;
        // Each event comes one second later, with download up by 1000 and upload half of it. After
        // two events, download is 2000 and upload 1000.
        for (auto word : c.events) {
            clock.advance(1s);
            total += 1000;
            ownHost.pushEvent(statusEvent(word, total, total / 2));
        }
        kelvra::testing::drainLoop();
        // Connected raises the flag, connecting leaves it alone, and unknown or disconnecting
        // lower it. A repeat of the same flag emits no change, while every event still gives one
        // state and one sample.
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(states, c.states);
        ASSERT_EQ(samples.size(), c.events.size());
        // The last sample holds the running download and upload totals and the clock's wall time
        // after the last advance.
        EXPECT_EQ(samples.back(), (TunnelTraffic {total, total / 2, clock.wallMillis()}));
    }
}

// The initialise handler pushes a connected event before replying, so isUpNow sees the tunnel up.
// A failed stopVless throws and leaves up() true. Once the handler is removed the stop succeeds
// and the flag drops, giving exactly one true and one false.
TEST_F(TunnelFacade, DisconnectMarksDownOnlyWhenTheStopWorked)
{
    std::vector<bool> changes;
    auto listening = tunnel.upChanges().listen([&](bool up) { changes.push_back(up); });
    host.answers["initializeVless"] = [this](const Value &) {
        host.pushEvent(statusEvent(contract::StateWord::connected));
        return Reply::success();
    };
    EXPECT_TRUE(await(tunnel.isUpNow()));

    host.answers["stopVless"] = [](const Value &) { return Reply::error("VPN_ERROR", "stuck"); };
    EXPECT_THROW(await(tunnel.disconnect()), morvane_vless::PlatformError);
    EXPECT_TRUE(tunnel.up());
    // Erasing the answer lets the fake host reply to stopVless in its own default way.
    host.answers.erase("stopVless");
    await(tunnel.disconnect());
    EXPECT_FALSE(tunnel.up());
    EXPECT_EQ(changes, (std::vector<bool> {true, false}));
}

// Each case asks a fresh tunnel isUpNow and checks it at 1999 ms and then at 2000 ms.
// waitsForTheLimit marks the cases whose answer arrives only at the second mark.
TEST_F(TunnelFacade, IsUpNow)
{
    struct Case {
        const char *name;
        std::optional<contract::StateWord> hostReports; // right after "initializeVless", after the greeting
        bool initialisationFails;
        bool alreadyUp;
        bool expected;
        bool waitsForTheLimit;
    };
    using contract::StateWord;
    const std::vector<Case> cases {
        {"a running tunnel shows up within the wait", StateWord::connected, false, false, true, false},
        {"a stopped tunnel the host reports answers false at once", StateWord::disconnected, false, false, false,
            false},
        {"a tunnel still connecting is waited for", StateWord::connecting, false, false, false, true},
        {"a host that says nothing after its greeting: false after two seconds", std::nullopt, false, false, false,
            true},
        {"already up answers at once", std::nullopt, false, true, true, false},
        {"a failed initialisation answers the flag at once", std::nullopt, true, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Messenger ownMessenger;
        FakeHost ownHost {ownMessenger};
        morvane_vless::MethodChannelVlessPlatform ownPlatform {ownMessenger};
        XrayTunnel own {"group", {nullptr, &ownPlatform, &clock, &clock}};
        // Bringing the tunnel up first goes through requestPermission and a connected event. This
        // happens before the initialise handler below is installed, so isUpNow then answers from
        // the flag.
        if (c.alreadyUp) {
            await(own.requestPermission());
            ownHost.pushEvent(statusEvent(contract::StateWord::connected));
            kelvra::testing::drainLoop();
            ASSERT_TRUE(own.up());
        }
        ownHost.answers["initializeVless"] = [&](const Value &) {
            if (c.initialisationFails) {
                return Reply::error("INIT", "no");
            }
            if (c.hostReports) {
                ownHost.pushEvent(statusEvent(*c.hostReports));
            }
            return Reply::success();
        };
        std::optional<bool> answer;
        auto asking = storeUpNow(&own, &answer);
        kelvra::testing::drainLoop();
        // 1999 ms is one millisecond short of the two-second limit, so only the cases that do not
        // wait have answered by now. The last millisecond releases the rest.
        clock.advance(1999ms);
        EXPECT_EQ(answer.has_value(), !c.waitsForTheLimit);
        clock.advance(1ms);
        await(std::move(asking));
        // A connecting report ends false at the limit, just as silence does. A failed
        // initialisation answers the current flag at once, which is false here.
        EXPECT_EQ(answer, c.expected);
    }
}
