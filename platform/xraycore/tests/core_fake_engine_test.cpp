// The core's life cycle over a stand-in engine: failing starts, crashes, stops and what the engine
// is given.

#include "core_timings.h"
#include "engine_process.h"
#include "exec_only_image.h"
#include "kelvra/xraycore/core_runner.h"
#include "kelvra/xraycore/xraycore.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvra::xraycore {
namespace {

using namespace std::chrono_literals;
using testing::parentOf;
using testing::RecordingLogger;

std::string fakeConfig(const std::string &mode, int port)
{
    nlohmann::ordered_json config = {{"fakeEngine", {{"mode", mode}}},
        {"inbounds", {{{"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    return config.dump();
}

int enginePid(const RecordingLogger &logger)
{
    // Blocks up to 30 s for a logged line that begins with "pid " and returns the whole line, or
    // an empty string if none came in time.
    const std::string line = logger.waitForPrefix("pid ", 30s);
    // substr(4) skips the four characters of "pid ", so "pid 4242" gives 4242. A timeout gives 0,
    // and a line that is not a number there makes stoi throw.
    return line.empty() ? 0 : std::stoi(line.substr(4));
}

class CoreOverFakeEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KELVRA_XRAY_ENGINE", KELVRA_FAKE_ENGINE, 1);
        // Saved so that TearDown can put back whatever timings the process had, whatever a test
        // changes in between.
        saved_ = coreTimings();
        CoreTimings fast = saved_;
        // Shortened so that a stop turns from SIGTERM to a kill after 300 ms, and start reports
        // success 100 ms after readiness, which keeps the whole suite fast.
        fast.readinessLimit = 10s;
        fast.settleTime = 100ms;
        fast.stopGrace = 300ms;
        setCoreTimings(fast);
    }
    void TearDown() override
    {
        // Stops any core a test left running before the timings are restored, so the stop still
        // uses the short grace time.
        XRayStop();
        setCoreTimings(saved_);
        ::unsetenv("KELVRA_XRAY_ENGINE");
    }
    CoreTimings saved_;
};

TEST_F(CoreOverFakeEngine, FailedStartCarriesTheEngineErrorLine)
{
    auto logger = std::make_shared<RecordingLogger>();
    std::optional<XRayError> error;
    // The "fail" mode makes the engine refuse its configuration, so the start must return false
    // and fill `error`.
    EXPECT_FALSE(XRayStart(fakeConfig("fail", testing::freeTcpPort()), logger, &error));
    ASSERT_TRUE(error.has_value());
    // The description is the engine's own error line, word for word, and not a message made up by
    // the core.
    EXPECT_EQ(error->description, "main: failed to read config files: [stdin:] > fake: broken outbound");
    EXPECT_TRUE(logger->contains(error->description)) << "the engine's lines reach the logger too";
}

TEST_F(CoreOverFakeEngine, ConfigurationGoesOnStandardInputWithAFixedEnvironment)
{
    ::setenv("KELVRA_FAKE_LEAK", "1", 1);
    // A fresh free port for each test, so an engine that is still shutting down cannot collide
    // with the next one.
    const int port = testing::freeTcpPort();
    auto written = nlohmann::ordered_json::parse(fakeConfig("serve", port));
    written["log"] = {{"access", "none"}};
    // Already as the adapter writes it: the access log off and the short handshake limit.
    written["policy"] = {{"levels", {{"0", {{"handshake", 4}}}}}};
    const std::string config = written.dump();
    auto logger = std::make_shared<RecordingLogger>();
    // Without this call the GOMEMLIMIT line checked below would not be expected.
    XRaySetMemoryLimit();
    std::optional<XRayError> error;
    // The leak variable is set in this process right before the start. The engine must still
    // report it unset, which shows its environment is built rather than inherited.
    ASSERT_TRUE(XRayStart(config, logger, &error)) << (error ? error->description : "");
    ::unsetenv("KELVRA_FAKE_LEAK");
    EXPECT_TRUE(testing::tcpAccepts(port)) << "success means the first inbound accepts";
    // Waits for the first environment line before the checks that follow. Those only look at lines
    // already logged, and they would race the engine's output without this wait.
    ASSERT_FALSE(logger->waitForPrefix("env KELVRA_FAKE_LEAK=", 2s).empty());
    EXPECT_TRUE(logger->contains(std::string("argv: ") + KELVRA_FAKE_ENGINE + " -config stdin:"));
    // The byte count is compared with the very string passed to XRayStart, so any rewrite that
    // changed its length on the way to standard input would fail here.
    EXPECT_TRUE(logger->contains("stdin bytes: " + std::to_string(config.size())));
    EXPECT_TRUE(logger->contains("env LC_ALL=C"));
    EXPECT_TRUE(logger->contains("env GOMEMLIMIT=256MiB"));
    EXPECT_TRUE(logger->contains("env KELVRA_FAKE_LEAK=unset")) << "the caller's environment stays out";
    // The version string reported is the one the running engine gives.
    EXPECT_EQ(XRayGetVersion(), "V2Ray 4.34.0 (fake engine)");
}

TEST_F(CoreOverFakeEngine, InboundPortTakenByAnotherProgramIsTheEnginesFailure)
{
    const int port = testing::freeTcpPort();
    // A listener owned by this test holds the port before the engine tries it. Connections to the
    // port therefore succeed no matter what the engine does.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::listen(other, 4);
    // The engine's failure ends the wait at once; a long settle time only keeps a slow start
    // (a loaded machine, a sanitizer build) from passing for success.
    CoreTimings patient = coreTimings();
    // With a 20 s settle time, a pass can only come from the engine's own failure ending the wait,
    // not from the wait running out.
    patient.settleTime = 20s;
    setCoreTimings(patient);
    std::optional<XRayError> error;
    // The start must fail even though a readiness probe on the port would be accepted by the other
    // listener.
    EXPECT_FALSE(XRayStart(fakeConfig("serve", port), std::make_shared<RecordingLogger>(), &error))
        << "the other program's listener is no sign that the engine runs";
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, "main: failed to listen on port " + std::to_string(port));
    ::close(other);
}

TEST_F(CoreOverFakeEngine, CrashAfterStartLeavesACoreThatStopsAndStartsAgain)
{
    const int port = testing::freeTcpPort();
    auto config = nlohmann::json::parse(fakeConfig("crash", port));
    // The crash happens some time after the start, so XRayStart itself sees a working engine.
    config["fakeEngine"]["after"] = 300;
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(config.dump(), logger, nullptr));
    // Read before the crash, while the pid line is certain to be in the log.
    const int pid = enginePid(*logger);
    EXPECT_EQ(logger->waitForPrefix("panic: ", 30s), "panic: fake crash");

    std::int64_t delay = -1;
    std::optional<XRayError> error;
    // Port 1 on loopback is the target here. After the crash there is no engine, so the delay
    // stays at -1 and an error is set.
    XRayMeasureDelay("http://127.0.0.1:1/", &delay, &error);
    EXPECT_EQ(delay, -1);
    EXPECT_TRUE(error.has_value());
    // Stats of a crashed core come back as an empty string rather than an error.
    EXPECT_EQ(XRayQueryStats(""), "");

    XRayStop();
    // A stop after a crash must still leave no engine process behind within a second.
    EXPECT_TRUE(testing::processGone(pid, 1s));
    auto second = std::make_shared<RecordingLogger>();
    // Starting again on the same port shows the crashed engine's listener was released.
    EXPECT_TRUE(XRayStart(fakeConfig("serve", port), second, nullptr));
}

TEST_F(CoreOverFakeEngine, StopsAreIdempotentAndSafeFromManyThreads)
{
    // Stops with nothing running do nothing, and they must not fail.
    XRayStop();
    XRayStop();
    const int port = testing::freeTcpPort();
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(fakeConfig("serve", port), logger, nullptr));
    const int pid = enginePid(*logger);
    std::vector<std::thread> stoppers;
    // Four concurrent stops of the same core. Each must return, and the engine must be ended once.
    for (int i = 0; i < 4; ++i) {
        stoppers.emplace_back([] { XRayStop(); });
    }
    for (auto &t : stoppers) {
        t.join();
    }
    XRayStop();
    // The engine logs that it got SIGTERM, so it was asked to end before any kill.
    EXPECT_TRUE(logger->contains("fake engine: terminated")) << "a stop asks politely first";
    EXPECT_TRUE(testing::processGone(pid, 1s));
    // Stopped means the inbound port is free again, not only that the process is gone.
    EXPECT_TRUE(testing::portIsFree(port));
}

// Keeps what an exit handler was told.
struct ExitReports {
    // Guards `reasons`, because the handler runs on the runner's thread while the test reads on
    // its own.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reasons;

