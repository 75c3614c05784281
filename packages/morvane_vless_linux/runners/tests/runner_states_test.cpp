/*
 * Checks how XrayRunners moves between proxy-only, sharing and probe modes, using fake cores and
 * fake desktop proxy settings that write what happens to them, in order, into one shared Journal.
 * The fixture numbers each core as it is made, so the first core made is "core1". Its guardProxies
 * writes "fronts open" and returns a keepAlive whose deleter writes "fronts closed", so each test
 * can compare the exact order of start, stop, proxy and front events against a list. events()
 * waits for the runners' background work before taking the journal, so proxy writes still in
 * flight are counted. ExitHandlers lets a test report an engine's end from any thread.
 */
#include "kelvra/system/log.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"
#include "xray_runners.h"

#include <QCoreApplication>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morvane_vless_linux {
namespace {

// One QCoreApplication is built on the first call and kept for the whole process. argc and argv
// are static because Qt needs them to stay valid for the application's lifetime. The main-loop
// helpers below need this application to exist.
QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "runner_states_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// What happened, in order, to the fake cores and the fake proxy settings.
struct Journal {
    // Fake cores and the runners' background work may add events from other threads, so both add
    // and take lock this mutex.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        // std::exchange hands back what was recorded and leaves the vector empty, so each take
        // sees only what happened since the one before.
        return std::exchange(events, {});
    }
};

// Every FakeCore holds this by reference and reads it at call time, so a change between calls also
// affects cores already made. The default delay 42 is the value the connected-delay checks expect.
struct CoreScript {
    bool startSucceeds = true;
    std::optional<std::string> startError;
    std::string stats;
    std::int64_t delay = 42;
    std::optional<std::string> delayError;
    std::optional<std::string> guardError;
};

// The exit handlers the cores were given, by core number: a test plays an engine's end with them.
struct ExitHandlers {
    std::mutex mutex;
    std::map<int, std::function<void(const kelvra::xraycore::XRayError &)>> byCore;
    // The handler is copied under the lock and called outside it, so a handler that sets another
    // handler cannot deadlock. operator[] inserts an empty function for a number never registered,
    // and the if below then skips it.
    void engineEnds(int core, const std::string &why)
    {
        std::function<void(const kelvra::xraycore::XRayError &)> handler;
        {
            std::lock_guard lock(mutex);
            handler = byCore[core];
        }
        if (handler) {
            handler(kelvra::xraycore::XRayError {why});
        }
    }
};

class FakeCore final : public ProxyCore {
public:
    // With exits null, setExitHandler drops the handler, so no test can end that core's engine.
    FakeCore(int number, Journal &journal, const CoreScript &script, ExitHandlers *exits = nullptr)
        : number_(number)
        , journal_(journal)
        , script_(script)
        , exits_(exits)
    {
    }
    void setExitHandler(std::function<void(const kelvra::xraycore::XRayError &)> handler) override
    {
        if (exits_) {
            std::lock_guard lock(exits_->mutex);
            exits_->byCore[number_] = std::move(handler);
        }
    }
    // Logs a line through the given logger so tests can check which label each core's log gets.
    // The journal entry gains " with statistics" when the configuration is a JSON object with an
    // "api" key, which shows whether the runners added the statistics API. parse with exceptions
    // off returns a discarded value instead of throwing, so "not json" still gives a plain entry.
    // startError is written whether or not the start succeeds, and the result comes from
    // startSucceeds alone.
    bool start(std::string_view configuration, std::shared_ptr<kelvra::xraycore::XRayLogger> logger,
        std::optional<kelvra::xraycore::XRayError> *error) override
    {
        logger->logInput("core" + std::to_string(number_) + " says hello");
        const auto parsed = nlohmann::json::parse(configuration, nullptr, false);
        journal_.add("core" + std::to_string(number_) + " start"
            + (parsed.is_object() && parsed.contains("api") ? " with statistics" : ""));
        if (script_.startError) {
            *error = kelvra::xraycore::XRayError {*script_.startError};
        }
        return script_.startSucceeds;
    }
    void stop() override { journal_.add("core" + std::to_string(number_) + " stop"); }
    // The delay is written on every call; the error is set only when the script has one.
    void measureDelay(std::string_view, std::int64_t *delay, std::optional<kelvra::xraycore::XRayError> *error) override
    {
        *delay = script_.delay;
        if (script_.delayError) {
            *error = kelvra::xraycore::XRayError {*script_.delayError};
        }
    }
    // Returns the scripted statistics text whatever the query, so tests set the counters by
    // changing script.stats.
    std::string queryStats(std::string_view) override { return script_.stats; }

private:
    int number_;
    Journal &journal_;
    const CoreScript &script_;
    ExitHandlers *exits_;
};

