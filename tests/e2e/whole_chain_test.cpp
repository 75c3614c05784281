// The whole chain, as root, inside the demo environment (tests/e2e/demo_env.sh): the UI layer's
// real start-up over the host's real bridge plug-in registers with the environment's backend over
// HTTPS, fetches its profiles (a REALITY one at priority 0, then a VLESS WebSocket+TLS one),
// and connects through the VPN controller, the real tunnel service and the real extension to a
// v2ray server in the far namespace. An ordinary user's download then goes through the tunnel.
// A second run adopts a tunnel that an earlier run left running. With a first profile whose
// server never answers, the controller ends connected on the working one.
//
// Run outside the environment (or without root) the cases skip themselves; CTest runs this program
// through the environment's `with` command.

#include "chain_client.h"
#include "features/support/egress_check.h"
#include "features/support/speed_check.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/temp_dir.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using kelvra::e2e::ChainClient;
using kelvra::e2e::runLoopUntil;
using kelvra::vpn::VpnPhase;
using kelvra::xraycore::testing::processGone;

constexpr const char *realityProfile = "demo-reality-fra";
constexpr const char *wsTlsProfile = "demo-ws-ams";
constexpr const char *blackholedProfile = "demo-ws-waw"; // the environment's --profiles blackholed-first
constexpr const char *ordinaryUid = "4243"; // neither root nor the extension's user

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string shell(const std::string &command)
{
    std::string output;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer {};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return output;
}

// A program run to its end while the event loop keeps turning (the tunnel's status keeps coming).
struct ProgramResult {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

ProgramResult runProgram(const QString &program, const QStringList &arguments, std::chrono::milliseconds limit)
{
    QProcess process;
    process.start(program, arguments);
    runLoopUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
        process.readAllStandardError()};
}

// A task's result once the event loop has run it to its end, or nothing after the limit.
template <typename T> std::optional<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto result = std::make_shared<std::optional<T>>();
    kelvra::async::detach([](QCoro::Task<T> work, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<> {
        auto value = co_await std::move(work);
        *into = std::move(value);
    }(std::move(task), result));
    runLoopUntil([&] { return result->has_value(); }, limit);
    return *result;
}

class WholeChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        KELVRA_REQUIRE_ROOT("network namespaces, the tunnel service, other users");
        env_ = kelvra::e2e::demoEnvironment();
        if (env_.empty()) {
            GTEST_SKIP() << "runs inside the demo environment: tests/e2e/demo_env.sh with -- <this program>";
        }
        cleanState_ = networkState();
    }

    // What a tunnel may leave behind in the client namespace: rules, routes, devices, the
    // resolver configuration.
    std::string networkState() const
    {
        return shell("ip -4 rule show") + shell("ip -6 rule show") + shell("ip -4 route show table all")
            + shell("ip -o link show | cut -d' ' -f2") + readText(env_.at("KELVRA_DEMO_RESOLV_CONF"));
    }

    void expectNothingLeft()
    {
        std::string now;
        runLoopUntil(
            [&] {
                now = networkState();
                return now == cleanState_;
            },
            10s);
        EXPECT_EQ(now, cleanState_);
    }

    // The client lives until the process ends, as in the product: work it left waiting (time
    // limits, probes) must find it there. Each case runs in a process of its own.
    ChainClient &startClient()
    {
        static std::vector<std::unique_ptr<ChainClient>> clients;
        clients.push_back(std::make_unique<ChainClient>(
            env_.at("KELVRA_NETEXT_SOCKET"), dir_.path() / "config", dir_.path() / "state"));
        EXPECT_TRUE(clients.back()->waitUntilStarted(30s));
        return *clients.back();
    }

    // The ordinary user's download of the web site's file, through whatever route it takes.
    QByteArray downloadAsOrdinaryUser(const std::string &url)
    {
        const auto result = runProgram(QStringLiteral("setpriv"),
            {QStringLiteral("--reuid"), ordinaryUid, QStringLiteral("--regid"), ordinaryUid,
                QStringLiteral("--clear-groups"), QStringLiteral("curl"), QStringLiteral("-sS"),
                QStringLiteral("--max-time"), QStringLiteral("60"), QString::fromStdString(url)},
            90s);
        EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
        return result.output;
    }

    // The extension and its engine, as the demo's service runs them: the extension's user with
    // its own group and no group beyond the authorised one (none where that is root's group, as
    // where the demo's machine has no netdev), and the extension not open to another process of
    // that user.
    void expectTheExtensionsIdentity()
    {
        const passwd *user = ::getpwnam(env_.at("KELVRA_DEMO_EXTENSION_USER").c_str());
        ASSERT_NE(user, nullptr);
        const std::string uid = std::to_string(user->pw_uid);
        const std::string gid = std::to_string(user->pw_gid);
        const group *netdev = ::getgrnam("netdev");
        const std::string groups = netdev != nullptr ? std::to_string(netdev->gr_gid) : std::string();
        std::istringstream pids(shell("ip netns pids " + env_.at("KELVRA_DEMO_CLIENT_NS")));
        std::map<std::string, std::string> seen; // program -> pid
        for (std::string pid; pids >> pid;) {
            // The engine runs from an in-memory image: it is known by its command line, not its name.
            const std::string comm = readText("/proc/" + pid + "/comm");
            const std::string command = readText("/proc/" + pid + "/cmdline");
            const std::string program = comm.rfind("com.kelvravpn.", 0) == 0 ? "extension"
                : command.rfind("/usr/bin/v2ray", 0) == 0                    ? "engine"
                                                                             : "";
            const std::string status = readText("/proc/" + pid + "/status");
            if (program.empty() || status.find("\nUid:\t" + uid + "\t") == std::string::npos) {
                continue;
            }
            seen[program] = pid;
            EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos)
                << program << "\n"
                << status;
            EXPECT_NE(status.find("\nGroups:\t" + groups + " \n"), std::string::npos) << program << "\n" << status;
        }
        ASSERT_EQ(seen.size(), 2u) << "the extension and its engine";
        for (const auto &[program, pid] : seen) {
            struct stat mem { };
            ASSERT_EQ(::stat(("/proc/" + pid + "/mem").c_str(), &mem), 0);
            EXPECT_EQ(mem.st_uid, 0u) << "the " << program << " is dumpable";
        }
    }

    std::map<std::string, std::string> env_;
    kelvra::testing::TempDir dir_ {"whole-chain"};
    std::string cleanState_;
};

std::vector<std::string> ids(const std::vector<kelvra::vpn::TransportProfile> &profiles)
{
    std::vector<std::string> result;
    for (const auto &profile : profiles) {
        result.push_back(profile.id);
    }
    return result;
}