    // The lambda captures `this`. Each test declares its ExitReports before the runner, so the
    // runner, destroyed first, is gone before the object it calls into.
    std::function<void(const XRayError &)> handler()
    {
        return [this](const XRayError &error) {
            std::lock_guard lock(mutex);
            reasons.push_back(error.description);
            changed.notify_all();
        };
    }
    std::optional<std::string> waitForFirst(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        // With a predicate, wait_for returns false only if `reasons` is still empty when `limit`
        // runs out, so spurious wakeups are handled.
        if (!changed.wait_for(lock, limit, [this] { return !reasons.empty(); })) {
            return std::nullopt;
        }
        // Returns a copy of the first reason only. Later ones are counted by count().
        return reasons.front();
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return reasons.size();
    }
};

TEST_F(CoreOverFakeEngine, AnEngineThatEndsWhileRunningIsReportedAtOnceAndReaped)
{
    // One row per way an engine can end while running, each checked against the first report the
    // exit handler gets.
    struct Case {
        const char *name;
        std::string mode;
        int signal; // sent to the engine, or to its supervisor when `toSupervisor`
        bool toSupervisor;
        std::string reason; // how it ended, then its last line if it wrote one
    };
    const std::vector<Case> cases = {
        {"a crash", "crash", 0, false, "exited with status 2; last output: panic: fake crash"},
        {"the engine killed", "serve", SIGKILL, false, "killed by signal 9 (SIGKILL)"},
        // The fake engine ends by itself on SIGTERM, as the real one does.
        {"the engine terminated by someone else", "serve", SIGTERM, false, "exited with status 0"},
        {"its supervisor killed", "serve", SIGKILL, true, "its supervisor was killed by signal 9 (SIGKILL)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExitReports reports;
        CoreRunner runner;
        runner.setExitHandler(reports.handler());
        auto config = nlohmann::json::parse(fakeConfig(c.mode, testing::freeTcpPort()));
        // Set for every mode. Only the crash mode uses it, to crash after start has returned.
        config["fakeEngine"]["after"] = 2000; // a crash comes after the start
        auto logger = std::make_shared<RecordingLogger>();
        ASSERT_TRUE(runner.start(config.dump(), logger, nullptr));
        // The engine's pid comes from its own log line, and its parent is the supervisor that
        // started it.
        const int pid = enginePid(*logger);
        const int supervisor = parentOf(pid);
        // Greater than 1 rules out 0, meaning no parent was found, and the init process, meaning
        // the engine was already reparented.
        ASSERT_GT(supervisor, 1);
        if (c.signal != 0) {
            ::kill(c.toSupervisor ? supervisor : pid, c.signal);
        }
        const auto reason = reports.waitForFirst(20s);
        ASSERT_TRUE(reason.has_value()) << "the end reached the handler";
        // Whatever the engine wrote last comes after how it ended.
        EXPECT_EQ(reason->substr(0, c.reason.size()), c.reason);
        // rfind from position c.reason.size() finds the separator only if it starts exactly there.
        // For "killed by signal 9 (SIGKILL)", a report either ends right there or goes on with ";
        // last output: " and the line.
        EXPECT_TRUE(
            reason->size() == c.reason.size() || reason->rfind("; last output: ", c.reason.size()) == c.reason.size())
            << *reason;
        // When only the supervisor is killed, the engine must still end; the supervisor set a
        // parent-death SIGKILL on it.
        EXPECT_TRUE(testing::processGone(pid, 10s)) << "the engine ended with its supervisor";
        // Checked with no wait: the supervisor must already be reaped by the time the handler was
        // called.
        EXPECT_TRUE(testing::processGone(supervisor, 0ms)) << "the supervisor was reaped before the report";
        runner.stop();
        // The stop after an unexpected end must not add a second report.
        EXPECT_EQ(reports.count(), 1u);
    }
}

// Clearing the handler returns only once a call of it in progress is through, so whoever clears
// it may then free what the handler uses; the handler may clear itself without waiting for itself.
TEST_F(CoreOverFakeEngine, ClearingTheExitHandlerWaitsForACallInProgressButNotForItself)
{
    // Runs once with the handler cleared from another thread, and once with the handler clearing
    // itself.
    for (const bool fromInside : {false, true}) {
        SCOPED_TRACE(fromInside ? "cleared by the handler itself" : "cleared by another thread");
        CoreRunner runner;
        std::mutex mutex;
        std::condition_variable changed;
        bool called = false;
        bool release = false;
        bool returned = false;
        // The handler blocks on `release` after it starts. A clear from elsewhere must therefore
        // wait, while a clear from inside must return.
        runner.setExitHandler([&](const XRayError &) {
            std::unique_lock lock(mutex);
            called = true;
            changed.notify_all();
            if (fromInside) {
                // Unlocked around the clear so that, if the clear blocked, the test thread could
                // still take the mutex and see `returned` stay false.
                lock.unlock();
                runner.setExitHandler(nullptr);
                lock.lock();
                returned = true;
                changed.notify_all();
            }
            // Holds the handler in progress until the test thread sets `release`.
            changed.wait(lock, [&] { return release; });
        });
        auto logger = std::make_shared<RecordingLogger>();
        ASSERT_TRUE(runner.start(fakeConfig("serve", testing::freeTcpPort()), logger, nullptr));
        ::kill(enginePid(*logger), SIGKILL);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return called; }));
        }
        if (fromInside) {
            std::unique_lock lock(mutex);
            // If the handler waited for its own call to finish, `returned` would never be set and
            // this wait would time out after 10 s.
            EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return returned; })) << "the handler waited for itself";
            release = true;
            changed.notify_all();
        } else {
            std::atomic<bool> cleared = false;
            std::thread clearing([&] {
                runner.setExitHandler(nullptr);
                cleared = true;
            });
            // Gives a clear that did not wait 300 ms to finish. A `cleared` that is still false
            // afterwards means it is blocked on the running handler.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(cleared) << "the clear returned while the handler still ran";
            {
                std::lock_guard lock(mutex);
                // Set under the lock so the handler's predicate cannot miss it between its check
                // and its wait.
                release = true;
            }
            changed.notify_all();
            // After the handler is released, the blocked clear must return.
            clearing.join();
            EXPECT_TRUE(cleared);
        }
        runner.stop();
    }
}

