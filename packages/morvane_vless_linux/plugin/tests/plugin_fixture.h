/*
 * Gives the plug-in tests a fixture that builds the bridge on a real messenger. A manual clock
 * serves as both its clock and its timer source, and a manager factory creates a fresh
 * FakeTunnelManager on each initialize and records the provider and group it was given. Tests
 * drive the bridge through call(), which invokes a method and runs the Qt loop until the reply
 * comes, and through listen(), which decodes every status event into events. The fake manager
 * answers from fields the test sets and records each operation. A provider message is answered at
 * once from autoAnswers or waits on its latch, which the destructor resolves before it releases
 * the plug-in.
 */
#pragma once

// The bridge plug-in on a real messenger with a hand-moved clock, a scripted tunnel manager and
// recording runners and diagnostics. Events and debug lines are collected for the tests.

#include "in_process_runners.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "morvane_vless_plugin.h"
#include "plugin_debug_log.h"

#include <QCoreApplication>
#include <deque>
#include <gtest/gtest.h>
#include <map>

namespace bridge_testing {

using namespace morvane_vless_linux;
namespace contract = morvane_vless::contract;
using kelvra::channels::List;
using kelvra::channels::Map;
using kelvra::channels::Messenger;
using kelvra::channels::Reply;
using kelvra::channels::Value;

// A single QCoreApplication is created on first use. argc and argv are static because Qt requires
// them to stay valid for the application's whole lifetime.
inline QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "morvane_vless_linux_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Copies the characters as bytes with no terminator, so bytes("") is empty.
inline Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A tunnel manager whose status, failures and provider answers the test sets.
class FakeTunnelManager final : public TunnelManager {
public:
    using Answer = std::optional<Bytes>;
    // A message's latch is resolved or failed at once by an auto answer, or later by a test or the
    // fixture's destructor.
    struct Message {
        std::string text;
        std::shared_ptr<kelvra::async::detail::Latch<Answer>> latch;
    };

    std::optional<VpnStatus> currentStatus;
    std::optional<kelvra::Clock::WallTime> date;
    std::optional<kelvra::netext::SessionEnd> ended;
    StatusCallback callback;
    std::vector<std::string> operations; // "stop", "wait", "save", "start", "test"
    std::optional<std::string> saveFailure;
    std::optional<std::string> startFailure;
    // Returned by storedConfigurationMatches whatever configuration, bypass list or mode is
    // passed.
    bool matches = false;
    bool stopTakesEffect = true; // a stop brings the status to disconnected before the wait ends
    // The result of testSaveAndLoadProfile when the service is not scripted as unreachable.
    bool permission = true;
    std::optional<std::string> sharedLog;
    std::optional<std::pair<std::string, bool>> serviceUnreachable; // text, denied
    std::map<std::string, std::function<Answer()>> autoAnswers; // answered at once
    std::vector<Message> messages; // every message sent; those without an auto answer wait here

    std::optional<VpnStatus> status() const override { return currentStatus; }
    std::optional<kelvra::Clock::WallTime> connectedDate() const override { return date; }
    std::optional<kelvra::netext::SessionEnd> sessionEnd() const override { return ended; }
    void setStatusCallback(StatusCallback c) override { callback = std::move(c); }
    QCoro::Task<> settled() override { co_return; }
    bool storedConfigurationMatches(const Bytes &, const std::vector<std::string> &, bool) const override
    {
        return matches;
    }
    // Without stopTakesEffect the status stays as it was, so the plug-in still sees the old tunnel
    // after its wait.
    void stop() override
    {
        operations.push_back("stop");
        if (stopTakesEffect) {
            currentStatus = VpnStatus::disconnected;
        }
    }
    // Returns at once without moving the clock, so the wait's timeout never elapses here.
    QCoro::Task<> waitUntilInactive(std::chrono::milliseconds) override
    {
        operations.push_back("wait");
        co_return;
    }
    // The operation is recorded before the failure is thrown, so a refused save still appears as
    // "save".
    QCoro::Task<> saveToPreferences() override
    {
        operations.push_back("save");
        if (saveFailure) {
            throw TunnelError(*saveFailure);
        }
        co_return;
    }
    QCoro::Task<> start() override
    {
        operations.push_back("start");
        if (startFailure) {
            throw TunnelError(*startFailure);
        }
        co_return;
    }
    // An unreachable service throws with its text and denied flag before permission is consulted.
    QCoro::Task<bool> testSaveAndLoadProfile() override
    {
        operations.push_back("test");
        if (serviceUnreachable) {
            throw TunnelServiceUnreachable(serviceUnreachable->first, serviceUnreachable->second);
        }
        co_return permission;
    }
    // Every message is recorded. A matching auto answer resolves the latch before the wait, and an
    // exception it throws is stored as the latch's failure, while other messages stay pending
    // until someone resolves them.
    QCoro::Task<std::optional<Bytes>> sendProviderMessage(Bytes message) override
    {
        std::string text(message.begin(), message.end());
        auto latch = kelvra::async::detail::Latch<Answer>::create();
        messages.push_back({text, latch});
        if (auto found = autoAnswers.find(text); found != autoAnswers.end()) {
            try {
                latch->resolve(found->second());
            } catch (...) {
                latch->fail(std::current_exception());
            }
        }
        co_return co_await latch->wait();
    }
    std::optional<std::string> readSharedDebugLog() const override { return sharedLog; }