TEST_F(WholeChain, ConnectsPastTheRefusedProfileCarriesTrafficAndLeavesNothing)
{
    auto &client = startClient();
    auto *controller = client.controller();
    ASSERT_NE(controller, nullptr);
    const auto profiles = client.startup().initialProfiles();
    ASSERT_EQ(ids(profiles), (std::vector<std::string> {realityProfile, wsTlsProfile}));

    // Everything the controller publishes, in order.
    std::vector<VpnPhase> phases;
    std::vector<std::int64_t> totalsIn;
    double bestDownSpeed = 0;
    double bestUpSpeed = 0;
    QObject::connect(controller, &kelvra::vpn::VpnController::changed, [&] {
        const auto &state = controller->state();
        if (phases.empty() || phases.back() != state.phase) {
            phases.push_back(state.phase);
        }
        if (state.phase == VpnPhase::connected) {
            totalsIn.push_back(state.bytesIn);
            bestDownSpeed = std::max(bestDownSpeed, state.downBytesPerSecond.value_or(0));
            bestUpSpeed = std::max(bestUpSpeed, state.upBytesPerSecond.value_or(0));
        }
    });

    QElapsedTimer connecting;
    connecting.start();
    kelvra::async::detach(controller->toggle(profiles));
    ASSERT_TRUE(runLoopUntil(
        [&] {
            return controller->state().phase == VpnPhase::connected || controller->state().phase == VpnPhase::failed;
        },
        60s));
    ASSERT_EQ(controller->state().phase, VpnPhase::connected) << controller->state().failureReason.value_or("") << "\n"
                                                              << readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"));
    const auto connectMs = connecting.elapsed();
    std::cerr << "toggle to connected: " << connectMs << " ms\n";

    // The REALITY profile came first and failed at once: the engine refused it, which ended its
    // tunnel; it was not the time limit for a tunnel that never comes up.
    EXPECT_EQ(controller->state().profile->id, wsTlsProfile);
    const auto &health = controller->transportHealth();
    ASSERT_TRUE(health.contains(realityProfile));
    EXPECT_EQ(health.at(realityProfile).consecutiveFailures, 1);
    ASSERT_TRUE(health.contains(wsTlsProfile));
    EXPECT_TRUE(health.at(wsTlsProfile).lastSuccessAtEpochMs.has_value());
    EXPECT_LT(connectMs, std::chrono::milliseconds(kelvra::vpn::VpnController::tunnelUpLimit).count());
    EXPECT_NE(
        readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"))
            .find("the extension failed to start: v2ray 4.34 / streamSettings.security / reality is not supported"),
        std::string::npos);
    EXPECT_EQ(phases.front(), VpnPhase::awaitingPermission);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), VpnPhase::failed), 0);
    expectTheExtensionsIdentity();

    // An ordinary user's download goes through the tunnel, byte for byte.
    const QByteArray body = downloadAsOrdinaryUser(env_.at("KELVRA_DEMO_BLOB_URL"));
    const std::string expectedDigest = readText(env_.at("KELVRA_DEMO_BLOB_SHA256")).substr(0, 64);
    EXPECT_EQ(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().toStdString(), expectedDigest);
    EXPECT_GT(body.size(), 1024 * 1024);

    // The status events carry the totals, which grow with the download; the speeds are positive.
    EXPECT_TRUE(runLoopUntil([&] { return controller->state().bytesIn >= body.size(); }, 10s))
        << controller->state().bytesIn;
    EXPECT_TRUE(std::is_sorted(totalsIn.begin(), totalsIn.end()));
    EXPECT_TRUE(runLoopUntil([&] { return bestDownSpeed > 0 && bestUpSpeed > 0; }, 5s));

    // Routes the local network pushes (half the address space each, via its gateway) do not take
    // the download out of the tunnel: the tunnel's totals grow by all of it again.
    const std::int64_t inBefore = controller->state().bytesIn;
    const std::string gateway = env_.at("KELVRA_DEMO_VPN_SERVER");
    for (const char *half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        ASSERT_EQ(shell(std::string("ip route add ") + half + " via " + gateway), "");
    }
    const QByteArray again = downloadAsOrdinaryUser(env_.at("KELVRA_DEMO_BLOB_URL"));
    EXPECT_EQ(again.size(), body.size());
    EXPECT_TRUE(runLoopUntil([&] { return controller->state().bytesIn >= inBefore + again.size(); }, 10s))
        << controller->state().bytesIn - inBefore << " of " << again.size() << " bytes came through the tunnel";
    for (const char *half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        shell(std::string("ip route del ") + half);
    }
    // IPv6 is refused for everyone but the extension while connected.
    EXPECT_NE(shell("ip -6 rule show").find("unreachable"), std::string::npos) << shell("ip -6 rule show");

    // The privacy check and the speed check, as the window runs them, against the deployment's
    // pages: the IPv4 page sees the VPN server's address, IPv6 never leaves the device, and the
    // speed-test download arrives whole through the tunnel.
    auto &timers = kelvra::QtTimerSource::instance();
    kelvra::support::EgressCheck egress(kelvra::support::EgressCheck::networkFetch(timers), timers);
    const auto exit = runTask(egress.run(), 30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->ipv4Leg.ip, env_.at("KELVRA_DEMO_VPN_SERVER"));
    EXPECT_EQ(exit->ipv4Leg.loc, "NL");
    EXPECT_EQ(exit->ipv6Leg.ip, std::nullopt);
    EXPECT_FALSE(exit->isLeaking());
    EXPECT_EQ(exit->verdict().rfind("IPv6 did not leave the device.", 0), 0u) << exit->verdict();
    kelvra::support::SpeedCheck speed(
        kelvra::support::SpeedCheck::networkDownload(timers), kelvra::Clock::system(), timers);
    const auto measured = runTask(speed.run(), 90s);
    ASSERT_TRUE(measured.has_value());
    EXPECT_TRUE(measured->ok()) << measured->summary();
    EXPECT_EQ(measured->bytes, kelvra::support::SpeedCheck::byteCount);
    EXPECT_GT(measured->mbps(), 0.0);
    std::cerr << "speed check through the tunnel: " << measured->summary() << "\n";

    // Disconnecting takes everything back.
    kelvra::async::detach(controller->toggle(profiles));
    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::disconnected; }, 20s));
    expectNothingLeft();
}