// Stands in for the desktop settings. A non-empty heldElsewhere makes claimSystemProxy return that
// text, which refuses the claim. setSystemProxy records how many listening sockets were handed
// over, e.g. "proxy set holding 1" for one front socket.
class FakeProxySettings final : public SystemProxySettings {
public:
    explicit FakeProxySettings(Journal &journal)
        : journal_(journal)
    {
    }
    std::optional<std::string> claimSystemProxy() override { return heldElsewhere; }
    void setSystemProxy(const std::string &, const std::vector<int> &listeners) override
    {
        journal_.add(listeners.empty() ? "proxy set" : "proxy set holding " + std::to_string(listeners.size()));
    }
    void clearSystemProxy() override { journal_.add("proxy clear"); }
    void releaseSystemProxy() override { journal_.add("proxy released"); }

    std::optional<std::string> heldElsewhere;

private:
    Journal &journal_;
};

using Events = std::vector<std::string>;

// A configuration with a single freedom outbound. No fake core carries traffic, so a probe's
// request to probeUrl gets no answer.
constexpr const char *validConfig = R"({"outbounds": [{"protocol": "freedom"}]})";
constexpr const char *probeUrl = "http://127.0.0.1:9/generate_204";

class RunnerStates : public ::testing::Test {
protected:
    RunnerStates()
    {
        application();
        XrayRunners::Options options;
        // Pre-increment makes the first core "core1". The lambda reads script and exits by
        // reference, so later changes to them reach new cores.
        options.makeCore = [this] { return std::make_unique<FakeCore>(++cores, journal, script, &exits); };
        proxySettings = std::make_shared<FakeProxySettings>(journal);
        options.systemProxy = proxySettings;
        options.clock = &clock;
        // No settle wait and a fixed probe port keep probes immediate and stop them from searching
        // for a real port.
        options.probeSettle = std::chrono::milliseconds(0);
        options.findProbePort = [] { return std::optional<int>(1); };
        options.guardProxies = [this](const std::string &config) {
            GuardedProxies guarded;
            if (script.guardError) {
                guarded.error = script.guardError;
                return guarded;
            }
            journal.add("fronts open");
            guarded.engineConfig = config;
            // A shared_ptr built from nullptr with a custom deleter still calls the deleter when
            // its last copy goes, which is how the runners' release of the fronts shows up as
            // "fronts closed".
            guarded.keepAlive = std::shared_ptr<void>(nullptr, [this](void *) { journal.add("fronts closed"); });
            return guarded;
        };
        runners = std::make_unique<XrayRunners>(std::move(options));
    }

    // The journal once the proxy settings in flight are written.
    Events events()
    {
        // Waits first, so events still on their way from background threads are in the journal
        // before it is taken.
        runners->waitForBackgroundWork();
        return journal.take();
    }

    // Runs the main loop until the proxy-only mode has ended, or the limit passed.
    bool proxyOnlyEndsWithin(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Each round handles queued main-loop events for up to 50 ms. The exit handler's work
        // reaches the runners through this loop.
        while (runners->proxyOnlyRunning() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return !runners->proxyOnlyRunning();
    }

    // journal, exits and script are declared before runners, so runners is destroyed first, while
    // the fake cores still have a live journal and script to refer to.
    Journal journal;
    ExitHandlers exits;
    std::shared_ptr<FakeProxySettings> proxySettings;
    CoreScript script;
    int cores = 0;
    kelvra::testing::ManualClock clock;
    std::unique_ptr<XrayRunners> runners;
};

// While sharing runs, proxy-only is refused with the user-facing text and the probe returns -1
// without starting a core. After sharing stops, proxy-only can start.
TEST_F(RunnerStates, SharingBlocksProxyOnlyAndProbes)
{
    ASSERT_FALSE(runners->startSharing("{}"));
    // Drops core1's start entry from sharing, so the next check covers only the refused calls.
    events();
    EXPECT_EQ(runners->startProxyOnly(validConfig),
        std::optional<std::string>("This computer is sharing its connection. Stop sharing before connecting."));
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay(validConfig, probeUrl)), -1);
    EXPECT_EQ(events(), Events {}) << "nothing started, nothing cleared";
    EXPECT_FALSE(runners->proxyOnlyRunning());

    runners->stopSharing();
    EXPECT_EQ(events(), Events {"core1 stop"});
    EXPECT_FALSE(runners->startProxyOnly(validConfig));
}