    // The messages with this text that still wait for their answer.
    std::vector<Message *> waiting(const std::string &text)
    {
        std::vector<Message *> found;
        for (auto &message : messages) {
            if (message.text == text && !message.latch->done()) {
                found.push_back(&message);
            }
        }
        return found;
    }
    // Mimics the service announcing a status change: the status is stored first, so the callback's
    // handler reads the new value.
    void report(VpnStatus status)
    {
        currentStatus = status;
        if (callback) {
            callback(status);
        }
    }
};

// Proxy-only, sharing and delay runners that record what they were asked.
class FakeRunners final : public InProcessRunners {
public:
    // proxyOnly is set by startProxyOnly and cleared by stopProxyOnly, and proxyOnlyRunning
    // reports it.
    bool proxyOnly = false;
    std::optional<kelvra::Clock::WallTime> proxyDate;
    std::pair<std::int64_t, std::int64_t> totals {0, 0};
    // Records the proxy-only start and stop, stopSharing and forceCleanup; startSharing is not
    // recorded.
    std::vector<std::string> calls;

    std::optional<std::string> startProxyOnly(const std::string &) override
    {
        calls.push_back("startProxyOnly");
        proxyOnly = true;
        return std::nullopt;
    }
    void stopProxyOnly() override
    {
        calls.push_back("stopProxyOnly");
        proxyOnly = false;
    }
    bool proxyOnlyRunning() const override { return proxyOnly; }
    std::optional<kelvra::Clock::WallTime> proxyOnlyConnectedDate() const override { return proxyDate; }
    std::pair<std::int64_t, std::int64_t> queryTrafficStats() override { return totals; }
    // The fixed delays of 42 and 7 let a test tell a runner's measurement from the -1 fallback.
    QCoro::Task<std::int64_t> measureConnectedDelay(std::string) override { co_return 42; }
    std::optional<std::string> startSharing(const std::string &) override { return std::nullopt; }
    void stopSharing() override { calls.push_back("stopSharing"); }
    QCoro::Task<std::int64_t> measureServerDelay(std::string, std::string) override { co_return 7; }
    void forceCleanup() override { calls.push_back("forceCleanup"); }
};

class RecordingDiagnostics final : public NetworkDiagnostics {
public:
    std::vector<std::string> calls;
    // Each call is recorded with its kind as a prefix, and cancellations are only counted.
    void logSnapshot(const std::string &reason) override { calls.push_back("snapshot:" + reason); }
    void logProbe(const std::string &reason) override { calls.push_back("probe:" + reason); }
    void cancelProbes() override { ++cancels; }
    int cancels = 0;
};

class PluginFixture : public ::testing::Test {
protected:
    PluginFixture()
    {
        // The Qt application must exist before the messenger's loop is used. The sink keeps only
        // this plug-in's log category.
        application();
        kelvra::log::setSink([this](const kelvra::log::Record &record) {
            if (record.category == "MorvaneVlessPlugin") {
                lines.push_back(record.message);
            }
        });
    }
    ~PluginFixture() override
    {
        // Unanswered messages would keep their tasks, and the plug-in, alive.
        for (auto &made : allManagers) {
            for (auto &message : made->messages) {
                message.latch->resolve(std::nullopt);
            }
        }
        // The first drain lets the resolved tasks finish, and the second lets the plug-in's
        // teardown run. The sink is cleared last because it captures this fixture.
        kelvra::testing::drainLoop();
        plugin.reset();
        kelvra::testing::drainLoop();
        kelvra::log::setSink({});
    }

