// The service process killed outright, its extension killed outright, and the service started
// again: nothing applied may be left without a revert.

#include "kelvra/netext/protocol.h"
#include "service_harness.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelvra::netext;
using namespace kelvra::netext::testing;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> readLines(const std::filesystem::path &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::size_t countLines(const std::filesystem::path &path, const std::string &line)
{
    const auto lines = readLines(path);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Gone, or a zombie nobody reaps: either way no longer running.
bool processEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

std::string text(const std::optional<Bytes> &bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

class Daemon {
public:
    // wrapper, when given, is the command the service runs under (a confinement).
    Daemon(std::filesystem::path socket, std::filesystem::path state, std::filesystem::path log,
        std::string resolvConf = {}, std::vector<std::string> wrapper = {})
    {
        ::unlink(socket.c_str()); // a dead service leaves its socket behind
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!wrapper.empty()) {
                std::vector<std::string> arguments = wrapper;
                for (const std::string &argument :
                    {std::string(NETEXT_TEST_DAEMON), socket.string(), state.string(), log.string()}) {
                    arguments.push_back(argument);
                }
                std::vector<char *> argv;
                for (std::string &argument : arguments) {
                    argv.push_back(argument.data());
                }
                argv.push_back(nullptr);
                ::execvp(argv[0], argv.data());
            } else if (resolvConf.empty()) {
                ::execl(NETEXT_TEST_DAEMON, NETEXT_TEST_DAEMON, socket.c_str(), state.c_str(), log.c_str(), nullptr);
            } else {
                ::execl(NETEXT_TEST_DAEMON, NETEXT_TEST_DAEMON, socket.c_str(), state.c_str(), "--real",
                    resolvConf.c_str(), nullptr);
            }
            ::_exit(127);
        }
        struct stat st { };
        eventually([&] { return ::stat(socket.c_str(), &st) == 0; });
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void killHard()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Stops the service as systemd does (SIGTERM); true once it has left by itself.
    bool terminate()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool left = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (left) {
            pid_ = -1;
        }
        return left && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    void signal(int number) { ::kill(pid_, number); }
    // True once the service has left by itself with status 0, within the limit.
    bool leftWithin(std::chrono::milliseconds limit)
    {
        int status = 0;
        const bool left
            = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, static_cast<int>(limit.count()));
        if (left) {
            pid_ = -1;
        }
        return left && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Connects, registers and approves the test extension, and saves one configuration for it.
void connectWithApprovedConfiguration(NetextClient &client, std::string &id, const std::string &behaviour = "normal")
{
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(
        callSync(client, [&](auto done) { client.registerExtension(testExtensionId, testExtensionPath(), done); }),
        std::nullopt);
    ASSERT_EQ(callSync(client, [&](auto done) { client.approveExtension(testExtensionId, done); }), std::nullopt);
    TunnelConfiguration configuration = testConfiguration(behaviour);
    ASSERT_EQ(saveSync(client, configuration), std::nullopt);
    id = configuration.identifier;
}

bool startAndWaitConnected(NetextClient &client, const std::string &id)
{
    EXPECT_EQ(callSync(client, [&](auto done) { client.startTunnel(id, std::nullopt, done); }), std::nullopt);
    return waitFor(client, [&] { return client.status(id) == VpnStatus::connected; });
}

TEST(RestartTest, KilledExtensionAndKilledServiceLeaveNothingApplied)
{
    KELVRA_REQUIRE_ROOT("starts the service and its extension as other users");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    kelvra::testing::TempDir dir("netext-restart");
    const auto socket = dir.path() / "control.sock";
    const auto state = dir.path() / "state";
    const auto log = dir.path() / "applier.log";

    auto daemon = std::make_unique<Daemon>(socket, state, log);
    NetextClient client(socket.string());
    std::string id;
    ASSERT_NO_FATAL_FAILURE(connectWithApprovedConfiguration(client, id));
    auto startAndWait = [&] { return startAndWaitConnected(client, id); };

    // The extension killed: the session ends and what it applied is cleared.
    ASSERT_TRUE(startAndWait());
    EXPECT_EQ(countLines(log, "apply 127.0.0.1"), 1u);
    const pid_t first = extensionPid(client);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitFor(client, [&] { return client.status(id) == VpnStatus::disconnected; }));
    EXPECT_EQ(countLines(log, "clear"), 1u);

    // The service killed: its extension dies with it, the client reports the tunnel down, and
    // the next start of the service reverts what the dead one left applied.
    ASSERT_TRUE(startAndWait());
    const pid_t second = extensionPid(client);
    ASSERT_GT(second, 0);
    const auto clearsBefore = countLines(log, "clear");
    daemon->killHard();
    EXPECT_TRUE(eventually([&] { return processEnded(second); }));
    ASSERT_TRUE(waitFor(client, [&] { return !client.connected(); }));
    EXPECT_EQ(client.status(id), VpnStatus::disconnected);
    EXPECT_EQ(countLines(log, "clear"), clearsBefore);
    EXPECT_EQ(countLines(log, "revertLeftovers"), 1u);

    int changes = 0;
    client.addConfigurationObserver([&] { ++changes; });
    daemon = std::make_unique<Daemon>(socket, state, log);
    EXPECT_EQ(countLines(log, "revertLeftovers"), 2u);
    auto list = listSync(client);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].identifier, id);
    EXPECT_EQ(list[0].status, VpnStatus::disconnected);
    // Reconnecting told the observers that what they loaded may be stale.
    EXPECT_EQ(changes, 1);
    // The registry and its approval survive the restart.
    EXPECT_TRUE(startAndWait());
}