TEST_F(CoreOverFakeEngine, StopsAndRestartsAreNoUnexpectedEnd)
{
    ExitReports reports;
    XRaySetExitHandler(reports.handler());
    // Two starts in a row, where the second replaces the first, then a stop. "ignore-term" also
    // covers a replacement that needs a kill.
    for (const char *mode : {"serve", "ignore-term"}) {
        ASSERT_TRUE(XRayStart(fakeConfig(mode, testing::freeTcpPort()), std::make_shared<RecordingLogger>(), nullptr));
        ASSERT_TRUE(XRayStart(fakeConfig(mode, testing::freeTcpPort()), std::make_shared<RecordingLogger>(), nullptr));
        XRayStop();
    }
    std::optional<XRayError> error;
    // A start the engine refuses reports through `error`, and it must not reach the exit handler.
    EXPECT_FALSE(XRayStart(fakeConfig("fail", testing::freeTcpPort()), std::make_shared<RecordingLogger>(), &error));
    EXPECT_TRUE(error.has_value()) << "a failed start is the start's own error";
    XRaySetExitHandler(nullptr);
    // Read after the handler is cleared. The clear waits for any call in progress, so the count
    // can no longer change.
    EXPECT_EQ(reports.count(), 0u);
}

// A kibibyte figure of /proc/<pid>/status ("VmRSS", ...), or -1.
long statusKib(int pid, const std::string &field)
{
    // A process that is gone leaves the stream unopened. The loop then reads nothing, and the
    // function returns -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 only matches at the start, so "VmRSS:" matches "VmRSS:" lines and
        // not other fields that contain the name later.
        if (line.rfind(field + ":", 0) == 0) {
            // stol skips the blanks after the colon and stops at " kB", so "VmRSS:     5120 kB"
            // gives 5120.
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

TEST_F(CoreOverFakeEngine, TheSupervisorIsASmallProgramOfItsOwnNotACopyOfTheClient)
{
    // A client with much memory of its own, all of it touched.
    std::vector<char> ballast(96 * 1024 * 1024);
    // Writing one byte in every 4096-byte page makes all 96 MiB resident, so it counts in this
    // process's VmRSS.
    for (std::size_t i = 0; i < ballast.size(); i += 4096) {
        ballast[i] = static_cast<char>(i);
    }
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(fakeConfig("serve", testing::freeTcpPort()), logger, nullptr));
    const int supervisor = parentOf(enginePid(*logger));
    ASSERT_GT(supervisor, 1);
    // The error_code overload does not throw. On failure it gives an empty path, and the
    // comparison then fails instead.
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(supervisor) + "/exe", error).filename(),
        "kelvra-engine-supervisor");
    // Below 16 MiB, against more than 64 MiB for the client: the supervisor's resident memory does
    // not include the client's touched pages.
    EXPECT_LT(statusKib(supervisor, "VmRSS"), 16 * 1024) << "the supervisor holds none of the client's memory";
    EXPECT_GT(statusKib(::getpid(), "VmRSS"), 64 * 1024);
    XRayStop();
}