// A tunnel whose engine and forwarder run but whose server never answers is no connection: its
// start fails on the check that traffic crosses, the profile is recorded failed, and the working
// profile is up within the limit.
TEST_F(WholeChain, ConnectsPastAServerThatNeverAnswers)
{
    auto &client = startClient();
    auto *controller = client.controller();
    ASSERT_NE(controller, nullptr);
    const auto profiles = client.startup().initialProfiles();
    if (ids(profiles) != std::vector<std::string> {blackholedProfile, wsTlsProfile}) {
        GTEST_SKIP() << "needs the environment's blackholed-first profiles (demo_env.sh --profiles blackholed-first)";
    }

    std::vector<std::string> connectedProfiles;
    QObject::connect(controller, &kelvra::vpn::VpnController::changed, [&] {
        const auto &state = controller->state();
        if (state.phase == VpnPhase::connected && state.profile
            && (connectedProfiles.empty() || connectedProfiles.back() != state.profile->id)) {
            connectedProfiles.push_back(state.profile->id);
        }
    });

    QElapsedTimer connecting;
    connecting.start();
    kelvra::async::detach(controller->toggle(profiles));
    // The dead profile's failure is recorded just before the next profile is dialled.
    ASSERT_TRUE(runLoopUntil([&] { return controller->transportHealth().contains(blackholedProfile); }, 60s));
    const auto deadProfileMs = connecting.elapsed();
    ASSERT_TRUE(runLoopUntil(
        [&] {
            return controller->state().phase == VpnPhase::connected || controller->state().phase == VpnPhase::failed;
        },
        60s));
    const auto connectMs = connecting.elapsed();
    const std::string serviceLog = readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"));
    ASSERT_EQ(controller->state().phase, VpnPhase::connected) << controller->state().failureReason.value_or("") << "\n"
                                                              << serviceLog;
    std::cerr << "dead server passed after " << deadProfileMs << " ms, toggle to connected past it: " << connectMs
              << " ms\n";

    // Only the working profile ever counted as connected; the dead one is recorded failed.
    EXPECT_EQ(connectedProfiles, (std::vector<std::string> {wsTlsProfile}));
    const auto &health = controller->transportHealth();
    ASSERT_TRUE(health.contains(blackholedProfile));
    EXPECT_EQ(health.at(blackholedProfile).consecutiveFailures, 1);
    EXPECT_FALSE(health.at(blackholedProfile).lastSuccessAtEpochMs.has_value());
    EXPECT_TRUE(health.at(wsTlsProfile).lastSuccessAtEpochMs.has_value());
    EXPECT_NE(serviceLog.find("No traffic crossed the tunnel within 6 s"), std::string::npos) << serviceLog;
    // The dead profile costs its check's budget of 6 s and its start and teardown, about 8 s in
    // all (7.6 s measured here), not the 30-second limit; the margin is for a loaded machine.
    EXPECT_LT(deadProfileMs, 10000);
    EXPECT_LT(connectMs, 12000);

    const QByteArray page = downloadAsOrdinaryUser(env_.at("KELVRA_DEMO_WEB_URL"));
    EXPECT_NE(page.indexOf("It works"), -1);

    kelvra::async::detach(controller->toggle(profiles));
    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::disconnected; }, 20s));
    expectNothingLeft();
}