// The stop clears the desktop proxy before it stops the core and closes the fronts. A start with
// an unreadable configuration first tears down the running mode, then fails, and releases its
// claim on the desktop settings.
TEST_F(RunnerStates, ARestartClearsTheProxyAndStopsTheCoreBeforeReadingTheNewConfiguration)
{
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    runners->stopProxyOnly();
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    EXPECT_EQ(events(),
        (Events {"fronts open", "core1 start with statistics", "proxy set", "proxy clear", "core1 stop",
            "fronts closed", "fronts open", "core2 start with statistics", "proxy set"}));
    EXPECT_EQ(runners->startProxyOnly("not json"),
        std::optional<std::string>("Invalid XRay config JSON: not readable as JSON"));
    EXPECT_EQ(events(), (Events {"proxy clear", "core2 stop", "fronts closed", "proxy released"}))
        << "a start that failed keeps no claim on the desktop's settings";
    EXPECT_FALSE(runners->proxyOnlyRunning());
}

// Sharing and the probe each get a fresh core (2 and 3) without the statistics API and stop it
// themselves. proxy-only's core1 keeps running, and its scripted delay of 42 answers
// measureConnectedDelay.
TEST_F(RunnerStates, ProbesAndSharingDoNotEndTheProxyOnlyCore)
{
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    EXPECT_EQ(events(), (Events {"fronts open", "core1 start with statistics", "proxy set"}));
    ASSERT_FALSE(runners->startSharing("{}"));
    runners->stopSharing();
    // The probe's request goes nowhere (no engine behind the fake): it fails, and stops its own core.
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay(validConfig, probeUrl)), -1);
    EXPECT_EQ(events(), (Events {"core2 start", "core2 stop", "core3 start", "core3 stop"}));
    EXPECT_TRUE(runners->proxyOnlyRunning());
    EXPECT_EQ(kelvra::testing::runTask(runners->measureConnectedDelay(probeUrl)), 42);
}

TEST_F(RunnerStates, FailuresGiveTheCoreErrorOrTheirOwnText)
{
    struct Case {
        const char *name;
        bool sharing;
        std::optional<std::string> coreError;
        std::string expected;
    };
    const Case cases[] = {
        {"proxy-only, core silent", false, std::nullopt, "Failed to start XRay proxy-only mode"},
        {"proxy-only, core error", false, "engine: address in use", "engine: address in use"},
        {"sharing, core silent", true, std::nullopt, "Failed to start XRay in sharing mode"},
        {"sharing, adapter refusal", true, "v2ray 4.34 / streamSettings.realitySettings / REALITY is not supported",
            "v2ray 4.34 / streamSettings.realitySettings / REALITY is not supported"},
    };
    // script is not reset between cases, so each case sets both fields. With no core error, the
    // runners' own fallback text is expected.
    for (const auto &c : cases) {
        script.startSucceeds = false;
        script.startError = c.coreError;
        const auto failure = c.sharing ? runners->startSharing(validConfig) : runners->startProxyOnly(validConfig);
        EXPECT_EQ(failure, std::optional<std::string>(c.expected)) << c.name;
        EXPECT_FALSE(runners->proxyOnlyRunning()) << c.name;
        EXPECT_FALSE(runners->sharing()) << c.name;
        const auto happened = events();
        EXPECT_EQ(std::count(happened.begin(), happened.end(), "proxy set"), 0) << c.name;
        // A failed proxy-only start has already claimed the desktop settings, so it shows one
        // "proxy released". Sharing never claims them, so it shows none.
        EXPECT_EQ(std::count(happened.begin(), happened.end(), "proxy released"), c.sharing ? 0 : 1)
            << c.name << ": a proxy-only start that failed keeps no claim on the desktop's settings";
    }
    // startSucceeds is still false, so this probe's core starts and fails, leaving a start entry
    // and no stop. The bad URL and the "[]" configuration are refused before any core is made, so
    // the newest core number belongs to the first probe.
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay(validConfig, probeUrl)), -1);
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay(validConfig, "not a url")), -1);
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay("[]", probeUrl)), -1);
    EXPECT_EQ(events(), Events {"core" + std::to_string(cores) + " start"}) << "only the first probe started a core";
}

