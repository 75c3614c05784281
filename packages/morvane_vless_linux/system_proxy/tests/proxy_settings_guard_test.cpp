// The guard across processes: a host that sets the desktop's proxies runs as a process of its own
// (proxy_settings_test_host) and is killed or ends normally; the store is a private keyfile, read
// afresh as another program would.

#include "desktop_proxy_settings.h"
#include "kelvra/system/paths.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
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

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; file >> child;) {
        children.push_back(child);
    }
    return children;
}

// Whether the process is blocked reading its standard input (read is system call 0 on x86-64).
bool readingStandardInput(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string call;
    std::string descriptor;
    file >> call >> descriptor;
    return call == "0" && descriptor == "0x0";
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
    void startHost(const std::vector<std::string> &flags)
    {
        closeHostPipes();
        guard = -1;
        std::vector<std::string> arguments = {KELVRA_PROXY_SETTINGS_TEST_HOST, stateFile.string()};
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
    ::close(host.input);
    host.input = -1;
    const int status = reap(host.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(exitStatus(guard), 0);
    EXPECT_EQ(storeNow(), usersChange) << "the guard overwrote the user's change: " << describe(storeNow());
}

} // namespace
} // namespace morvane_vless_linux
