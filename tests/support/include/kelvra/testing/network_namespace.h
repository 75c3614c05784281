#pragma once

// Network namespaces for tests that need real devices, routes and listeners, as root:
//
//     KELVRA_REQUIRE_ROOT("creates network namespaces");
//     NetworkNamespace near("near"), far("far");           // kvnet-<pid>-near, kvnet-<pid>-far
//     ASSERT_TRUE(near.created() && far.created());
//     ASSERT_TRUE(addVethPair(near, pidName("kv"), "192.0.2.1/24", far, pidName("kp"), "192.0.2.2/24"));
//     NamespaceProcess server(far, {"/usr/bin/v2ray", "-config", "stdin:"});
//     ASSERT_TRUE(waitForListener(far, "192.0.2.2", 443));
//     near.runInside([&] { /* sockets and devices made here live in `near` */ });
//
// Names carry the test's pid; a namespace (and every link in it) is removed by its destructor,
// even when the test fails, and namespaces left by earlier runs whose process is gone are
// removed when the next one is created. Every command is logged on standard error with the
// namespace it ran in. Inside namespaces, tests use only 192.0.2.0/24, 198.51.100.0/24 and
// 203.0.113.0/24.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvra::testing {

// Runs a shell command, logging it, and returns what it wrote (standard output and error);
// its exit status goes to *status (-1 when it did not exit normally).
std::string runCommand(const std::string &command, int *status = nullptr);
// TEXT as one word for the shell, whatever it holds (spaces, quotes).
std::string shellQuoted(const std::string &text);

// `prefix` followed by the test's pid: a device or namespace name no other test run uses.
// Device names hold at most 15 characters, so keep the prefix to 8.
std::string pidName(const std::string &prefix);

class NetworkNamespace {
public:
    // Creates "kvnet-<pid>-<tag>"; created() says whether that worked.
    explicit NetworkNamespace(const std::string &tag);
    // Leaves it if the calling thread entered it, and removes it.
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    bool created() const { return created_; }
    const std::string &name() const { return name_; }

    // Runs "ip -n <name> <arguments>" and returns its output.
    std::string ip(const std::string &arguments, int *status = nullptr) const;
    // Runs a shell command inside the namespace ("ip netns exec <name> sh -c <command>").
    std::string run(const std::string &command, int *status = nullptr) const;
    // Runs `body` on a new thread that has entered the namespace and waits for it; false (and
    // `body` not run) when the thread could not enter. Sockets and devices made there stay in
    // the namespace, whichever thread uses them later.
    bool runInside(const std::function<void()> &body) const;
    // Moves the calling thread's network into the namespace until leave(), which the same thread
    // calls (or the destructor, on the thread that entered). Other threads use runInside().
    bool enter();
    void leave();

private:
    std::string name_;
    bool created_ = false;
    int originalFd_ = -1;
};

// Moves the calling thread, and the threads and processes it starts from then on, into a
// namespace of the test process's own ("kvnet-<pid>-own", loopback up) until the process ends;
// false when that is not possible. Later calls answer as the first one did.
bool enterOwnNetworkNamespace();

// Links two namespaces with a veth pair: `nearName` in `near` and `farName` in `far`, each given
// its address (CIDR, e.g. "192.0.2.1/24") and brought up, loopback too. The pair goes with
// either namespace.
bool addVethPair(const NetworkNamespace &near, const std::string &nearName, const std::string &nearAddress,
    const NetworkNamespace &far, const std::string &farName, const std::string &farAddress);

// A program run inside a namespace (standard input from /dev/null unless `input` is given,
// output to the test's standard error). It dies with the test process; stop() or the destructor
// ends it with SIGTERM, then SIGKILL after a bounded wait.
class NamespaceProcess {
public:
    NamespaceProcess(const NetworkNamespace &ns, std::vector<std::string> arguments, const std::string &input = {});
    ~NamespaceProcess();
    NamespaceProcess(const NamespaceProcess &) = delete;
    NamespaceProcess &operator=(const NamespaceProcess &) = delete;

    // False when it could not be started.
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether it is still running (not yet exited).
    bool running();
    // Ends it; returns its exit status, 128 + signal when a signal ended it, -1 when never started.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// How long a wait for a program's readiness may take: sized for a busy two-core machine, where
// starting an interpreter alone can take seconds. A wait ends as soon as the program is ready.
inline constexpr std::chrono::milliseconds readinessLimit = std::chrono::seconds(30);

// Polls until something accepts TCP connections at address:port inside `ns` (a thread there
// tries to connect every 20 ms); false when nothing did within `timeout`.
bool waitForListener(const NetworkNamespace &ns, const std::string &address, std::uint16_t port,
    std::chrono::milliseconds timeout = readinessLimit);
// The same in the caller's own network namespace (e.g. a listener on loopback).
bool waitForListener(
    const std::string &address, std::uint16_t port, std::chrono::milliseconds timeout = readinessLimit);

} // namespace kelvra::testing