// A working server behind a slow link (800 ms round trip: the environment's --server-delay 400)
// is a connection: the start's check that traffic crosses gives the answer the time the watchdog
// would give it, and the working profile is up in one try.
TEST_F(WholeChain, ConnectsToAServerBehindASlowLink)
{
    if (env_.count("KELVRA_DEMO_SERVER_DELAY_MS") == 0 || std::stoi(env_.at("KELVRA_DEMO_SERVER_DELAY_MS")) < 400) {
        GTEST_SKIP() << "needs the environment's slow link (demo_env.sh --server-delay 400)";
    }
    auto &client = startClient();
    auto *controller = client.controller();
    ASSERT_NE(controller, nullptr);
    const auto profiles = client.startup().initialProfiles();
    ASSERT_EQ(ids(profiles), (std::vector<std::string> {realityProfile, wsTlsProfile}));

    QElapsedTimer connecting;
    connecting.start();
    kelvra::async::detach(controller->toggle(profiles));
    ASSERT_TRUE(runLoopUntil(
        [&] {
            return controller->state().phase == VpnPhase::connected || controller->state().phase == VpnPhase::failed;
        },
        90s));
    const std::string serviceLog = readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"));
    ASSERT_EQ(controller->state().phase, VpnPhase::connected) << controller->state().failureReason.value_or("") << "\n"
                                                              << serviceLog;
    std::cerr << "toggle to connected over the slow link: " << connecting.elapsed() << " ms\n";
    EXPECT_EQ(controller->state().profile->id, wsTlsProfile);
    EXPECT_EQ(controller->transportHealth().at(wsTlsProfile).consecutiveFailures, 0);
    EXPECT_EQ(serviceLog.find("No traffic crossed the tunnel"), std::string::npos) << serviceLog;

    const QByteArray page = downloadAsOrdinaryUser(env_.at("KELVRA_DEMO_WEB_URL"));
    EXPECT_NE(page.indexOf("It works"), -1);

    kelvra::async::detach(controller->toggle(profiles));
    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::disconnected; }, 20s));
    expectNothingLeft();
}

// The extension's watchdog ends a tunnel whose server went away: the profile counts as failed and
// the state tells the connection was lost. Runs with the extension whose watchdog clock is sixty
// times faster (fast_watchdog_extension), so its three one-minute checks take seconds.
TEST_F(WholeChain, ATunnelTheWatchdogEndsIsItsProfilesFailure)
{
    auto &client = startClient();
    auto *controller = client.controller();
    ASSERT_NE(controller, nullptr);
    const auto profiles = client.startup().initialProfiles();
    kelvra::async::detach(controller->toggle(profiles));
    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::connected; }, 60s))
        << controller->state().failureReason.value_or("");
    ASSERT_EQ(controller->state().profile->id, wsTlsProfile);
    // Checks pass while the server is there.
    runLoopUntil([] { return false; }, 3s);
    ASSERT_EQ(controller->state().phase, VpnPhase::connected);

    // The VPN server goes away.
    std::istringstream pids(readText(env_.at("KELVRA_DEMO_DIR") + "/pids"));
    std::string pid;
    std::string name;
    bool stopped = false;
    while (pids >> pid >> name) {
        if (name == "vpn-server") {
            stopped = shell("kill -TERM " + pid + " && echo stopped").find("stopped") != std::string::npos;
        }
    }
    ASSERT_TRUE(stopped);

    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase != VpnPhase::connected; }, 30s));
    EXPECT_EQ(controller->state().phase, VpnPhase::disconnected);
    EXPECT_EQ(controller->state().failureReason, "connectionLost");
    EXPECT_EQ(controller->transportHealth().at(wsTlsProfile).consecutiveFailures, 1);
    EXPECT_NE(readText(env_.at("KELVRA_DEMO_NETEXTD_LOG")).find("Tunnel watchdog failed 3 consecutive checks"),
        std::string::npos)
        << readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"));
    expectNothingLeft();
}

// The extension's engine (in the client namespace, the extension's user, run from its in-memory
// image and so known by its command line) and that engine's parent, its supervisor.
std::pair<std::string, std::string> engineAndSupervisor(const std::map<std::string, std::string> &env)
{
    const passwd *user = ::getpwnam(env.at("KELVRA_DEMO_EXTENSION_USER").c_str());
    if (user == nullptr) {
        return {};
    }
    std::istringstream pids(shell("ip netns pids " + env.at("KELVRA_DEMO_CLIENT_NS")));
    for (std::string pid; pids >> pid;) {
        const std::string status = readText("/proc/" + pid + "/status");
        if (readText("/proc/" + pid + "/cmdline").rfind("/usr/bin/v2ray", 0) != 0
            || status.find("\nUid:\t" + std::to_string(user->pw_uid) + "\t") == std::string::npos) {
            continue;
        }
        const auto parent = status.find("\nPPid:\t");
        if (parent == std::string::npos) {
            continue;
        }
        const auto begin = parent + 7;
        return {pid, status.substr(begin, status.find('\n', begin) - begin)};
    }
    return {};
}