// A guard error ends the start before fronts open or a core is made. The only entry is the release
// of the claim taken before the guard ran.
TEST_F(RunnerStates, AProxyThatCannotBeKeptToThisUserIsNeitherStartedNorSet)
{
    script.guardError = "127.0.0.1:10809 is in use";
    EXPECT_EQ(runners->startProxyOnly(validConfig), std::optional<std::string>("127.0.0.1:10809 is in use"));
    EXPECT_EQ(events(), Events {"proxy released"}) << "no core, no desktop proxy settings, no claim on them";
    EXPECT_FALSE(runners->proxyOnlyRunning());

    script.guardError.reset();
    script.startSucceeds = false;
    // startProxyOnly returns its failure text, so a failed start reads as true here.
    EXPECT_TRUE(runners->startProxyOnly(validConfig));
    EXPECT_EQ(events(), (Events {"fronts open", "core1 start with statistics", "proxy released", "fronts closed"}))
        << "a core that does not start closes its fronts";
}

// A claim refused by another host stops the start before the guard and the core, and leaves
// nothing to release.
TEST_F(RunnerStates, AnotherHostsProxySettingsRefuseTheStartBeforeAnythingRuns)
{
    proxySettings->heldElsewhere = "held by the host on another display";
    EXPECT_EQ(runners->startProxyOnly(validConfig), std::optional<std::string>("held by the host on another display"));
    EXPECT_EQ(events(), Events {}) << "no fronts, no core, no desktop proxy settings";
    EXPECT_FALSE(runners->proxyOnlyRunning());
}