// systemd's stop of the service ends its sessions the way a stop request does: the extension
// hears the stop, clears its settings and leaves with its own end, its temporary files gone.
TEST(RestartTest, StoppingTheServiceEndsEachSessionAsAStopDoes)
{
    KELVRA_REQUIRE_ROOT("starts the service and its extension as other users");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    kelvra::testing::TempDir dir("netext-terminate");
    const auto socket = dir.path() / "control.sock";
    const auto log = dir.path() / "applier.log";

    Daemon daemon(socket, dir.path() / "state", log);
    NetextClient client(socket.string());
    std::string id;
    ASSERT_NO_FATAL_FAILURE(connectWithApprovedConfiguration(client, id));
    ASSERT_TRUE(startAndWaitConnected(client, id));
    const pid_t extension = extensionPid(client);
    ASSERT_GT(extension, 0);
    const std::string temporary = text(messageSync(client, id, "tmp"));
    ASSERT_TRUE(std::filesystem::is_directory(temporary)) << temporary;
    std::vector<VpnStatus> statuses;
    client.addStatusObserver([&](const std::string &, VpnStatus status) { statuses.push_back(status); });

    ASSERT_TRUE(daemon.terminate());
    EXPECT_TRUE(eventually([&] { return processEnded(extension); }));
    EXPECT_FALSE(std::filesystem::exists(temporary)) << "the extension was killed before its end";
    // The extension's stop ran (it reports the stop's reason through its settings) and cleared
    // what it applied.
    EXPECT_EQ(countLines(log, "apply stop-reason-0"), 1u);
    EXPECT_GE(countLines(log, "clear"), 1u);
    ASSERT_TRUE(waitFor(client, [&] { return !client.connected(); }));
    EXPECT_EQ(statuses, (std::vector<VpnStatus> {VpnStatus::disconnecting, VpnStatus::disconnected}));
}

