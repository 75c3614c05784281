// What the extension reads from the system, on real devices (as root, in a network namespace of
// the test's own): the TUN descriptor search and the network path monitor.

#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/temp_dir.h"
#include "provider_rig.h"
#include "tunnel_forwarder.h"
#include "tunnel_watchdog.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <mutex>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using namespace std::chrono_literals;

// Fails the current test on a non-zero exit status and prints the command; as an ASSERT inside a
// void helper it only returns from this helper, so the calling test goes on after a failed
// command.
void run(const std::string &command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Owns one TUN interface opened through /dev/net/tun. fd() stays -1 when the open or TUNSETIFF
// fails, so every test checks it before use, and the destructor closes the descriptor.
class TunDevice {
public:
    explicit TunDevice(const std::string &name, short extraFlags = 0)
        : name_(name)
    {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request {};
        // IFF_NO_PI leaves packets without an extra header; extraFlags lets callers add
        // IFF_MULTI_QUEUE, so several TunDevice objects with the same name attach as queues of one
        // interface.
        request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | extraFlags);
        // snprintf stops at IFNAMSIZ including the terminator, so a longer name is cut short
        // rather than overflowing ifr_name.
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
        // A failed ioctl closes the descriptor and resets fd_ to -1, which is the only failure
        // signal the class gives.
        if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &request) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TunDevice()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
};

// Appends the process id modulo 100000 so test processes running at the same time rarely share an
// interface name; pid 1234567 with "ktA" gives "ktA34567", 8 characters, within IFNAMSIZ.
std::string pidName(const std::string &prefix)
{
    return prefix + std::to_string(::getpid() % 100000);
}