TEST_F(CoreOverFakeEngine, StopKillsAnEngineThatIgnoresTerminate)
{
    const int port = testing::freeTcpPort();
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(fakeConfig("ignore-term", port), logger, nullptr));
    const int pid = enginePid(*logger);
    const auto before = std::chrono::steady_clock::now();
    XRayStop();
    // Two seconds against a grace of 300 ms: the escalation to a kill must happen soon after the
    // grace ends.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the wait for SIGTERM is bounded";
    // Checked with no wait, so XRayStop returns only after the engine is reaped.
    EXPECT_TRUE(testing::processGone(pid, 0ms)) << "stopped means reaped";
    EXPECT_TRUE(testing::portIsFree(port));
}

TEST_F(CoreOverFakeEngine, StartGivesUpWhenTheInboundNeverAccepts)
{
    CoreTimings timings = coreTimings();
    // The "never-listen" engine runs but never accepts, so only this limit ends the start. The
    // limit also appears in the message as "300 ms".
    timings.readinessLimit = 300ms;
    setCoreTimings(timings);
    const int port = testing::freeTcpPort();
    auto logger = std::make_shared<RecordingLogger>();
    std::optional<XRayError> error;
    EXPECT_FALSE(XRayStart(fakeConfig("never-listen", port), logger, &error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description,
        "v2ray 4.34 / start / the inbound on 127.0.0.1:" + std::to_string(port)
            + " did not accept connections within 300 ms");
    // The pid line logged before the failure is still in the logger. The engine of a failed start
    // must already be gone.
    EXPECT_TRUE(testing::processGone(enginePid(*logger), 0ms));
}

TEST_F(CoreOverFakeEngine, ANewStartReplacesTheRunningCore)
{
    const int first = testing::freeTcpPort();
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(fakeConfig("serve", first), logger, nullptr));
    const int pid = enginePid(*logger);
    // The second start needs no stop before it. The first engine must be reaped and its port freed
    // by the time the call returns.
    ASSERT_TRUE(XRayStart(fakeConfig("serve", testing::freeTcpPort()), std::make_shared<RecordingLogger>(), nullptr));
    EXPECT_TRUE(testing::processGone(pid, 0ms)) << "one core per process";
    EXPECT_TRUE(testing::portIsFree(first));
}