// A second stop signal while the orderly stop waits for an extension that does not answer ends
// the session at once: its settings are reverted, the extension is killed, and the service leaves
// well before the stop deadline (six seconds) would have ended the wait.
TEST(RestartTest, ASecondSignalEndsAStuckStopAtOnce)
{
    KELVRA_REQUIRE_ROOT("starts the service and its extension as other users");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    for (const int second : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(second == SIGTERM ? "SIGTERM twice" : "SIGTERM, then SIGINT");
        kelvra::testing::TempDir dir("netext-second-signal");
        const auto socket = dir.path() / "control.sock";
        const auto log = dir.path() / "applier.log";
        Daemon daemon(socket, dir.path() / "state", log);
        NetextClient client(socket.string());
        std::string id;
        ASSERT_NO_FATAL_FAILURE(connectWithApprovedConfiguration(client, id, "hangStop"));
        ASSERT_TRUE(startAndWaitConnected(client, id));
        const pid_t extension = extensionPid(client);
        ASSERT_GT(extension, 0);
        ASSERT_EQ(countLines(log, "clear"), 0u);

        const auto first = std::chrono::steady_clock::now();
        daemon.signal(SIGTERM);
        ASSERT_TRUE(waitFor(client, [&] { return client.status(id) == VpnStatus::disconnecting; }));
        EXPECT_FALSE(processEnded(extension)) << "the extension that does not answer is still waited for";
        daemon.signal(second);
        ASSERT_TRUE(daemon.leftWithin(20s));
        EXPECT_LT(std::chrono::steady_clock::now() - first, 5s) << "the stop deadline was waited for";
        EXPECT_TRUE(eventually([&] { return processEnded(extension); }));
        EXPECT_EQ(countLines(log, "clear"), 1u) << "the session's settings were not reverted";
        EXPECT_EQ(countLines(log, "apply stop-reason-0"), 0u);
    }
}