    // Every test starts with runners that refuse; makePlugin replaces them with fakes.
    void SetUp() override { makePlugin(std::make_shared<UnavailableRunners>()); }

    // The clock is both the plug-in's time source and its timers, so advance() drives its timer.
    void makePlugin(std::shared_ptr<InProcessRunners> withRunners)
    {
        runners = std::move(withRunners);
        kelvra::channels::PluginRegistrar registrar("MorvaneVlessPlugin", messenger);
        PluginDependencies dependencies;
        dependencies.clock = &clock;
        dependencies.timers = &clock;
        // Each call replaces manager and records the pair. The debug query is pre-answered with
        // nothing so a snapshot never waits.
        dependencies.makeManager = [this](const std::string &provider, const std::string &group) {
            made.emplace_back(provider, group);
            manager = std::make_shared<FakeTunnelManager>();
            manager->autoAnswers["xray_debug"] = [] { return FakeTunnelManager::Answer(); };
            allManagers.push_back(manager);
            return manager;
        };
        dependencies.runners = runners;
        dependencies.diagnostics = diagnostics;
        // The explicit length of 17 keeps the embedded NUL and "tail", which a plain literal would
        // cut off.
        dependencies.coreVersion = [] { return std::string("V2Ray 4.34.0\0tail", 17); };
        dependencies.debugStore = &store;
        plugin = MorvaneVlessPlugin::registerWith(registrar, dependencies);
    }

    // If the loop stops without a reply, the call counts as unhandled. The final drain lets the
    // events the call caused arrive before the caller checks them.
    Reply call(const std::string &method, Value arguments = {})
    {
        std::optional<Reply> reply;
        messenger.invokeMethod(std::string(contract::methodChannelName), method, std::move(arguments),
            [&reply](Reply answer) { reply = std::move(answer); });
        if (!kelvra::testing::runLoopUntil([&] { return reply.has_value(); })) {
            return Reply::noHandler();
        }
        kelvra::testing::drainLoop();
        return *reply;
    }

    void listen()
    {
        // A failed ASSERT inside the handler only leaves the handler, but it still fails the test.
        messenger.listen(std::string(contract::statusChannelName), {}, [this](const kelvra::channels::Event &event) {
            auto decoded = contract::decodeStatusEvent(event.value);
            ASSERT_TRUE(decoded.has_value()) << "malformed event";
            events.push_back(*decoded);
        });
        // Lets the subscription's greeting arrive before returning.
        kelvra::testing::drainLoop();
    }

    void initialize()
    {
        // This provider and group are the first pair the creation test expects in made.
        ASSERT_EQ(call("initializeVless",
                      Map {{"providerBundleIdentifier", "com.kelvravpn.app"}, {"groupIdentifier", "group.test"}}),
            Reply::success());
    }

    // Moves the clock and lets the events it caused arrive.
    void advance(std::chrono::milliseconds by)
    {
        clock.advance(by);
        kelvra::testing::drainLoop();
    }

    std::vector<contract::StateWord> states() const
    {
        std::vector<contract::StateWord> words;
        for (const auto &event : events) {
            words.push_back(event.state);
        }
        return words;
    }

    std::size_t countLines(std::string_view prefix) const
    {
        std::size_t count = 0;
        for (const auto &line : lines) {
            // rfind with position 0 is true only when the line starts with the prefix.
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    kelvra::testing::ManualClock clock;
    Messenger messenger;
    // The store takes the clock, which is declared before it and so is constructed first.
    PluginDebugStore store {clock};
    std::shared_ptr<InProcessRunners> runners;
    std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();
    std::shared_ptr<FakeTunnelManager> manager;
    std::vector<std::shared_ptr<FakeTunnelManager>> allManagers;
    // Each manager creation's provider name and group, in order.
    std::vector<std::pair<std::string, std::string>> made;
    std::shared_ptr<MorvaneVlessPlugin> plugin;
    std::vector<contract::StatusEvent> events;
    std::vector<std::string> lines;
};

} // namespace bridge_testing
