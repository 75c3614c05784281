// The namespace fixture itself: two namespaces joined by a veth pair, a program run in one and
// reached from the other, and nothing left behind.
#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/temp_dir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;

// Binds a UDP socket to the address with port 0. Success shows the address belongs to an interface
// in the calling thread's current network namespace.
bool canBind(const char *address)
{
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    ::close(fd);
    return bound;
}

// Polls `done` every 20 ms until it holds or the readiness limit has passed.
bool waitUntil(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + readinessLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(NetworkNamespace, APairJoinedByVethReachesAListenerAndLeavesNothingBehind)
{
    KELVRA_REQUIRE_ROOT("creates network namespaces and a veth pair");
    // The names outlive the scope so the checks after destruction know what to look for.
    std::string names[2];
    {
        NetworkNamespace near("near");
        NetworkNamespace far("far");
        ASSERT_TRUE(near.created());
        ASSERT_TRUE(far.created());
        names[0] = near.name();
        names[1] = far.name();
        // Namespace names include the test's process id, which keeps concurrent runs apart.
        EXPECT_NE(near.name().find(std::to_string(::getpid())), std::string::npos);
        ASSERT_TRUE(addVethPair(near, pidName("kvta"), "192.0.2.1/24", far, pidName("kvtb"), "192.0.2.2/24"));

        // With the short timeout, a probe made before any server starts must fail.
        EXPECT_FALSE(waitForListener(near, "192.0.2.2", 8080, 100ms)) << "nothing listens yet";
        NamespaceProcess server(far, {"python3", "-m", "http.server", "--bind", "192.0.2.2", "8080"});
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(waitForListener(near, "192.0.2.2", 8080)) << "reached from the near side";
        int status = -1;
        near.run("curl -sf -o /dev/null http://192.0.2.2:8080/", &status);
        EXPECT_EQ(status, 0);
        // Expects the shell convention of 128 plus the signal number for a process ended by
        // SIGTERM.
        EXPECT_EQ(server.stop(), 128 + SIGTERM);
        EXPECT_FALSE(server.running());

        bool boundInside = false;
        // runInside runs the lambda inside the namespace, so the bind there succeeds while the
        // same bind from the test's own namespace fails.
        EXPECT_TRUE(near.runInside([&] { boundInside = canBind("192.0.2.1"); }));
        EXPECT_TRUE(boundInside) << "the address lives in the namespace";
        EXPECT_FALSE(canBind("192.0.2.1")) << "and not in the test's own";
    }
    // After both objects are destroyed, no named namespace may remain under /run/netns.
    for (const auto &name : names) {
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name;
    }
}

TEST(NetworkNamespace, AProcessReadsItsInputAndStopEndsOneThatIgnoresSigterm)
{
    KELVRA_REQUIRE_ROOT("creates a network namespace");
    NetworkNamespace ns("proc");
    ASSERT_TRUE(ns.created());
    TempDir dir;
    const auto copy = dir.path() / "copy";
    // The third argument is fed to standard input, so cat ends at its end and exits with status 0
    // by itself.
    NamespaceProcess cat(ns, {"sh", "-c", "cat > " + copy.string()}, "configuration text\n");
    ASSERT_TRUE(cat.started());
    ASSERT_TRUE(waitUntil([&] { return !cat.running(); })) << "cat ends at the end of its input";
    EXPECT_EQ(cat.stop(), 0);
    std::ifstream file(copy);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "configuration text\n");

    // It reports that it ignores SIGTERM by making a file; only then is it stopped.
    const auto ignoring = dir.path() / "ignoring";
    NamespaceProcess stubborn(
        ns, {"sh", "-c", "trap '' TERM; : > " + shellQuoted(ignoring.string()) + "; while :; do sleep 0.05; done"});
    ASSERT_TRUE(stubborn.started());
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ignoring); }));
    // Since SIGTERM is ignored, stop must fall back to SIGKILL after the 200 ms grace period.
    EXPECT_EQ(stubborn.stop(200ms), 128 + SIGKILL);
}

} // namespace
} // namespace kelvra::testing