std::string run(const std::string &command)
{
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same, with the machine's real applier in the test's namespace: after the extension's death
// and after the service's death and restart, no rule, route, device or resolver change is left.
TEST(RestartTest, RealNetworkChangesAreUndoneAfterEachKill)
{
    KELVRA_REQUIRE_ROOT("changes routes, rules and links in a private network namespace");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    run("ip link set lo up");
    kelvra::testing::TempDir dir("netext-real");
    const auto socket = dir.path() / "control.sock";
    const auto state = dir.path() / "state";
    const auto resolvConf = dir.path() / "resolv.conf";
    const std::string originalResolvConf = "nameserver 127.0.0.53\noptions edns0\n";
    std::ofstream(resolvConf) << originalResolvConf;
    const std::string pristineRules = run("ip -4 rule show");
    const std::string pristineRoutes = run("ip -4 route show table all");
    auto pristine = [&] {
        return run("ip -4 rule show") == pristineRules && run("ip -4 route show table all") == pristineRoutes
            && run("ip -o link show").find("kelvratun0") == std::string::npos
            && readAll(resolvConf) == originalResolvConf;
    };

    auto daemon = std::make_unique<Daemon>(socket, state, dir.path() / "unused.log", resolvConf.string());
    NetextClient client(socket.string());
    std::string id;
    ASSERT_NO_FATAL_FAILURE(connectWithApprovedConfiguration(client, id));
    auto startAndWait = [&] { return startAndWaitConnected(client, id); };

    ASSERT_TRUE(startAndWait());
    EXPECT_EQ(text(messageSync(client, id, "tun")), "kelvratun0");
    EXPECT_NE(run("ip -4 rule show").find("uidrange 65534-65534"), std::string::npos) << run("ip -4 rule show");
    EXPECT_NE(readAll(resolvConf).find("192.0.2.53"), std::string::npos);

    ASSERT_EQ(::kill(extensionPid(client), SIGKILL), 0);
    ASSERT_TRUE(waitFor(client, [&] { return client.status(id) == VpnStatus::disconnected; }));
    EXPECT_TRUE(pristine()) << run("ip -4 rule show") << readAll(resolvConf);

    ASSERT_TRUE(startAndWait());
    daemon->killHard();
    ASSERT_FALSE(pristine()) << "the killed service left its changes for the next start to revert";
    daemon = std::make_unique<Daemon>(socket, state, dir.path() / "unused.log", resolvConf.string());
    EXPECT_TRUE(eventually(pristine)) << run("ip -4 rule show") << readAll(resolvConf);
}

// setpriv's arguments for the confinement the service's unit gives it: its capability bounding
// set and no new privileges.
std::vector<std::string> unitConfinement()
{
    std::ifstream unit(NETEXTD_UNIT);
    std::string line;
    std::string set = "-all";
    while (std::getline(unit, line)) {
        if (line.rfind("CapabilityBoundingSet=", 0) != 0) {
            continue;
        }
        std::istringstream names(line.substr(line.find('=') + 1));
        std::string name;
        while (names >> name) {
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            set += ",+" + name.substr(name.rfind("cap_", 0) == 0 ? 4 : 0);
        }
    }
    return {"setpriv", "--no-new-privs", "--bounding-set", set};
}

// The service as its unit confines it (no capability to override a file's mode) makes the
// application-group container, repairs one an earlier run left without access, and serves it.
TEST(ConfinedServiceTest, TheContainerIsMadeAndServedUnderTheUnitsCapabilities)
{
    KELVRA_REQUIRE_ROOT("runs the service under its unit's capabilities");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    const auto confinement = unitConfinement();
    ASSERT_NE(confinement.back(), "-all") << "no capability bounding set in " << NETEXTD_UNIT;
    kelvra::testing::TempDir dir("netext-confined");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const auto state = dir.path() / "state";
    const auto containers = state / "containers";
    ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(containers.c_str(), 0755), 0);
    // What the earlier service left: a container nobody, root included, may open, holding the
    // extension's log readable by the group, and a member's file at the forwarder log's name
    // with a directory of the member's at its set-aside name.
    const auto old = containers / "group.com.example.old";
    ASSERT_EQ(::mkdir(old.c_str(), 0), 0);
    std::ofstream(old / "morvane_vless_tunnel_debug.log") << "earlier line\n";
    ASSERT_EQ(::chown((old / "morvane_vless_tunnel_debug.log").c_str(), testExtensionUid, testGroup), 0);
    ASSERT_EQ(::chmod((old / "morvane_vless_tunnel_debug.log").c_str(), 0640), 0);
    std::ofstream(old / "fwd-socks5-tunnel.log") << "planted\n";
    ASSERT_EQ(::chown((old / "fwd-socks5-tunnel.log").c_str(), memberA.uid, memberA.gid), 0);
    ASSERT_EQ(::mkdir((old / "fwd-socks5-tunnel.log.set-aside").c_str(), 0755), 0);
    ASSERT_EQ(::chown((old / "fwd-socks5-tunnel.log.set-aside").c_str(), memberA.uid, memberA.gid), 0);
    ASSERT_EQ(::chmod(old.c_str(), 0), 0);

    Daemon daemon(dir.path() / "control.sock", state, dir.path() / "applier.log", {}, confinement);
    auto member = connectAs(dir.path() / "control.sock", memberA, 1);
    ASSERT_EQ(member.size(), 1u);
    for (const std::string group : {"group.com.example.test", "group.com.example.old"}) {
        SCOPED_TRACE(group);
        const auto answer = ask(member[0].get(), encodeRequest(ContainerRequest {group}));
        ASSERT_EQ(codeOf(answer), 0) << (answer ? answer->dump() : std::string("no answer"));
        const std::string path = (*answer)["result"].value("path", std::string());
        EXPECT_EQ(path, (containers / group).string());
        struct stat st { };
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 01770u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, testGroup);
        // The extension's files wait there, its own and its user's alone; a member may add files
        // of its own.
        for (const char *name : {"morvane_vless_tunnel_debug.log", "fwd-socks5-tunnel.log"}) {
            ASSERT_EQ(::lstat((std::filesystem::path(path) / name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(st.st_uid, testExtensionUid) << name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t groups[] = {testGroup};
            if (::setgroups(1, groups) != 0 || ::setresgid(memberA.gid, memberA.gid, memberA.gid) != 0
                || ::setresuid(memberA.uid, memberA.uid, memberA.uid) != 0) {
                ::_exit(3);
            }
            const int fd = ::open((path + "/app.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The extension's earlier lines stay with it; the member's file is set aside beside the
    // member's directory.
    EXPECT_EQ(std::filesystem::file_size(old / "morvane_vless_tunnel_debug.log"), std::string("earlier line\n").size());
    std::vector<std::string> setAside;
    for (const auto &entry : std::filesystem::directory_iterator(old)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("fwd-socks5-tunnel.log.set-aside", 0) == 0) {
            setAside.push_back(std::filesystem::is_directory(entry.path()) ? "directory" : "file");
        }
    }
    std::sort(setAside.begin(), setAside.end());
    EXPECT_EQ(setAside, (std::vector<std::string> {"directory", "file"}));
}

} // namespace
