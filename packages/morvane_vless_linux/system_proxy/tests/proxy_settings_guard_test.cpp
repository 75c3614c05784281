// The guard across processes: a host that sets the desktop's proxies runs as a process of its own
// (proxy_settings_test_host) and is killed or ends normally; the store is a private keyfile, read
// afresh as another program would.

#include "desktop_proxy_settings.h"
#include "kelvra/system/paths.h"
#include "kelvra/testing/staged_program.h"
#include "proxy_settings_guard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace morvane_vless_linux {
namespace {

using namespace std::chrono_literals;
using proxy_test::configuredBeforeGlib;
using proxy_test::freshStore;
using proxy_test::privateConfigHome;
using proxy_test::schemaInstalled;
using proxy_test::usersOwnSetup;

// Waits, up to a deadline, for the condition to hold.
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds within = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

ProxySettingsValues storeNow()
{
    return freshStore()->read();
}

std::string describe(const ProxySettingsValues &values)
{
    return "mode " + values.mode + ", HTTP " + values.httpHost + ":" + std::to_string(values.httpPort) + ", SOCKS "
        + values.socksHost + ":" + std::to_string(values.socksPort);
}

// The children of every thread of the process.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
        std::ifstream file(task.path() / "children");
        for (pid_t child = 0; file >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

// Whether the process is blocked reading its standard input (read and recvmsg are system calls 0
// and 47 on x86-64).
bool readingStandardInput(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string call;
    std::string descriptor;
    file >> call >> descriptor;
    return (call == "0" || call == "47") && descriptor == "0x0";
}

// A host process: its standard input and output are pipes to the test.
struct HostProcess {
    pid_t pid = -1;
    int input = -1;
    FILE *output = nullptr;

    std::string readLine() const
    {
        char *line = nullptr;
        std::size_t size = 0;
        const ssize_t got = ::getline(&line, &size, output);
        std::string text = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : std::string();
        std::free(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    void send(const std::string &line) const
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

class ProxySettingsGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(configuredBeforeGlib);
        if (!schemaInstalled()) {
            GTEST_SKIP() << "org.gnome.system.proxy is not installed";
        }
        // The guard outlives its host: it then becomes this process's child, to be waited for.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        stateFile = privateConfigHome() / "kelvra"
            / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
        freshStore()->write(usersOwnSetup);
    }
    void TearDown() override
    {
        closeHostPipes();
        // The host first: what it started is then this process's to end.
        for (const pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Waits for a process that was started here; it is then no longer ended at the test's end.
    int reap(pid_t pid)
    {
        int status = -1;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        std::erase(started, pid);
        return status;
    }

    void closeHostPipes()
    {
        if (host.input >= 0) {
            ::close(host.input);
        }
        if (host.output) {
            std::fclose(host.output);
        }
        host = {};
    }

    // Starts the host in a process group of its own, as a terminal starts a job, and waits until
    // its proxies are set; its one guard is then its one child besides the long-lived one it reports.
    // `asUser`: a command line the host runs under (e.g. setpriv to another user).
    // `program`: the host's executable (another user needs a staged copy of the build tree's).
    void startHost(const std::vector<std::string> &flags, const std::vector<std::string> &asUser = {},
        const std::string &program = KELVRA_PROXY_SETTINGS_TEST_HOST)
    {
        closeHostPipes();
        guard = -1;
        std::vector<std::string> arguments = asUser;
        arguments.push_back(program);
        arguments.push_back(stateFile.string());
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        std::vector<char *> argv;
        for (auto &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int toHost[2];
        int fromHost[2];
        ASSERT_EQ(::pipe2(toHost, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(fromHost, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        const int failed = ::posix_spawn(&host.pid, argv.front(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toHost[0]);
        ::close(fromHost[1]);
        host.input = toHost[1];
        host.output = ::fdopen(fromHost[0], "r");
        ASSERT_EQ(failed, 0);
        started.push_back(host.pid);

        std::istringstream answer(host.readLine());
        std::string word;
        pid_t otherChild = -1;
        answer >> word >> otherChild;
        ASSERT_EQ(word, "set");
        if (otherChild > 0) {
            started.push_back(otherChild);
        }
        std::vector<pid_t> guards;
        for (const pid_t child : childrenOf(host.pid)) {
            if (child != otherChild) {
                guards.push_back(child);
                started.push_back(child);
            }
        }
        if (std::find(flags.begin(), flags.end(), "--no-guard") != flags.end()) {
            ASSERT_TRUE(guards.empty()) << "a guard although none was asked for";
            return;
        }
        ASSERT_EQ(guards.size(), 1u) << "one guard for the host's two sets";
        guard = guards.front();
    }

    // The exit status of a child of this process (the guard is one once its host is gone).
    std::optional<int> exitStatus(pid_t pid)
    {
        int status = 0;
        std::optional<int> exited;
        eventually([&] {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                std::erase(started, pid);
            }
            return exited.has_value();
        });
        return exited;
    }

    std::filesystem::path stateFile;
    HostProcess host;
    pid_t guard = -1;
    std::vector<pid_t> started;
};

TEST_F(ProxySettingsGuard, AHostThatEndsWithoutClearingHasItsSettingsGivenBackAndItsLockFreed)
{
    struct Case {
        const char *name;
        int signal;
        bool toItsProcessGroup; // the terminal's signals reach the whole job
    };
    const Case cases[] = {
        {"kill -9 of the host", SIGKILL, false},
        {"Ctrl-C in the host's terminal", SIGINT, true},
        {"the host's terminal hung up", SIGHUP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshStore()->write(usersOwnSetup);
        // The host has a child that outlives it, as an engine might: it must not keep the guard waiting.
        ASSERT_NO_FATAL_FAILURE(startHost({"--with-child"}));
        const ProxySettingsValues ours = storeNow();
        ASSERT_EQ(ours.mode, "manual");
        ASSERT_EQ(ours.httpPort, 10809);
        ASSERT_EQ(ours.socksPort, 10808);
        ASSERT_TRUE(eventually([&] { return readingStandardInput(guard); }));

        ASSERT_EQ(::kill(c.toItsProcessGroup ? -host.pid : host.pid, c.signal), 0);
        reap(host.pid);
        EXPECT_TRUE(eventually([&] { return storeNow() == usersOwnSetup && !std::filesystem::exists(stateFile); }))
            << "the desktop still points at " << describe(storeNow());
        EXPECT_EQ(exitStatus(guard), 0) << "the guard ends once it has acted";
        // Neither the guard nor anything else keeps the ended host's lock.
        const int lock = kelvra::paths::lockExclusively(stateFile.string() + ".lock");
        EXPECT_GE(lock, 0) << "the state file's lock is still held";
        ::close(lock);
    }
}

TEST_F(ProxySettingsGuard, LeavesTheSettingsToItsRunningHostAndToTheUserAfterANormalExit)
{
    ASSERT_NO_FATAL_FAILURE(startHost({}));
    const ProxySettingsValues ours = storeNow();
    ASSERT_EQ(ours.mode, "manual");
    ASSERT_TRUE(eventually([&] { return readingStandardInput(guard); })) << "the guard does not wait for its host";
    EXPECT_EQ(storeNow(), ours) << "the guard acted while its host runs";

    host.send("clear");
    ASSERT_EQ(host.readLine(), "cleared");
    EXPECT_EQ(storeNow(), usersOwnSetup);
    // The user changes a setting after the host gave them back; then the host ends normally.
    ProxySettingsValues usersChange = usersOwnSetup;
    usersChange.mode = "auto";
    usersChange.socksPort = 1081;
    freshStore()->write(usersChange);
    // The host lets go of its settings' object (as when its bridge goes) and lives on.
    host.send("end");
    ASSERT_EQ(host.readLine(), "ended");
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(guard)))
        << "the guard was not collected: it stays behind as a zombie of its host";
    std::erase(started, guard);
    ::close(host.input);
    host.input = -1;
    const int status = reap(host.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(storeNow(), usersChange) << "the guard overwrote the user's change: " << describe(storeNow());
}

// Another host of the user's (on a second display, or the next start) ran the proxy-only mode
// before: its store was open when the host it then replaces set the desktop's proxies. That host
// is killed with nothing to give its settings back; the claim gives back the user's values, and the
// next run saves those, not the dead host's ports.
TEST_F(ProxySettingsGuard, AClaimAfterAKilledHostGivesBackTheUsersValuesThoughItsStoreWasOpenBefore)
{
    constexpr const char *ownConfig = R"({"inbounds": [{"tag": "http_proxy", "port": 20809, "protocol": "http"}]})";
    GnomeSystemProxy::Options options;
    options.stateFile = stateFile;
    options.resolve = [](const std::string &) { return std::vector<std::string> {}; };
    GnomeSystemProxy second(options);
    ASSERT_EQ(second.claimSystemProxy(), std::nullopt);
    second.setSystemProxy(ownConfig, {});
    ASSERT_EQ(storeNow().httpPort, 20809);
    second.clearSystemProxy();
    second.releaseSystemProxy();
    ASSERT_EQ(storeNow(), usersOwnSetup);

    ASSERT_NO_FATAL_FAILURE(startHost({"--no-guard"}));
    ASSERT_EQ(storeNow().httpPort, 10809);
    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    reap(host.pid);

    EXPECT_EQ(second.claimSystemProxy(), std::nullopt);
    EXPECT_EQ(storeNow(), usersOwnSetup) << "the desktop still points at " << describe(storeNow());
    second.setSystemProxy(ownConfig, {});
    second.clearSystemProxy();
    EXPECT_EQ(storeNow(), usersOwnSetup) << "the dead host's values were saved as the user's: " << describe(storeNow());
}

// A free port on 127.0.0.1 a moment ago.
int freeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Another user's program: binds the port as soon as it can and prints every request it is sent,
// one line each, until its standard input ends.
constexpr const char *portSquatter = R"(
import select, socket, sys
port = int(sys.argv[1])
print("ready", flush=True)
def ended():
    return bool(select.select([sys.stdin], [], [], 0)[0])
while not ended():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    s.listen(128)
    s.settimeout(0.02)
    while not ended():
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        c.settimeout(0.2)
        try:
            data = c.recv(4096)
        except OSError:
            data = b""
        if data:
            print(data.decode(errors="replace").replace("\r", " ").replace("\n", " "), flush=True)
        c.close()
    break
)";

// Sends one request for the desktop to 127.0.0.1:port; true once it was handed to whoever listens.
bool sendRequest(int port, const std::string &request)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit {0, 100000};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool sent = ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ::close(socket);
    return sent;
}

TEST_F(ProxySettingsGuard, NoOtherUserGetsTheDesktopsPortsWhileTheSettingsPointAtThem)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    std::random_device random;
    const std::string desktopUser = std::to_string(42000 + random() % 10000);
    const std::string otherUser = std::to_string(52000 + random() % 10000);
    char home[] = "/tmp/kelvra-guard-ports-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    const std::shared_ptr<void> removeHome(nullptr, [&home](void *) { std::filesystem::remove_all(home); });
    ASSERT_EQ(::chown(home, std::stoi(desktopUser), std::stoi(desktopUser)), 0);
    const std::filesystem::path keyfile = std::filesystem::path(home) / "glib-2.0/settings/keyfile";
    const auto desktopPointsThere = [&keyfile] {
        std::ifstream file(keyfile);
        std::stringstream text;
        text << file.rdbuf();
        return text.str().find("mode='manual'") != std::string::npos;
    };

    const int httpPort = freeLoopbackPort();
    const int socksPort = freeLoopbackPort();

    // The desktop's user may not reach the build tree (a checkout in a private directory).
    const kelvra::testing::StagedProgram hostProgram(KELVRA_PROXY_SETTINGS_TEST_HOST);
    ASSERT_TRUE(hostProgram.staged()) << hostProgram.error();
    stateFile = std::filesystem::path(home) / "kelvra/system-proxy-saved.json";
    // The guard holds the ports for a second once the settings are given back (a few seconds in use).
    ASSERT_NO_FATAL_FAILURE(
        startHost({"--listen=" + std::to_string(httpPort) + "," + std::to_string(socksPort), "--grace=1000"},
            {"/usr/bin/setpriv", "--reuid", desktopUser, "--regid", desktopUser, "--clear-groups", "/usr/bin/env",
                std::string("XDG_CONFIG_HOME=") + home, std::string("HOME=") + home, "GSETTINGS_BACKEND=keyfile"},
            hostProgram.path()));
    ASSERT_TRUE(desktopPointsThere());
    ASSERT_TRUE(eventually([&] { return readingStandardInput(guard); }));
    // The other user, binding the desktop's HTTP proxy port in a loop.
    int toSquatter[2];
    int fromSquatter[2];
    ASSERT_EQ(::pipe2(toSquatter, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromSquatter, O_CLOEXEC), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::dup2(toSquatter[0], 0);
        ::dup2(fromSquatter[1], 1);
        const std::string port = std::to_string(httpPort);
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid", otherUser.c_str(), "--regid", otherUser.c_str(),
            "--clear-groups", "/usr/bin/python3", "-c", portSquatter, port.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(toSquatter[0]);
    ::close(fromSquatter[1]);
    FILE *squatterSaid = ::fdopen(fromSquatter[0], "r");
    const std::shared_ptr<void> endSquatter(nullptr, [&](void *) {
        if (toSquatter[1] >= 0) {
            ::close(toSquatter[1]);
        }
        ::kill(squatter, SIGKILL);
        ::waitpid(squatter, nullptr, 0);
        std::fclose(squatterSaid);
    });
    const auto squatterLine = [squatterSaid] {
        char *line = nullptr;
        std::size_t size = 0;
        const ssize_t got = ::getline(&line, &size, squatterSaid);
        std::string text = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : std::string();
        std::free(line);
        return text;
    };
    ASSERT_EQ(squatterLine(), "ready\n");

    // The desktop sends its requests to the port while its settings point there, across the kill,
    // and, as a program that reads the settings only now and then, for a while after they changed.
    // A request counts as sent there when the settings pointed there before it was sent.
    constexpr auto staleReads = 300ms;
    std::set<std::string> sentThere;
    std::atomic<bool> killed = false;
    std::size_t sentAfterTheKill = 0;
    std::size_t sentOnStaleSettings = 0;
    std::thread desktop([&] {
        std::optional<std::chrono::steady_clock::time_point> givenBack;
        for (int n = 0;; ++n) {
            if (!givenBack && killed && !desktopPointsThere()) {
                givenBack = std::chrono::steady_clock::now();
            }
            if (givenBack && std::chrono::steady_clock::now() - *givenBack > staleReads) {
                return;
            }
            if (!killed && !desktopPointsThere()) {
                continue;
            }
            const std::string secret = "SECRET-" + std::to_string(n) + "-";
            const bool wasKilled = killed;
            if (sendRequest(httpPort, "GET http://198.51.100.7/private?session=" + secret + " HTTP/1.1\r\n\r\n")) {
                sentThere.insert(secret);
                sentAfterTheKill += wasKilled ? 1 : 0;
                sentOnStaleSettings += givenBack ? 1 : 0;
            }
        }
    });
    std::this_thread::sleep_for(50ms);
    ::kill(host.pid, SIGKILL);
    reap(host.pid);
    killed = true;
    desktop.join();
    EXPECT_EQ(exitStatus(guard), 0) << "the guard ends once it has acted";

    ::close(toSquatter[1]);
    toSquatter[1] = -1;
    std::vector<std::string> received;
    for (std::string line = squatterLine(); !line.empty(); line = squatterLine()) {
        received.push_back(line);
    }
    EXPECT_GT(sentAfterTheKill, 0u) << "the desktop sent nothing between the kill and the restored settings";
    EXPECT_GT(sentOnStaleSettings, 0u)
        << "the desktop sent nothing on the settings it read before they were given back";
    for (const std::string &line : received) {
        const auto at = line.find("SECRET-");
        const std::string secret
            = at == std::string::npos ? std::string() : line.substr(at, line.find('-', at + 7) + 1 - at);
        EXPECT_EQ(sentThere.count(secret), 0u) << "another user received the desktop's request: " << line;
    }
}

// A session's end kills every process of the user's at once, host and guard in the same instant:
// nothing gives the settings back then, and the desktop points at ports nobody holds. The user's
// next login (the autostart entry runs the host program with the restore flag) gives them back.
TEST_F(ProxySettingsGuard, TheLoginRestoreGivesBackTheSettingsOfAHostKilledWithItsGuard)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to play the desktop's user, whose processes one signal ends";
    }
    std::random_device random;
    const uid_t desktopUser = 42000 + random() % 10000;
    const std::string user = std::to_string(desktopUser);
    char home[] = "/tmp/kelvra-login-restore-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    const std::shared_ptr<void> removeHome(nullptr, [&home](void *) { std::filesystem::remove_all(home); });
    proxy_test::freshStore(home)->write(usersOwnSetup);
    ASSERT_EQ(::chown(home, desktopUser, desktopUser), 0);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), desktopUser, desktopUser), 0);
    }
    const kelvra::testing::StagedProgram hostProgram(KELVRA_PROXY_SETTINGS_TEST_HOST);
    ASSERT_TRUE(hostProgram.staged()) << hostProgram.error();
    const std::vector<std::string> asDesktopUser
        = {"/usr/bin/setpriv", "--reuid", user, "--regid", user, "--clear-groups", "/usr/bin/env",
            std::string("XDG_CONFIG_HOME=") + home, std::string("HOME=") + home, "GSETTINGS_BACKEND=keyfile"};
    // Where the host program keeps the user's values, as the login restore looks for them.
    stateFile = std::filesystem::path(home) / "kelvra/system-proxy-saved.json";
    ASSERT_NO_FATAL_FAILURE(startHost({}, asDesktopUser, hostProgram.path()));
    ASSERT_EQ(proxy_test::freshStore(home)->read().httpPort, 10809);
    ASSERT_TRUE(eventually([&] { return readingStandardInput(guard); }));

    const pid_t killer = ::fork();
    if (killer == 0) {
        const bool becameUser
            = ::setgroups(0, nullptr) == 0 && ::setgid(desktopUser) == 0 && ::setuid(desktopUser) == 0;
        ::_exit(becameUser && ::kill(-1, SIGKILL) == 0 ? 0 : 1);
    }
    int killed = -1;
    ASSERT_EQ(::waitpid(killer, &killed, 0), killer);
    ASSERT_TRUE(WIFEXITED(killed) && WEXITSTATUS(killed) == 0);
    reap(host.pid);
    ASSERT_EQ(exitStatus(guard), 128 + SIGKILL);
    ASSERT_EQ(proxy_test::freshStore(home)->read().httpPort, 10809) << "nothing of the session gives them back";

    std::vector<std::string> login = asDesktopUser;
    login.push_back(hostProgram.path());
    login.push_back(std::string(restoreProxySettingsFlag));
    std::vector<char *> argv;
    for (auto &argument : login) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t restore = -1;
    ASSERT_EQ(::posix_spawn(&restore, argv.front(), nullptr, nullptr, argv.data(), environ), 0);
    int restored = -1;
    ASSERT_EQ(::waitpid(restore, &restored, 0), restore);
    EXPECT_TRUE(WIFEXITED(restored) && WEXITSTATUS(restored) == 0);
    const ProxySettingsValues now = proxy_test::freshStore(home)->read();
    EXPECT_EQ(now, usersOwnSetup) << "the desktop still points at " << describe(now);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

// The sockets a process holds open.
std::size_t socketsHeldBy(pid_t pid)
{
    std::size_t sockets = 0;
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        sockets += std::filesystem::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return sockets;
}

// The guard is killed first, then its host: another guard took the first one's place at once, so
// the settings still go back to the user's.
TEST_F(ProxySettingsGuard, AGuardThatEndsWhileItsHostRunsIsReplaced)
{
    const int httpPort = freeLoopbackPort();
    int socksPort = freeLoopbackPort();
    while (socksPort == httpPort) {
        socksPort = freeLoopbackPort();
    }
    ASSERT_NO_FATAL_FAILURE(
        startHost({"--listen=" + std::to_string(httpPort) + "," + std::to_string(socksPort), "--grace=0"}));
    ASSERT_EQ(storeNow().mode, "manual");
    ASSERT_TRUE(eventually([&] { return readingStandardInput(guard); }));
    const pid_t first = guard;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    pid_t second = -1;
    EXPECT_TRUE(eventually([&] {
        for (const pid_t child : childrenOf(host.pid)) {
            if (child != first && readingStandardInput(child)) {
                second = child;
            }
        }
        return second > 0;
    })) << "no guard took the killed one's place";
    ASSERT_GT(second, 0);
    started.push_back(second);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first))) << "the killed guard was not collected";
    // Its standard input and the desktop's two ports.
    EXPECT_TRUE(eventually([&] { return socketsHeldBy(second) == 3; })) << "the new guard does not hold the ports";

    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    reap(host.pid);
    EXPECT_TRUE(eventually([&] { return storeNow() == usersOwnSetup && !std::filesystem::exists(stateFile); }))
        << "the desktop still points at " << describe(storeNow());
    EXPECT_EQ(exitStatus(second), 0);
}

} // namespace
} // namespace morvane_vless_linux