TEST_F(CoreOverFakeEngine, RefusedConfigurationStartsNothing)
{
    auto config = nlohmann::json::parse(fakeConfig("serve", testing::freeTcpPort()));
    // Reality security is refused by the core itself, before anything is spawned.
    config["outbounds"][0]["streamSettings"] = {{"network", "tcp"}, {"security", "reality"}};
    auto logger = std::make_shared<RecordingLogger>();
    std::optional<XRayError> error;
    EXPECT_FALSE(XRayStart(config.dump(), logger, &error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, "v2ray 4.34 / streamSettings.security / reality is not supported");
    // An empty logger shows no engine was spawned to write to it.
    EXPECT_TRUE(logger->lines().empty()) << "no engine ran";
}

TEST_F(CoreOverFakeEngine, EngineLinesNeverCarryTheConfigurationsSecrets)
{
    auto config = nlohmann::json::parse(fakeConfig("echo-secrets", testing::freeTcpPort()));
    // Two outbounds carry a user id and a password, and this engine mode writes lines that would
    // contain them.
    config["outbounds"] = {{{"protocol", "vless"},
                               {"settings",
                                   {{"vnext",
                                       {{{"address", "127.0.0.1"}, {"port", 1},
                                           {"users", {{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}}}}}}}}}},
        {{"protocol", "trojan"},
            {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", 1}, {"password", "trojan-pw-1"}}}}}}}};
    auto logger = std::make_shared<RecordingLogger>();
    std::optional<XRayError> error;
    EXPECT_FALSE(XRayStart(config.dump(), logger, &error));
    ASSERT_TRUE(error.has_value());
    // The error line, like the logged lines, has each secret replaced with "[secret]".
    EXPECT_EQ(error->description, "main: failed to start: invalid user [secret]");
    EXPECT_TRUE(logger->contains("dialing with user [secret]"));
    EXPECT_TRUE(logger->contains("trojan password [secret]"));
    for (const auto &line : logger->lines()) {
        EXPECT_EQ(line.find("trojan-pw-1"), std::string::npos) << line;
        // The id is checked in both letter cases, so a changed case of the secret would not get
        // through either.
        EXPECT_EQ(line.find("B831381D"), std::string::npos) << line;
        EXPECT_EQ(line.find("b831381d"), std::string::npos) << line;
    }
}

TEST_F(CoreOverFakeEngine, ARefusedStartLeavesTheRunningCoreServing)
{
    const int port = testing::freeTcpPort();
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(fakeConfig("serve", port), logger, nullptr));
    const int pid = enginePid(*logger);

    // Replaces the single outbound in a valid serve configuration, so each row fails on just one
    // thing.
    auto withOutbound = [](const nlohmann::json &outbound) {
        auto config = nlohmann::json::parse(fakeConfig("serve", testing::freeTcpPort()));
        config["outbounds"][0] = outbound;
        return config.dump();
    };
    const std::vector<std::pair<std::string, std::string>> refused = {
        {withOutbound({{"protocol", "vless"}, {"streamSettings", {{"security", "reality"}}}}),
            "v2ray 4.34 / streamSettings.security / reality is not supported"},
        {withOutbound({{"protocol", "vless"},
             {"settings", {{"vnext", {{{"users", {{{"id", "not-a-uuid"}, {"encryption", "none"}}}}}}}}}}),
            "v2ray 4.34 / VLESS users.id / a user id that is not a UUID is not supported"},
        {withOutbound({{"protocol", "vless"}, {"StreamSettings", {{"security", "reality"}}}}),
            R"(v2ray 4.34 / outbounds / "StreamSettings" for "streamSettings" is not supported)"},
        {R"({"outboundDetour": [{"protocol": "vless", "streamSettings": {"security": "reality"}}]})",
            "v2ray 4.34 / outboundDetour / the legacy form is not supported"},
        {"{\"log\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
            "v2ray 4.34 / configuration / nesting deeper than 64 levels is not supported"},
    };
    for (const auto &[config, refusal] : refused) {
        std::optional<XRayError> error;
        EXPECT_FALSE(XRayStart(config, std::make_shared<RecordingLogger>(), &error));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description, refusal);
    }
    // None of the refusals stopped the running engine, and it still accepts on its port.
    EXPECT_FALSE(testing::processGone(pid, 0ms)) << "the running core was not stopped";
    EXPECT_TRUE(testing::tcpAccepts(port));
}

// Sends the signal, counting those that reach a process group whose leader is reaped already: its id
// may belong to another process by then.
std::atomic<int> groupSignals {0};
// Atomics, so the test thread can read both counts without a lock, whichever thread ran the hook.
std::atomic<int> signalsAfterReaping {0};

int watchedGroupSignal(pid_t group, int sig)
{
    siginfo_t info {};
    // `group` is negative, as kill takes for a process group, so -group is the leader's pid.
    // WNOWAIT with WNOHANG neither blocks nor reaps. ECHILD means that pid is no longer a child
    // waiting to be reaped, so the signal is counted as one sent after reaping.
    if (::waitid(P_PID, static_cast<id_t>(-group), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
        ++signalsAfterReaping;
    }
    ++groupSignals;
    return ::kill(group, sig);
}

TEST_F(CoreOverFakeEngine, GroupSignalsReachOnlyAnEngineNotYetReaped)
{
    // Routes the code's process-group signals through the counting hook above. Each is counted and
    // then sent on.
    setGroupSignalForTesting(&watchedGroupSignal);
    groupSignals = 0;
    signalsAfterReaping = 0;
    for (const char *mode : {"serve", "ignore-term", "crash"}) {
        SCOPED_TRACE(mode);
        auto logger = std::make_shared<RecordingLogger>();
        ASSERT_TRUE(XRayStart(fakeConfig(mode, testing::freeTcpPort()), logger, nullptr));
        // Waiting for the panic line makes the stops below come after the engine has already ended
        // on its own.
        if (std::string(mode) == "crash") {
            EXPECT_FALSE(logger->waitForPrefix("panic: ", 30s).empty());
        }
        XRayStop();
        // A second stop of a stopped core must send no signal to the group.
        XRayStop();
    }
    {
        const int port = testing::freeTcpPort();
        std::string error;
        auto process = EngineProcess::start(
            SpawnRequest {{KELVRA_FAKE_ENGINE}, {}, fakeConfig("serve", port), 2s}, nullptr, &error);
        ASSERT_NE(process, nullptr) << error;
        // A direct EngineProcess is stopped twice as well, and once more when it goes out of
        // scope.
        process->stop(300ms);
        process->stop(300ms);
    } // and once more from the destructor
    setGroupSignalForTesting(nullptr);
    // At least one signal went through the hook, so the zero below is not just a sign the hook
    // went unused.
    EXPECT_GT(groupSignals.load(), 0);
    EXPECT_EQ(signalsAfterReaping.load(), 0);
}

TEST_F(CoreOverFakeEngine, StopEndsWhatTheEngineLeftInItsGroup)
{
    auto logger = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(XRayStart(fakeConfig("leave-child", testing::freeTcpPort()), logger, nullptr));
    const std::string line = logger->waitForPrefix("child ", 30s);
    ASSERT_FALSE(line.empty());
    // substr(6) skips "child ", giving the pid of the process the engine left in its group.
    const int child = std::stoi(line.substr(6));
    XRayStop();
    // The child is not the engine, yet stopping the core must end it within 2 s because it is in
    // the engine's group.
    EXPECT_TRUE(testing::processGone(child, 2s));
}

TEST_F(CoreOverFakeEngine, RunnersEachStopOnlyTheirOwnEngine)
{
    const int tunnelPort = testing::freeTcpPort();
    auto tunnelLog = std::make_shared<RecordingLogger>();
    // The single core goes through the XRay functions, while the two CoreRunners below each hold
    // an engine of their own.
    ASSERT_TRUE(XRayStart(fakeConfig("serve", tunnelPort), tunnelLog, nullptr));
    const int tunnelPid = enginePid(*tunnelLog);

    auto proxyOnly = std::make_unique<CoreRunner>();
    CoreRunner probe;
    const int proxyPort = testing::freeTcpPort();
    const int probePort = testing::freeTcpPort();
    auto proxyLog = std::make_shared<RecordingLogger>();
    auto probeLog = std::make_shared<RecordingLogger>();
    ASSERT_TRUE(proxyOnly->start(fakeConfig("serve", proxyPort), proxyLog, nullptr));
    ASSERT_TRUE(probe.start(fakeConfig("serve", probePort), probeLog, nullptr));
    const int proxyPid = enginePid(*proxyLog);
    const int probePid = enginePid(*probeLog);
    EXPECT_TRUE(testing::tcpAccepts(proxyPort));
    EXPECT_TRUE(testing::tcpAccepts(probePort));

    // Stopping the probe must end only the probe's engine.
    probe.stop();
    EXPECT_TRUE(testing::processGone(probePid, 0ms));
    EXPECT_TRUE(testing::tcpAccepts(proxyPort)) << "the probe's stop left the other runner serving";
    EXPECT_FALSE(testing::processGone(tunnelPid, 0ms));

    // XRayStop ends the single core's engine and leaves the runner named proxyOnly serving.
    XRayStop();
    EXPECT_TRUE(testing::processGone(tunnelPid, 0ms));
    EXPECT_TRUE(testing::tcpAccepts(proxyPort)) << "the single core's stop is its own";

    std::optional<XRayError> error;
    // A configuration the core refuses must not stop the engine that runner already has.
    EXPECT_FALSE(proxyOnly->start("{\"outbound\": {}}", std::make_shared<RecordingLogger>(), &error));
    EXPECT_TRUE(testing::tcpAccepts(proxyPort)) << "a refused start keeps the runner's own engine";

    // Destroying the runner stops its engine and frees its port before reset returns.
    proxyOnly.reset();
    EXPECT_TRUE(testing::processGone(proxyPid, 0ms)) << "a runner's end stops its engine";
    EXPECT_TRUE(testing::portIsFree(proxyPort));
}

TEST_F(CoreOverFakeEngine, TheEnginesAccessLogIsAlwaysOff)
{
    // Every way a log section can set, or leave out, the access log. Each must reach the engine as
    // "none".
    const std::vector<std::pair<std::string, nlohmann::ordered_json>> logs = {
        {"no log section", nullptr},
        {"a log section without access", {{"loglevel", "warning"}}},
        {"access to the output", {{"access", ""}}},
        {"access to a file", {{"access", "/tmp/access.log"}}},
        {"access off already", {{"access", "none"}}},
    };
    for (const auto &[name, log] : logs) {
        SCOPED_TRACE(name);
        auto config = nlohmann::ordered_json::parse(fakeConfig("serve", testing::freeTcpPort()));
        // A null entry stands for no log section at all, so none is added.
        if (!log.is_null()) {
            config["log"] = log;
        }
        auto logger = std::make_shared<RecordingLogger>();
        ASSERT_TRUE(XRayStart(config.dump(), logger, nullptr));
        // The engine logs the access value it received. Only "none" is accepted, whatever the
        // configuration said.
        EXPECT_EQ(logger->waitForPrefix("log.access ", 30s), "log.access \"none\"");
        XRayStop();
    }
}

TEST_F(CoreOverFakeEngine, EngineDiesWithItsProcessNotWithTheStartingThread)
{
    const int port = testing::freeTcpPort();
    SpawnRequest request {
        {KELVRA_PARENT_DEATH_HELPER, fakeConfig("serve", port)}, {"KELVRA_XRAY_ENGINE=" KELVRA_FAKE_ENGINE}, {}, 2s};
    // Runs the helper as a process of its own, with the engine variable in its environment, and
    // collects its output lines until it exits or 60 s pass.
    const RunResult run = runToCompletion(request, 60s);
    ASSERT_TRUE(run.finished);
    int pid = 0;
    bool outlived = false;
    for (const auto &line : run.lines) {
        if (line.rfind("engine ", 0) == 0) {
            // substr(7) skips "engine ". If several such lines came, the last one gives the pid.
            pid = std::stoi(line.substr(7));
        }
        // The helper reports the engine still alive after the thread that started it ended, so the
        // engine is tied to the process and not to that thread.
        outlived = outlived || line == "alive after the starting thread ended";
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(outlived);
    // Once the helper process has exited, its engine must be gone within 2 s and its port free.
    EXPECT_TRUE(testing::processGone(pid, 2s));
    EXPECT_TRUE(testing::portIsFree(port));
}

TEST(ExecOnlyImage, AFailureNamesItsOwnCauseNotAnEarlierOne)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "the engine executable is not a regular file: " + std::string(std::strerror(EINVAL))},
        {"/nonexistent/engine", "cannot read the engine executable: " + std::string(std::strerror(ENOENT))},
    };
    for (const auto &[path, expected] : cases) {
        SCOPED_TRACE(path);
        // A stale EPERM is set before each call, so a message built from an earlier errno would
        // show EPERM instead of the failure's own cause.
        errno = EPERM; // left over from something else
        std::string error;
        EXPECT_FALSE(makeExecOnlyImage(path, &error).valid());
        EXPECT_EQ(error, expected);
    }
    std::string error;
    // The engine executable itself gives a valid image with no error.
    EXPECT_TRUE(makeExecOnlyImage(KELVRA_FAKE_ENGINE, &error).valid()) << error;
}

} // namespace
} // namespace kelvra::xraycore
