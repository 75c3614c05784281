// The provider over its real channel, with stand-ins for the core and the forwarder: the start's
// order and where each failure ends it, the clean-up, the stop, the provider messages and the
// terminal failures.

#include "kelvra/system/unique_fd.h"
#include "kelvra/testing/temp_dir.h"
#include "provider_harness.h"
#include "provider_rig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace morvane_vless_linux {
namespace {

using namespace morvane_vless_linux::testing;
using kelvra::netext::Bytes;
using kelvra::netext::Error;
using kelvra::netext::PropertyMap;
using Events = std::vector<std::string>;

// The provider's task queue, except that the first task after the proxy core started (the
// forwarder's thread) is held back until release(): a thread the system is late to start.
class LateForwarderThreadQueue final : public dispatch::Queue {
public:
    // The log whose "core.start" arms the hold.
    void watch(const EventLog &log)
    {
        std::lock_guard lock(mutex_);
        log_ = &log;
    }
    void async(dispatch::Work work) override
    {
        {
            std::lock_guard lock(mutex_);
            const auto events = log_ != nullptr ? log_->events() : std::vector<std::string> {};
            if (!held_ && !released_ && std::find(events.begin(), events.end(), "core.start") != events.end()) {
                held_ = std::move(work);
                return;
            }
        }
        pool_.async(std::move(work));
    }
    void sync(dispatch::Work work) override { pool_.sync(std::move(work)); }
    std::shared_ptr<dispatch::WorkItem> asyncAfter(dispatch::Duration delay, dispatch::Work work) override
    {
        return pool_.asyncAfter(delay, std::move(work));
    }
    // Runs the held task here; false when none was held.
    bool release()
    {
        dispatch::Work work;
        {
            std::lock_guard lock(mutex_);
            work = std::move(held_);
            held_ = nullptr;
            released_ = true;
        }
        if (!work) {
            return false;
        }
        work();
        return true;
    }

private:
    const EventLog *log_ = nullptr;
    dispatch::Queue &pool_ = dispatch::utilityPool();
    std::mutex mutex_;
    dispatch::Work held_;
    bool released_ = false;
};

// The provider's task queue, except that what is submitted while it holds is kept, not run,
// until the test runs it.
class HoldingQueue final : public dispatch::Queue {
public:
    void async(dispatch::Work work) override
    {
        {
            std::lock_guard lock(mutex_);
            if (holding_) {
                held_.push_back(std::move(work));
                return;
            }
        }
        pool_.async(std::move(work));
    }
    void sync(dispatch::Work work) override { pool_.sync(std::move(work)); }
    std::shared_ptr<dispatch::WorkItem> asyncAfter(dispatch::Duration delay, dispatch::Work work) override
    {
        return pool_.asyncAfter(delay, std::move(work));
    }
    void hold(bool on)
    {
        std::lock_guard lock(mutex_);
        holding_ = on;
    }
    std::size_t held() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Runs what was held, here, in order.
    void runHeld()
    {
        std::vector<dispatch::Work> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(held_);
        }
        for (auto &task : work) {
            task();
        }
    }

private:
    dispatch::Queue &pool_ = dispatch::utilityPool();
    mutable std::mutex mutex_;
    bool holding_ = false;
    std::vector<dispatch::Work> held_;
};