// Builds new runners whose guard hands over a real socket as a desktop listener and closes it in
// keepAlive's deleter. That guard writes nothing to the journal, so only the core and the proxy
// entries appear.
TEST_F(RunnerStates, TheDesktopsPortsGoWithTheSettingsAndEachCoreLogsUnderItsOwnLabel)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        std::lock_guard lock(mutex);
        lines.push_back(record.message);
    });
    // Clears the log sink when the test's scope ends, even when an ASSERT returns early, so the
    // captured vector is never written after it is gone.
    const std::shared_ptr<void> unsink(nullptr, [](void *) { kelvra::log::setSink({}); });
    const int front = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    XrayRunners::Options withPorts;
    withPorts.makeCore = [this] { return std::make_unique<FakeCore>(++cores, journal, script); };
    withPorts.systemProxy = proxySettings;
    withPorts.findProbePort = [] { return std::optional<int>(1); };
    withPorts.probeSettle = std::chrono::milliseconds(0);
    withPorts.guardProxies = [front](const std::string &config) {
        GuardedProxies held;
        held.engineConfig = config;
        held.desktopListeners = {front};
        held.keepAlive = std::shared_ptr<void>(nullptr, [front](void *) { ::close(front); });
        return held;
    };
    runners = std::make_unique<XrayRunners>(std::move(withPorts));
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    EXPECT_EQ(events(), (Events {"core1 start with statistics", "proxy set holding 1"}));
    ASSERT_FALSE(runners->startSharing("{}"));
    runners->stopSharing();
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay(validConfig, probeUrl)), -1);
    // forceCleanup and destroying the runners finish every core before the captured lines are
    // read.
    runners->forceCleanup();
    runners.reset();

    std::lock_guard lock(mutex);
    for (const char *expected : {"XRay proxy-only mode: core1 says hello", "XRay sharing mode: core2 says hello",
             "XRay delay probe: core3 says hello"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

TEST_F(RunnerStates, StatisticsComeFromTheLastFinishedQuery)
{
    // Before any mode runs, the counters read zero.
    EXPECT_EQ(runners->queryTrafficStats(), (std::pair<std::int64_t, std::int64_t> {0, 0}));
    script.stats = "outbound>>>proxy>>>traffic>>>uplink>>>100\noutbound>>>proxy>>>traffic>>>downlink>>>250";
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    // The connected date is taken from the injected manual clock, so it equals that clock's wall
    // time exactly.
    EXPECT_EQ(runners->proxyOnlyConnectedDate(), clock.wallNow());
    // queryTrafficStats returns the last finished query's result and starts a new query in the
    // background. The first call after the start therefore still reads {0, 0}, and the call after
    // the wait reads {100, 250}.
    EXPECT_EQ(runners->queryTrafficStats(), (std::pair<std::int64_t, std::int64_t> {0, 0})) << "nothing finished yet";
    runners->waitForBackgroundWork();
    EXPECT_EQ(runners->queryTrafficStats(), (std::pair<std::int64_t, std::int64_t> {100, 250}));
    // The query started by the next call gets an empty answer, which leaves the last totals in
    // place.
    script.stats = "";
    runners->waitForBackgroundWork();
    runners->queryTrafficStats();
    runners->waitForBackgroundWork();
    EXPECT_EQ(runners->queryTrafficStats(), (std::pair<std::int64_t, std::int64_t> {100, 250})) << "empty answer";
    runners->stopProxyOnly();
    // Stopping the mode resets the counters, and with no mode running the connected probe gives
    // -1.
    EXPECT_EQ(runners->queryTrafficStats(), (std::pair<std::int64_t, std::int64_t> {0, 0}));
    EXPECT_EQ(kelvra::testing::runTask(runners->measureConnectedDelay(probeUrl)), -1);
}

// The exit handler is called on a thread of its own, as a core would call it. The runners act on
// it through the main loop, which proxyOnlyEndsWithin runs. The end clears the proxy, stops the
// core, closes the fronts, clears the connected date and logs an error naming the cause.
TEST_F(RunnerStates, AProxyOnlyEngineThatEndsByItselfEndsTheModeAndGivesTheSettingsBack)
{
    std::mutex mutex;
    std::vector<std::string> errors;
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        std::lock_guard lock(mutex);
        if (record.level == kelvra::log::Level::error) {
            errors.push_back(record.message);
        }
    });
    const std::shared_ptr<void> unsink(nullptr, [](void *) { kelvra::log::setSink({}); });
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    events();
    std::thread engine([this] { exits.engineEnds(1, "panic: fake crash"); }); // a thread of the core
    engine.join();
    ASSERT_TRUE(proxyOnlyEndsWithin(std::chrono::seconds(10)));
    EXPECT_EQ(events(), (Events {"proxy clear", "core1 stop", "fronts closed"}));
    EXPECT_EQ(runners->proxyOnlyConnectedDate(), std::nullopt);
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(std::find(errors.begin(), errors.end(), "XRay proxy-only mode ended unexpectedly: panic: fake crash"),
            errors.end());
    }

    // A late report of an engine already stopped or replaced ends nothing.
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    // Core 1 is already gone and core 2 is running, so this report must change nothing. Core 2's
    // report below comes after core 3 replaced it.
    exits.engineEnds(1, "late");
    runners->stopProxyOnly();
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    exits.engineEnds(2, "late");
    // Two rounds of the main loop give any queued handling of the late reports the chance to run
    // before the check.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(runners->proxyOnlyRunning());
    EXPECT_EQ(events(),
        (Events {"fronts open", "core2 start with statistics", "proxy set", "proxy clear", "core2 stop",
            "fronts closed", "fronts open", "core3 start with statistics", "proxy set"}));
}

// forceCleanup clears the proxy, stops proxy-only's core and closes its fronts, then stops the
// sharing core.
TEST_F(RunnerStates, ForceCleanupClearsTheProxyAndStopsEveryCore)
{
    ASSERT_FALSE(runners->startProxyOnly(validConfig));
    ASSERT_FALSE(runners->startSharing("{}"));
    events();
    runners->forceCleanup();
    EXPECT_EQ(events(), (Events {"proxy clear", "core1 stop", "fronts closed", "core2 stop"}));
    EXPECT_FALSE(runners->proxyOnlyRunning());
    EXPECT_EQ(runners->proxyOnlyConnectedDate(), std::nullopt);
}

} // namespace
} // namespace morvane_vless_linux