// The search gets scripted reads of the handed descriptor and a sleep that only counts, so each
// case checks both the descriptor found and how many 50 ms waits it took.
TEST(TunnelDescriptorTest, OnlyATunDeviceIsEverUsed)
{
    KELVRA_REQUIRE_ROOT("creates TUN devices in a network namespace");
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    TunDevice tun(pidName("ktA"));
    ASSERT_GE(tun.fd(), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    // The real TUN descriptor must be accepted, and its log line must name descriptor, unit and
    // interface in exactly this form.
    const auto candidate = utunCandidate(tun.fd());
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->logDescription(),
        "fd=" + std::to_string(tun.fd()) + "/unit=" + std::to_string(candidate->unit) + "/if=" + tun.name());
    // A pipe end is an open descriptor but no TUN, so it must be described as not-utun.
    EXPECT_EQ(describeUtunFileDescriptor(pipeFds[0]), "utunValidation=not-utun");

    struct Case {
        const char *name;
        std::vector<std::optional<int>> keyPathValues; // one per attempt; the last repeats
        bool secondTun;
        std::optional<int> expected;
        int sleeps;
    };
    // Expected waits: none for a handed TUN, two when two empty reads come before it, and 12 in
    // each case where nothing is ever handed.
    const Case cases[] = {
        {"the handed TUN descriptor, at once", {tun.fd()}, false, tun.fd(), 0},
        {"after a few empty reads", {std::nullopt, -1, tun.fd()}, false, tun.fd(), 2},
        {"a non-TUN descriptor is never used: the scan finds the TUN", {pipeFds[0]}, false, tun.fd(), 0},
        {"nothing handed, one TUN open: the scan finds it", {std::nullopt}, false, tun.fd(), 12},
        {"nothing handed, two TUNs open: the forwarder finds its own", {std::nullopt}, true, std::nullopt, 12},
        {"a non-TUN descriptor with two TUNs open: nothing", {pipeFds[0]}, true, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second TUN lives for one case only; the optional destroys it at the end of the
        // iteration, so later cases see a single TUN again.
        std::optional<TunDevice> second;
        if (c.secondTun) {
            second.emplace(pidName("ktB"));
            ASSERT_GE(second->fd(), 0);
        }
        std::size_t reads = 0;
        int sleeps = 0;
        // The index is clamped to the last element, so the final value repeats for every later
        // attempt; reads counts the calls.
        const auto found
            = findTunnelDescriptor([&] { return c.keyPathValues[std::min(reads++, c.keyPathValues.size() - 1)]; },
                [&](std::chrono::milliseconds duration) {
                    // Every wait the search asks for must be 50 ms.
                    EXPECT_EQ(duration, 50ms);
                    ++sleeps;
                });
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(sleeps, c.sleeps);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// Three multi-queue descriptors on one name form one device, "other" is a second device and the
// pipe is no TUN; only the first device's queues come back, in the order given, each once, with
// the repeated second dropped.
TEST(TunnelDescriptorTest, TheForwarderGetsThePacketFlowsQueuesOfTheTunnelsDeviceOnly)
{
    KELVRA_REQUIRE_ROOT("creates TUN devices in a network namespace");
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    const std::string name = pidName("ktQ");
    TunDevice first(name, IFF_MULTI_QUEUE);
    TunDevice second(name, IFF_MULTI_QUEUE);
    TunDevice third(name, IFF_MULTI_QUEUE);
    TunDevice other(pidName("ktR"), IFF_MULTI_QUEUE);
    ASSERT_TRUE(first.fd() >= 0 && second.fd() >= 0 && third.fd() >= 0 && other.fd() >= 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    EXPECT_EQ(tunnelQueues(first.fd(), {first.fd(), second.fd(), other.fd(), pipeFds[0], third.fd(), second.fd()}),
        (std::vector<std::int32_t> {first.fd(), second.fd(), third.fd()}));
    // An empty queue list still yields the packet flow's own descriptor.
    EXPECT_EQ(tunnelQueues(first.fd(), {}), std::vector<std::int32_t> {first.fd()});
    // A non-TUN packet-flow descriptor comes back alone, with none of the offered queues.
    EXPECT_EQ(tunnelQueues(pipeFds[0], {first.fd(), second.fd()}), std::vector<std::int32_t> {pipeFds[0]});
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// The forwarder's start lines are read by the host and the support report word for word; the
// number of TUN queues it reads (those of the packet flow's device) is a line of its own.
TEST(ProviderForwarderLinesTest, TheStartLinesAsTheyAreRead)
{
    KELVRA_REQUIRE_ROOT("creates TUN devices in a network namespace");
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    const std::string name = pidName("ktL");
    TunDevice first(name, IFF_MULTI_QUEUE);
    TunDevice second(name, IFF_MULTI_QUEUE);
    ASSERT_TRUE(first.fd() >= 0 && second.fd() >= 0);
    std::mutex mutex;
    std::vector<std::string> journal;
    // The sink may be called from threads other than the test's, so journal is only touched under
    // mutex, here and at the final checks.
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        std::lock_guard lock(mutex);
        journal.push_back(record.message);
    });
    TunnelDebugStore::shared().configure(std::nullopt);
    {
        testing::Rig rig;
        rig.packetFlowDescriptor = first.fd();
        rig.packetFlowQueues = {first.fd(), second.fd()};
        ASSERT_EQ(rig.start(testing::providerConfiguration(testing::sampleXrayConfig())), std::nullopt);
        // Waiting for "fwd.run" ensures the start lines are written before the debug snapshot is
        // taken.
        ASSERT_TRUE(rig.log.waitFor("fwd.run"));
        const std::string fd = std::to_string(first.fd());
        const std::string logFile = (rig.dir.path() / "fwd-socks5-tunnel.log").string();
        const std::string debug = TunnelDebugStore::shared().snapshot();
        // Returns each debug line that contains prefix, cut so it starts at the prefix; a line "x
        // FWD TUN queue count=2" yields "FWD TUN queue count=2".
        const auto debugLines = [&](const std::string &prefix) {
            std::vector<std::string> found;
            std::istringstream lines(debug);
            for (std::string line; std::getline(lines, line);) {
                const auto at = line.find(prefix);
                if (at != std::string::npos) {
                    found.push_back(line.substr(at));
                }
            }
            return found;
        };
        // The debug store form uses "fd=" and "mtu=" and names the log file, while the journal
        // line checked below uses spaces and has no log path; both are compared exactly.
        EXPECT_EQ(debugLines("Starting FWD socks5 tunnel on "),
            std::vector<std::string> {"Starting FWD socks5 tunnel on 127.0.0.1:10808, fd=" + fd
                + ", mtu=1280, tcpBuffer=4096, log=" + logFile});
        EXPECT_EQ(
            debugLines("FWD explicit-fd run begin"), std::vector<std::string> {"FWD explicit-fd run begin fd=" + fd});
        // The count of 2 matches the two descriptors handed in packetFlowQueues.
        EXPECT_EQ(debugLines("FWD TUN queue"), std::vector<std::string> {"FWD TUN queue count=2"});
        std::lock_guard lock(mutex);
        EXPECT_NE(std::find(journal.begin(), journal.end(),
                      "Starting FWD socks5 tunnel on 127.0.0.1:10808, fd " + fd + ", mtu 1280, tcpBuffer 4096"),
            journal.end());
        EXPECT_NE(std::find(journal.begin(), journal.end(), "FWD TUN queue count=2"), journal.end());
    }
    // Clearing the sink keeps the global logger from calling a lambda that refers to mutex and
    // journal after they go out of scope.
    kelvra::log::setSink({});
}

// The route monitor's reports, kept in order, with the tunnel's device as its own.
struct PathUpdates {
    // queue, mutex and updates are declared before monitor, so they are built before the monitor
    // starts reporting and destroyed only after it.
    explicit PathUpdates(std::string tunnelDevice)
        : monitor(makeRouteMonitor(
            queue,
            [this](bool satisfied) {
                std::lock_guard lock(mutex);
                updates.push_back(satisfied);
            },
            [device = std::move(tunnelDevice)] { return device; }))
    {
    }
    // Every report so far, once the monitor's debounce has passed.
    std::vector<bool> settle()
    {
        // The sleep has to outlast the monitor's debounce, so every report caused by the last
        // route change is already in updates when it is read.
        std::this_thread::sleep_for(700ms);
        std::lock_guard lock(mutex);
        return updates;
    }

    dispatch::ThreadQueue queue {"test.path-monitor"};
    std::mutex mutex;
    std::vector<bool> updates;
    std::unique_ptr<PathMonitor> monitor;
};

// Expected sequence: a default route appears (true), the tunnel's own routes add nothing, the
// default route goes (false), and a default route through the tunnel alone adds nothing.
TEST(NetworkPathMonitorTest, ReportsRealChangesOnly)
{
    KELVRA_REQUIRE_ROOT("changes routes in a network namespace");
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    const std::string link = pidName("kd");
    TunDevice tun(pidName("ktP"));
    ASSERT_GE(tun.fd(), 0);
    // The veth pair gives a non-tunnel device to carry the default route; its peer, named with a
    // "p" suffix, must be up too.
    run("ip link add " + link + " type veth peer name " + link + "p && ip addr add 192.0.2.2/24 dev " + link
        + " && ip link set " + link + "p up && ip link set " + link + " up && ip link set " + tun.name()
        + " up && ip addr add 198.18.0.1/24 dev " + tun.name());

    PathUpdates path(tun.name());
    run("ip route add default via 192.0.2.1 dev " + link);
    EXPECT_EQ(path.settle(), std::vector<bool> {true});
    // The tunnel's own device and routes are no change of the network.
    run("ip route add default dev " + tun.name() + " table 51820 && ip route add 203.0.113.0/24 dev " + tun.name());
    EXPECT_EQ(path.settle(), std::vector<bool> {true});
    run("ip route del default via 192.0.2.1 dev " + link);
    EXPECT_EQ(path.settle(), (std::vector<bool> {true, false}));
    // A default route through the tunnel's own device alone leaves the path unusable.
    run("ip route add default dev " + tun.name());
    EXPECT_EQ(path.settle(), (std::vector<bool> {true, false}));
    // Resetting the monitor before the link is deleted keeps the teardown from producing reports.
    path.monitor.reset();
    run("ip link del " + link);
}

// Moving from one network to another while a default route exists all along is a path change:
// the default route's gateway or interface changing counts, the tunnel's own device never does.
TEST(NetworkPathMonitorTest, AnotherGatewayOrInterfaceIsAChange)
{
    KELVRA_REQUIRE_ROOT("changes routes in a network namespace");
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    const std::string first = pidName("ke");
    const std::string second = pidName("kf");
    TunDevice tun(pidName("ktQ"));
    ASSERT_GE(tun.fd(), 0);
    run("ip link add " + first + " type veth peer name " + first + "p && ip addr add 192.0.2.2/24 dev " + first
        + " && ip link set " + first + "p up && ip link set " + first + " up");
    run("ip link add " + second + " type veth peer name " + second + "p && ip addr add 198.51.100.2/24 dev " + second
        + " && ip link set " + second + "p up && ip link set " + second + " up");
    run("ip link set " + tun.name() + " up && ip addr add 203.0.113.1/24 dev " + tun.name());
    run("ip route add default via 192.0.2.1 dev " + first);

    PathUpdates path(tun.name());
    run("ip route replace default via 192.0.2.254 dev " + first);
    EXPECT_EQ(path.settle(), std::vector<bool> {true}) << "another gateway";
    run("ip route replace default via 198.51.100.1 dev " + second);
    // A change while the path stays usable is reported again as true, so the list grows even
    // though the value is unchanged.
    EXPECT_EQ(path.settle(), (std::vector<bool> {true, true})) << "another interface";
    run("ip route add default dev " + tun.name() + " metric 5");
    EXPECT_EQ(path.settle(), (std::vector<bool> {true, true})) << "the tunnel's own default route";
    path.monitor.reset();
    // The commands are joined with ";" so each later cleanup step runs even if an earlier one
    // fails.
    run("ip route del default dev " + tun.name() + " metric 5; ip link del " + first + "; ip link del " + second);
}

} // namespace
} // namespace morvane_vless_linux
