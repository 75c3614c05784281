// The service process killed outright, its extension killed outright, and the service started
// again: nothing applied may be left without a revert.

#include "service_harness.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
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

bool eventually(const std::function<bool()> &predicate)
{
    for (int i = 0; i < 250; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class Daemon {
public:
    Daemon(std::filesystem::path socket, std::filesystem::path state, std::filesystem::path log,
        std::string resolvConf = {})
    {
        ::unlink(socket.c_str()); // a dead service leaves its socket behind
        pid_ = ::fork();
        if (pid_ == 0) {
            if (resolvConf.empty()) {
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

private:
    pid_t pid_ = -1;
};

pid_t extensionPid(NetextClient &client)
{
    nlohmann::json status;
    bool finished = false;
    client.serviceStatus([&](std::optional<Error>, nlohmann::json result) {
        status = std::move(result);
        finished = true;
    });
    waitFor(client, [&] { return finished; });
    for (const auto &session : status.value("sessions", nlohmann::json::array())) {
        if (session["pid"].is_number())
            return session["pid"].get<pid_t>();
    }
    return -1;
}

// Connects, registers and approves the test extension, and saves one configuration for it.
void connectWithApprovedConfiguration(NetextClient &client, std::string &id)
{
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(
        callSync(client, [&](auto done) { client.registerExtension(testExtensionId, testExtensionPath(), done); }),
        std::nullopt);
    ASSERT_EQ(callSync(client, [&](auto done) { client.approveExtension(testExtensionId, done); }), std::nullopt);
    TunnelConfiguration configuration = testConfiguration("normal");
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

} // namespace