std::string text(const std::optional<Bytes> &bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

TEST(ProviderStartTest, WhereEachFailureEndsTheStart)
{
    const Error coreError {"kelvra.xraycore", 1, "v2ray 4.34 / outbound proxy / REALITY is not supported"};
    struct Case {
        const char *name;
        std::function<void(Rig &)> script;
        PropertyMap configuration;
        Error error;
        Events events; // everything the core, the forwarder and the service were asked, in order
    };
    const Case cases[] = {
        {"no configuration bytes", [](Rig &) {}, PropertyMap {{"xrayConfig", "text, not bytes"}},
            Error {tunnelErrorDomain, 1, "Missing Xray config"}, {"settings.clear", "core.stop"}},
        {"not JSON", [](Rig &) {}, providerConfiguration("not json"),
            Error {tunnelErrorDomain, 1, "Unable to find a SOCKS/HTTP inbound port in Xray config"},
            {"settings.clear", "core.stop"}},
        {"settings refused", [](Rig &r) { r.service->applyAnswer = FakeService::Answer::refuse; },
            providerConfiguration(sampleXrayConfig()), Error {"netext.test", 9, "settings refused"},
            {"core.start", "settings.apply", "settings.clear", "core.stop"}},
        {"settings never answered",
            [](Rig &r) {
                r.service->applyAnswer = FakeService::Answer::never;
                r.helper = std::thread([&r] {
                    if (r.log.waitFor("settings.apply")) {
                        r.timers.advance(15s);
                    }
                });
            },
            providerConfiguration(sampleXrayConfig()),
            Error {tunnelErrorDomain, 1, "Timed out applying packet tunnel network settings after 15s"},
            {"core.start", "settings.apply", "settings.clear", "core.stop"}},
        {"core refuses the configuration", [](Rig &r) { r.core.start = FakeCore::Start::error; },
            providerConfiguration(sampleXrayConfig()), coreError, {"core.start", "settings.clear", "core.stop"}},
        {"core fails without an error", [](Rig &r) { r.core.start = FakeCore::Start::unknownError; },
            providerConfiguration(sampleXrayConfig()),
            Error {tunnelErrorDomain, 1, "Failed to start XRay with unknown error"},
            {"core.start", "settings.clear", "core.stop"}},
        {"forwarder exits during its grace period", [](Rig &r) { r.forwarder.exitCode = 5; },
            providerConfiguration(sampleXrayConfig()),
            Error {tunnelErrorDomain, 1, "FWD exited during startup with code 5"},
            {"core.start", "settings.apply", "fwd.run", "settings.clear", "core.stop"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.script(rig);
        EXPECT_EQ(rig.start(c.configuration), c.error);
        rig.log.waitFor("core.stop");
        EXPECT_EQ(rig.log.events(), c.events);
        // A failure during the start is the start's own error, never a second teardown.
        EXPECT_TRUE(rig.service->cancels().empty());
        EXPECT_TRUE(rig.provider->fwdLifecycle().isStopRequested());
    }
}

// The start completes only once a request crossed the tunnel (through the core's SOCKS inbound):
// a tunnel whose server never answers fails its start with the reason within the check's budget
// of 6 s, and everything it started is taken down. A slow path whose answer takes seconds (800 ms
// round trip through TLS and WebSocket) has the whole budget for it, as the watchdog would give it.
TEST(ProviderStartTest, TheStartCompletesOnlyOnceTrafficCrossed)
{
    const std::string ok = "ok 192.0.2.80/cdn-cgi/trace HTTP/1.1 200 OK";
    // One try of the check: the path answers after this long (never: nothing) with this text.
    struct Try {
        std::optional<long> answersAfterMs;
        std::string text;
    };
    const Try silent {std::nullopt, ""};
    const Try refused {100, "recv http closed by peer"};
    struct Case {
        const char *name;
        std::vector<Try> tries; // the last one repeats
        std::optional<Error> error;
        std::vector<long> limitsMs; // of each try made
    };
    const auto noTraffic = [](const std::string &last) {
        return Error {tunnelErrorDomain, tunnelFailureCode, "No traffic crossed the tunnel within 6 s: " + last};
    };
    const Case cases[] = {
        {"a quick path crosses on the first try", {{40, ok}}, std::nullopt, {6000}},
        {"a slow path has the time its answer takes", {{3200, ok}}, std::nullopt, {6000}},
        {"a try that fails at once leaves the rest to the next", {refused, {3200, ok}}, std::nullopt, {6000, 5650}},
        {"a server that never answers fails within the budget", {silent}, noTraffic("recv http failed errno=11"),
            {6000}},
        {"quick failures end after three tries", {refused}, noTraffic("recv http closed by peer"), {6000, 5650, 5300}},
        {"no try gets less than a second", {{4500, "recv http failed errno=104"}, silent},
            noTraffic("recv http failed errno=11"), {6000, 1250}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<long> limits;
        std::vector<int> ports;
        rig.trafficCheck = [&](int port, std::chrono::milliseconds limit) {
            ports.push_back(port);
            limits.push_back(static_cast<long>(limit.count()));
            const Try &attempt = c.tries.at(std::min(limits.size(), c.tries.size()) - 1);
            if (!attempt.answersAfterMs || *attempt.answersAfterMs > limit.count()) {
                rig.now += limit;
                return std::string("recv http failed errno=11");
            }
            rig.now += std::chrono::milliseconds(*attempt.answersAfterMs);
            return attempt.text;
        };
        rig.sleeps = [&](std::chrono::milliseconds pause) { rig.now += pause; };
        EXPECT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), c.error);
        EXPECT_EQ(limits, c.limitsMs);
        EXPECT_EQ(ports, std::vector<int>(c.limitsMs.size(), 10808));
        if (c.error) {
            rig.log.waitFor("core.stop");
            EXPECT_EQ(rig.log.events(),
                (Events {"core.start", "settings.apply", "fwd.run", "fwd.close", "settings.clear", "fwd.quit",
                    "core.stop"}));
            EXPECT_TRUE(rig.provider->fwdLifecycle().isStopRequested());
            EXPECT_TRUE(rig.service->cancels().empty());
        } else {
            EXPECT_EQ(rig.log.events(), (Events {"core.start", "settings.apply", "fwd.run"}));
            EXPECT_TRUE(rig.provider->fwdLifecycle().isRunning());
        }
    }
}

TEST(ProviderStartTest, StartThenStopInOrder)
{
    Rig rig;
    auto configuration = providerConfiguration(sampleXrayConfig());
    configuration["dnsServers"] = kelvra::netext::PropertyList {"192.0.2.53"};
    configuration["proxyOnly"] = true;
    ASSERT_EQ(rig.start(configuration), std::nullopt);
    // The core first: once the routes lead into the tunnel the forwarder is started at once.
    EXPECT_EQ(rig.log.events(), (Events {"core.start", "settings.apply", "fwd.run"}));
    EXPECT_TRUE(rig.provider->fwdLifecycle().isRunning());

    const auto applied = rig.service->appliedSettings();
    ASSERT_EQ(applied.size(), 1u);
    const auto settings = kelvra::netext::networkSettingsFromJson(applied[0]);
    ASSERT_TRUE(settings && settings->ipv4);
    // The bypass subnet only: the server is reached by the extension's own traffic.
    EXPECT_EQ(settings->ipv4->excludedRoutes,
        (std::vector<kelvra::netext::Ipv4Route> {{"192.0.2.0", "255.255.255.0", std::nullopt}}));
    {
        std::lock_guard lock(rig.forwarder.mutex);
        EXPECT_NE(rig.forwarder.lastConfig.find("  port: 10808\n"), std::string::npos);
        EXPECT_NE(rig.forwarder.lastConfig.find("  log-file: " + (rig.dir.path() / "fwd-socks5-tunnel.log").string()),
            std::string::npos);
    }

    rig.service->stop(1);
    ASSERT_TRUE(rig.service->waitStopDone());
    // The forwarder closes its flows (and refuses new ones) before the routes go, and ends only
    // after they are gone: nothing enters a device that nobody reads.
    EXPECT_EQ(rig.log.events(),
        (Events {"core.start", "settings.apply", "fwd.run", "fwd.close", "settings.clear", "fwd.quit", "core.stop"}));
    EXPECT_TRUE(rig.service->cancels().empty());
}

// A stop while the start still checks that traffic crosses ends the checking: no further try is
// made, and the start ends with an error of its own.
TEST(ProviderStopTest, AStopDuringTheTrafficCheckEndsItWithoutAnotherTry)
{
    Rig rig;
    std::atomic<int> tries {0};
    rig.trafficCheck = [&](int, std::chrono::milliseconds) {
        if (++tries == 1) {
            rig.service->stop(1);
            for (int i = 0; i < 400 && !rig.provider->fwdLifecycle().isStopRequested(); ++i) {
                std::this_thread::sleep_for(5ms);
            }
        }
        return std::string("recv http closed by peer");
    };
    EXPECT_EQ(rig.start(providerConfiguration(sampleXrayConfig())),
        (Error {tunnelErrorDomain, tunnelFailureCode, "The tunnel was stopped before traffic crossed it"}));
    EXPECT_EQ(tries, 1);
    EXPECT_TRUE(rig.service->waitStopDone());
}

// The start-up diagnostics run half a second after a start (one of them dials the proxy server
// directly); a stop calls off those not yet run, and one under way takes no further step.
TEST(ProviderStopTest, AStopCallsOffTheStartUpDiagnostics)
{
    // An inbound port nothing answers on, and a server that only a lookup (finding nothing) would
    // reach: where the checks run, they dial nothing beyond this machine.
    const int closedPort = [] {
        static kelvra::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(held.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::getsockname(held.get(), reinterpret_cast<sockaddr *>(&address), &length);
        return int(ntohs(address.sin_port));
    }();
    std::string config = sampleXrayConfig();
    config.replace(config.find("10808"), 5, std::to_string(closedPort));
    config.replace(config.find("198.51.100.7"), 12, "vpn.example.test");
    struct Case {
        const char *name;
        bool stopBeforeTheirTime;
        bool stopWhileUnderWay;
        std::size_t dispatched;
        bool ran;
    };
    const Case cases[] = {
        {"left alone, they run half a second after the start", false, false, 2, true},
        {"a stop before their time cancels them", true, false, 0, false},
        {"a stop once they are under way ends them before their first step", false, true, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HoldingQueue tasks;
        std::atomic<int> serverLookups {0};
        Rig rig(&tasks, [&](MorvaneVlessPacketTunnelProvider::Environment &env) {
            env.diagnostics = true;
            env.resolve = [&](const std::string &host) {
                serverLookups += host == "vpn.example.test" ? 1 : 0;
                return std::vector<std::string> {};
            };
        });
        ASSERT_EQ(rig.start(providerConfiguration(config)), std::nullopt);
        const int lookupsAtStart = serverLookups;
        if (c.stopBeforeTheirTime) {
            rig.service->stop(1);
            ASSERT_TRUE(rig.service->waitStopDone());
        }
        tasks.hold(true);
        rig.timers.advance(1s);
        tasks.hold(false);
        EXPECT_EQ(tasks.held(), c.dispatched);
        if (c.stopWhileUnderWay) {
            rig.service->stop(1);
            ASSERT_TRUE(rig.service->waitStopDone());
        }
        tasks.runHeld();
        EXPECT_EQ(serverLookups > lookupsAtStart, c.ran);
        EXPECT_EQ(rig.core.delayUrls.size(), c.ran ? 1U : 0U);
    }
}

TEST(ProviderStopTest, StopWithAForwarderThatNeverStarted)
{
    Rig rig;
    const auto start = std::chrono::steady_clock::now();
    rig.service->stop(1);
    ASSERT_TRUE(rig.service->waitStopDone());
    // The whole forwarder wait is spent; no quit reaches a forwarder that is not running.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(rig.log.events(), (Events {"settings.clear", "core.stop"}));
}

// The forwarder's thread enters only after its startup grace period ran out and the tunnel was
// stopped: the launch was called off, so no forwarder ever runs and no quit is left for a later one.
TEST(ProviderStopTest, AForwarderThreadThatEntersAfterTheStopNeverRunsTheForwarder)
{
    LateForwarderThreadQueue tasks;
    Rig rig(&tasks);
    tasks.watch(rig.log);
    const auto error = rig.start(providerConfiguration(sampleXrayConfig()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Timed out waiting for FWD startup");
    rig.service->stop(1);
    std::atomic<bool> held = true;
    std::thread late([&] { held = tasks.release(); });
    EXPECT_TRUE(rig.service->waitStopDone());
    std::this_thread::sleep_for(100ms);
    const auto events = rig.log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "fwd.run"), 0) << ::testing::PrintToString(events);
    EXPECT_EQ(std::count(events.begin(), events.end(), "fwd.quit"), 0) << ::testing::PrintToString(events);
    EXPECT_FALSE(rig.provider->fwdLifecycle().isRunning());
    {
        // A forwarder that did run (the fault) ends here, so the test ends too.
        std::lock_guard lock(rig.forwarder.mutex);
        rig.forwarder.quitPending = true;
    }
    rig.forwarder.changed.notify_all();
    late.join();
    EXPECT_TRUE(held) << "the forwarder's thread was not held back";
}

TEST(ProviderStopTest, ASettingsClearThatNeverAnswersStillCompletesTheStop)
{
    Rig rig;
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    rig.service->clearAnswer = FakeService::Answer::never;
    rig.service->stop(1);
    ASSERT_TRUE(rig.log.waitFor("settings.clear"));
    rig.timers.advance(2999ms);
    EXPECT_FALSE(rig.service->waitStopDone(50ms));
    rig.timers.advance(1ms);
    EXPECT_TRUE(rig.service->waitStopDone());
}

TEST(ProviderMessageTest, Answers)
{
    Rig rig;
    struct Case {
        std::string message;
        std::string reply;
    };
    const Case cases[] = {
        {"xray_traffic", "3000,50000"},
        {"xray_delay", "42"},
        {"xray_delayhttps://check.example.test/generate_204", "42"},
        {"xray_traffic2", "xray_traffic2"},
        {"hello", "hello"},
        {"", ""},
        {"\xff\xfe", "\xff\xfe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(text(rig.message(c.message)), c.reply);
    }
    EXPECT_EQ(rig.core.delayUrls, (std::vector<std::string> {"", "https://check.example.test/generate_204"}));
    rig.core.delayError = "no core";
    rig.core.delay = 99;
    EXPECT_EQ(text(rig.message("xray_delay")), "-1");
    // Without a completion the message is still acted on.
    rig.message("xray_delayhttps://quiet.example.test/", false);
    EXPECT_EQ(rig.core.delayUrls.back(), "https://quiet.example.test/");
}

// The forwarder's log may still hold an earlier session's lines (another member's, since every
// session runs as the extension's one user): the snapshot's forwarder part starts at this
// session's own marker.
TEST(ProviderMessageTest, TheDebugSnapshotHoldsNoLineOfAnEarlierSession)
{
    Rig rig;
    {
        std::ofstream earlier(rig.dir.path() / "fwd-socks5-tunnel.log");
        earlier << "--- FWD session started 2026-12-13T18:45:33Z ---\n"
                << "2026-12-13T18:45:34Z [error] earlier session: socks5 198.51.100.77:10808 refused\n";
    }
    TunnelDebugStore::shared().configure(std::nullopt);
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    {
        std::ofstream during(rig.dir.path() / "fwd-socks5-tunnel.log", std::ios::app);
        during << "2026-12-13T18:50:00Z [error] this session's forwarder line\n";
    }
    const std::string snapshot = text(rig.message("xray_debug"));
    const auto part = snapshot.find("\n--- FWD log tail bytes=");
    ASSERT_NE(part, std::string::npos) << snapshot;
    EXPECT_EQ(snapshot.find("earlier session"), std::string::npos) << snapshot;
    EXPECT_EQ(snapshot.find("2026-12-13T18:45:33Z"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("--- FWD session started ", part + 5), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find("this session's forwarder line", part), std::string::npos) << snapshot;
}

TEST(ProviderMessageTest, DebugSnapshotWithAndWithoutTheForwarderLog)
{
    Rig rig;
    TunnelDebugStore::shared().configure(std::nullopt);
    TunnelDebugStore::shared().append("before any start");
    const std::string before = text(rig.message("xray_debug"));
    EXPECT_NE(before.find("before any start"), std::string::npos);
    EXPECT_EQ(before.find("\n--- FWD log tail bytes="), std::string::npos);

    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    const std::string after = text(rig.message("xray_debug"));
    const auto marker = after.find("\n--- FWD log tail bytes=");
    ASSERT_NE(marker, std::string::npos) << after;
    EXPECT_NE(after.find(" ---\n", marker + 1), std::string::npos);
    EXPECT_NE(after.find("--- FWD session started ", marker + 5), std::string::npos);
    EXPECT_NE(after.find("XRay: engine says hello"), std::string::npos);
}

TEST(ProviderMessageTest, TrafficLinesAreSpacedForPollsOnly)
{
    Rig rig;
    std::vector<std::string> lines;
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        if (record.message.rfind("Traffic stats", 0) == 0) {
            lines.push_back(record.message);
        }
    });
    rig.message("xray_traffic");
    rig.now += 1999ms;
    rig.message("xray_traffic");
    rig.now += 1ms;
    rig.message("xray_traffic");
    kelvra::log::setSink({});
    EXPECT_EQ(lines.size(), 2u);
}

TEST(ProviderMessageTest, RefusalsAtTheForwardersSessionLimitReachTheExtensionsLogSpacedOut)
{
    Rig rig;
    std::vector<std::string> lines;
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        if (record.message.rfind("FWD refused", 0) == 0) {
            lines.push_back(record.message);
        }
    });
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    // (seconds on, the forwarder's count then, the lines expected by then)
    struct Step {
        int seconds;
        std::uint64_t refused;
        std::vector<std::string> lines;
    };
    const std::string first = "FWD refused 7 new flows at its session limit (7 since it started)";
    const std::string second = "FWD refused 3 new flows at its session limit (10 since it started)";
    const Step steps[] = {
        {10, 0, {}}, {10, 7, {first}}, {10, 9, {first}}, // within the minute: counted, not yet logged
        {40, 10, {first}}, {10, 10, {first, second}}, {60, 10, {first, second}}, // nothing new
    };
    for (const Step &step : steps) {
        rig.forwarder.stats.refusedFlows = step.refused;
        rig.now += std::chrono::seconds(step.seconds);
        rig.watchdogQueue->advance(std::chrono::seconds(step.seconds));
        EXPECT_EQ(lines, step.lines) << "after " << rig.watchdogQueue->now().count() << " ns";
    }
    // What is left at the stop is logged at once.
    rig.forwarder.stats.refusedFlows = 11;
    rig.service->stop(1);
    ASSERT_TRUE(rig.service->waitStopDone());
    kelvra::log::setSink({});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "FWD refused 1 new flow at its session limit (11 since it started)");
}

TEST(ProviderFailureTest, AnUnaskedForwarderExitEndsTheTunnelOnce)
{
    Rig rig;
    rig.forwarder.exitCode = 5;
    rig.forwarder.exitAfter = 300ms;
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    ASSERT_TRUE(rig.log.waitFor("cancel"));
    rig.provider->reportTerminalFailure("Tunnel watchdog failed 3 consecutive checks", 2);
    EXPECT_EQ(rig.service->cancels(),
        (std::vector<Error> {Error {tunnelErrorDomain, 5, "FWD socks5 tunnel exited unexpectedly with code 5"}}));
}

TEST(ProviderFailureTest, AnEngineThatEndsByItselfEndsTheTunnelOnceAsAClosedTunnel)
{
    const Error expected {tunnelErrorDomain, tunnelFailureCode, "XRay exited unexpectedly: panic: fake crash"};
    {
        SCOPED_TRACE("while the tunnel runs");
        Rig rig;
        ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
        rig.core.engineEnds("panic: fake crash");
        ASSERT_TRUE(rig.log.waitFor("cancel"));
        rig.core.engineEnds("a second report");
        EXPECT_EQ(rig.service->cancels(), std::vector<Error> {expected});
    }
    {
        SCOPED_TRACE("during the start's last step");
        Rig rig;
        rig.trafficCheck = [&rig](int, std::chrono::milliseconds) {
            rig.core.engineEnds("panic: fake crash");
            return std::string("ok 192.0.2.80/cdn-cgi/trace HTTP/1.1 200 OK");
        };
        ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
        ASSERT_TRUE(rig.log.waitFor("cancel"));
        EXPECT_EQ(rig.service->cancels(), std::vector<Error> {expected});
    }
}

TEST(ProviderFailureTest, AForwarderExitAfterTheStopBeganIsNoFailure)
{
    Rig rig;
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    rig.service->stop(1);
    ASSERT_TRUE(rig.service->waitStopDone());
    rig.provider->reportTerminalFailure("late", 2);
    EXPECT_TRUE(rig.service->cancels().empty());
}

// Log lines of every thread, while it lives.
class LogLines {
public:
    LogLines()
    {
        kelvra::log::setSink([this](const kelvra::log::Record &record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(record.message);
        });
    }
    ~LogLines() { kelvra::log::setSink({}); }
    bool has(const std::string &prefix)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(
            lines_.begin(), lines_.end(), [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    }
    bool waitFor(const std::string &prefix, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!has(prefix) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return has(prefix);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Taken apart while its forwarder does not end (it ignores its quit, as after a stop that timed
// out): the provider asks it to stop first, waits its limit, says so, and leaves the thread what it
// uses. The forwarder's later end is no failure and touches nothing of the provider (this test runs
// clean under AddressSanitizer).
TEST(ProviderTeardownTest, AForwarderThatDoesNotEndKeepsWhatItUsesAndItsLateEndReportsNothing)
{
    LogLines lines;
    Rig rig(nullptr, [](MorvaneVlessPacketTunnelProvider::Environment &env) { env.forwarderThreadEndLimit = 200ms; });
    rig.forwarder.ignoresQuit = true;
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    rig.service.reset();
    const auto began = std::chrono::steady_clock::now();
    rig.provider.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_EQ(rig.log.events(), (Events {"core.start", "settings.apply", "fwd.run", "fwd.quit"}))
        << "the forwarder is asked to stop before the wait";
    EXPECT_TRUE(lines.has("FWD thread did not end within 200 ms of taking the tunnel provider apart"));

    {
        std::lock_guard lock(rig.forwarder.mutex);
        rig.forwarder.quitPending = true;
    }
    rig.forwarder.changed.notify_all();
    EXPECT_TRUE(lines.waitFor("FWD socks5 tunnel exited with code 0"));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(lines.has("Terminal tunnel failure"));
}

// A forwarder that ends while the provider is taken apart ends as asked: no failure is reported
// on a provider half gone, and the provider waits for the thread to be through with it.
TEST(ProviderTeardownTest, AForwarderThatEndsDuringTheTeardownIsNoFailure)
{
    LogLines lines;
    Rig rig;
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    rig.service.reset();
    rig.provider.reset();
    EXPECT_TRUE(lines.has("FWD socks5 tunnel exited with code 0"));
    EXPECT_FALSE(lines.has("Terminal tunnel failure"));
    EXPECT_FALSE(lines.has("FWD thread did not end"));
}

// An engine that ends while the tunnel runs ends the tunnel, and the forwarder closes its flows
// at once; it ends only with the stop that follows, after the routes are gone.
TEST(ProviderFailureTest, AFailureClosesTheForwardersFlowsAndLeavesItsEndToTheStop)
{
    Rig rig;
    ASSERT_EQ(rig.start(providerConfiguration(sampleXrayConfig())), std::nullopt);
    rig.core.engineEnds("panic: fake crash");
    ASSERT_TRUE(rig.log.waitFor("cancel"));
    EXPECT_EQ(rig.log.events(), (Events {"core.start", "settings.apply", "fwd.run", "fwd.close", "cancel"}));
    rig.service->stop(2);
    ASSERT_TRUE(rig.service->waitStopDone());
    const auto events = rig.log.events();
    const auto quit = std::find(events.begin(), events.end(), "fwd.quit");
    const auto cleared = std::find(events.begin(), events.end(), "settings.clear");
    ASSERT_NE(quit, events.end());
    EXPECT_LT(cleared, quit) << ::testing::PrintToString(events);
}

} // namespace
} // namespace morvane_vless_linux