// An engine that dies while connected, or its supervisor, ends the tunnel within seconds: the
// extension ends the tunnel as soon as its engine is gone ("XRay exited unexpectedly"), the window
// reads a closed tunnel that counts against no profile, and nothing of the tunnel or its processes
// is left.
TEST_F(WholeChain, ATunnelWhoseEngineDiesEndsAtOnceAsClosed)
{
    auto &client = startClient();
    auto *controller = client.controller();
    ASSERT_NE(controller, nullptr);
    const auto profiles = client.startup().initialProfiles();
    for (const bool supervisor : {false, true}) {
        SCOPED_TRACE(supervisor ? "the supervisor killed" : "the engine killed");
        kelvra::async::detach(controller->toggle(profiles));
        ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::connected; }, 60s))
            << controller->state().failureReason.value_or("") << "\n"
            << readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"));
        ASSERT_EQ(controller->state().profile->id, wsTlsProfile);
        const int failuresBefore = controller->transportHealth().at(wsTlsProfile).consecutiveFailures;
        const auto [engine, parent] = engineAndSupervisor(env_);
        ASSERT_FALSE(engine.empty()) << "the extension's engine runs";
        ASSERT_FALSE(parent.empty());

        QElapsedTimer ending;
        ending.start();
        ASSERT_EQ(shell("kill -KILL " + (supervisor ? parent : engine) + " && echo killed"), "killed\n");
        ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase != VpnPhase::connected; }, 15s))
            << "the window still says connected";
        std::cerr << "kill to not connected: " << ending.elapsed() << " ms\n";
        ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::disconnected; }, 15s));
        EXPECT_EQ(controller->state().failureReason, "tunnelClosed");
        EXPECT_EQ(controller->transportHealth().at(wsTlsProfile).consecutiveFailures, failuresBefore);
        EXPECT_NE(readText(env_.at("KELVRA_DEMO_NETEXTD_LOG")).find("XRay exited unexpectedly"), std::string::npos)
            << readText(env_.at("KELVRA_DEMO_NETEXTD_LOG"));
        EXPECT_TRUE(processGone(std::stoi(engine), 10s)) << "the engine is gone";
        EXPECT_TRUE(processGone(std::stoi(parent), 10s)) << "its supervisor is gone";
        expectNothingLeft();
    }
}

TEST_F(WholeChain, ASecondRunAdoptsTheTunnelAnEarlierRunLeftRunning)
{
    // The first run connects and ends without disconnecting, as a closed window does.
    const auto first = runProgram(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--connect-and-leave"), QString::fromStdString((dir_.path() / "config").string()),
            QString::fromStdString((dir_.path() / "state").string())},
        120s);
    ASSERT_EQ(first.exitCode, 0) << first.errors.toStdString();
    EXPECT_NE(networkState(), cleanState_);

    auto &client = startClient();
    auto *controller = client.controller();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::connected; }, 20s));
    EXPECT_EQ(controller->state().profile->id, wsTlsProfile);
    EXPECT_TRUE(controller->state().connectedSince.has_value());

    const QByteArray page = downloadAsOrdinaryUser(env_.at("KELVRA_DEMO_WEB_URL"));
    EXPECT_NE(page.indexOf("It works"), -1);

    kelvra::async::detach(controller->disconnectNow());
    ASSERT_TRUE(runLoopUntil([&] { return controller->state().phase == VpnPhase::disconnected; }, 20s));
    expectNothingLeft();
}

// The first run of the adoption case: connects and leaves the process without disconnecting.
int connectAndLeave(const std::string &configDir, const std::string &stateDir)
{
    const auto env = kelvra::e2e::demoEnvironment();
    if (env.empty()) {
        return 2;
    }
    ChainClient client(env.at("KELVRA_NETEXT_SOCKET"), configDir, stateDir);
    if (!client.waitUntilStarted(30s)) {
        return 3;
    }
    auto *controller = client.controller();
    kelvra::async::detach(controller->toggle(client.startup().initialProfiles()));
    if (!runLoopUntil([&] { return controller->state().phase == VpnPhase::connected; }, 60s)) {
        return 4;
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--connect-and-leave") {
        return connectAndLeave(argv[2], argv[3]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The clients stay alive to the end (see startClient): leave without tearing them down.
    std::fflush(nullptr);
    std::_Exit(result);
}
