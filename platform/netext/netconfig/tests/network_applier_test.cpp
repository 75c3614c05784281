#include "extension_settings.h"
#include "fake_resolved.h"
#include "file_io.h"
#include "kelvra/fwd/fwd_packet.h"
#include "kelvra/netext/linux_network_applier.h"
#include "kelvra/netext/network_plan.h"
#include "kelvra/system/log.h"
#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelvra;
using namespace kelvra::netext;
using kelvra::netext::testing::extensionSettings;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uid_t extensionUid = 998;
constexpr const char *tunName = "kvtest0";

std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<Ipv4Route> bypassAndServer = {
    {"10.0.0.0", "255.0.0.0", std::nullopt}, {"192.168.7.77", "255.255.255.0", std::nullopt}, // host bits set
    {"203.0.113.9", "255.255.255.255", std::nullopt}, // the server
};

// The rules of every tunnel: the extension's own traffic by main first; after the user's
// exclusions, everyone else's DNS into the tunnel or refused.
const std::string extensionRule = "31800:\tfrom all uidrange 998-998 lookup main\n";
const std::string dnsRules = "31896:\tfrom all ipproto udp dport 53 lookup 51871\n"
                             "31896:\tfrom all ipproto tcp dport 53 lookup 51871\n"
                             "31897:\tfrom all ipproto udp dport 53 unreachable\n"
                             "31897:\tfrom all ipproto tcp dport 53 unreachable\n";
const std::string dnsIpv6Rules = "31897:\tfrom all ipproto udp dport 53 unreachable\n"
                                 "31897:\tfrom all ipproto tcp dport 53 unreachable\n";

const std::string pristineRules = "0:\tfrom all lookup local\n"
                                  "32766:\tfrom all lookup main\n"
                                  "32767:\tfrom all lookup default\n";
const std::string pristineIpv6Rules = "0:\tfrom all lookup local\n"
                                      "32766:\tfrom all lookup main\n";

// Each test gets a fresh namespace with an "uplink" veth pair as main's default route, so that
// a lookup in main has somewhere to go, on a public subnet (192.0.2.0/24) and a private one (the
// LAN, 192.168.50.0/24). Nothing is ever sent.
class NetworkApplierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KELVRA_REQUIRE_ROOT("creates network namespaces, TUN devices, routes and rules");
        ns_ = std::make_unique<kelvra::testing::NetworkNamespace>(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(ns_->created());
        int status = 0;
        ns_->ip("link add kvup0 type veth peer name kvup1", &status);
        ASSERT_EQ(status, 0);
        ns_->ip("addr add 192.0.2.2/24 dev kvup0");
        ns_->ip("addr add 192.168.50.2/24 dev kvup0");
        ns_->ip("link set kvup0 up");
        ns_->ip("link set kvup1 up");
        ns_->ip("route add default via 192.0.2.1 dev kvup0", &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(ns_->enter());

        resolvConf_ = dir_.path() / "resolv.conf";
        setResolvConf(originalResolvConf);
        log::setSink([this](const log::Record &record) {
            std::lock_guard lock(linesMutex_);
            lines_.push_back(record.message);
        });
    }

    void TearDown() override
    {
        log::setSink({});
        if (HasFailure() || std::getenv("KELVRA_LOG_STDERR") != nullptr) {
            for (const std::string &line : lines_) {
                std::cerr << "[log] " << line << "\n";
            }
        }
        ns_.reset();
    }

    void setResolvConf(const std::string &content)
    {
        std::ofstream(resolvConf_, std::ios::trunc) << content;
        resolvConfBefore_ = content;
    }

    NetworkApplierOptions options() const
    {
        NetworkApplierOptions options;
        options.stateFile = dir_.path() / "state" / "network-state.json";
        options.resolvConfPath = resolvConf_;
        options.tunName = tunName;
        options.routingTable = 51871;
        options.firstRulePriority = 31800;
        options.lastRulePriority = 31899;
        options.resolved = NetworkApplierOptions::Resolved::off;
        return options;
    }

    std::string routeVia(const std::string &address, uid_t uid) const
    {
        return ns_->ip("-4 route get " + address + " uid " + std::to_string(uid));
    }

    void expectNothingLeft(const NetworkApplierOptions &opts)
    {
        EXPECT_EQ(ns_->ip("-4 rule show"), pristineRules);
        EXPECT_EQ(ns_->ip("-6 rule show"), pristineIpv6Rules);
        EXPECT_EQ(ns_->ip("-4 route show table 51871"), "");
        int status = 0;
        ns_->ip(std::string("link show ") + tunName, &status);
        EXPECT_NE(status, 0) << "the TUN device is still there";
        EXPECT_FALSE(std::filesystem::exists(opts.stateFile));
        EXPECT_EQ(readAll(resolvConf_), resolvConfBefore_);
    }

    static constexpr const char *originalResolvConf = "# the machine's own\nnameserver 192.0.2.53\nsearch lan\n";
    static constexpr const char *stubResolvConf = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
    kelvra::testing::TempDir dir_;
    std::filesystem::path resolvConf_;
    std::string resolvConfBefore_;
    std::unique_ptr<kelvra::testing::NetworkNamespace> ns_;
    std::mutex linesMutex_; // the applier logs from its watcher's thread too
    std::vector<std::string> lines_;

    // How many lines logged so far contain text.
    std::size_t linesWith(const std::string &text)
    {
        std::lock_guard lock(linesMutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(),
            [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }
};

std::string tunNameOf(int fd)
{
    ifreq request {};
    if (::ioctl(fd, TUNGETIFF, &request) != 0) {
        return {};
    }
    // The extension may rely on the virtio-net header (and so on whole offloaded segments), and may
    // attach further queues.
    constexpr int deviceKind = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
    EXPECT_EQ(request.ifr_flags & deviceKind, deviceKind);
    int headerSize = 0;
    EXPECT_EQ(::ioctl(fd, TUNGETVNETHDRSZ, &headerSize), 0);
    EXPECT_EQ(headerSize, 10);
    return request.ifr_name;
}

} // namespace

TEST_F(NetworkApplierTest, AppliesTheTunnelExactlyAndClearsItWithoutTrace)
{
    const auto opts = options();
    auto applier = makeLinuxNetworkApplier(opts);
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(tunNameOf(result.tunFd), tunName);
    // Every further queue of the device comes with it (attached as root: the extension's user
    // may not be allowed to open /dev/net/tun), one per packet thread of the forwarder.
    EXPECT_EQ(result.furtherQueues.size(), std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u) - 1);
    for (const UniqueFd &queue : result.furtherQueues) {
        EXPECT_EQ(tunNameOf(queue.get()), tunName);
    }
    EXPECT_THAT(ns_->ip(std::string("link show ") + tunName), ::testing::HasSubstr("qlen 2000"));
    const std::string details = ns_->ip(std::string("-d link show ") + tunName);
    EXPECT_THAT(details, ::testing::HasSubstr("tun type tun pi off vnet_hdr on multi_queue"));
    // Only the extension's user may attach further queues (ownerless, anyone could).
    const passwd *owner = ::getpwuid(extensionUid);
    EXPECT_THAT(details,
        ::testing::HasSubstr(
            " user " + (owner != nullptr ? std::string(owner->pw_name) : std::to_string(extensionUid))));

    // Only the private LAN is main's, not the public subnet the uplink is also on.
    EXPECT_EQ(ns_->ip("-4 rule show"),
        "0:\tfrom all lookup local\n" + extensionRule
            + "31801:\tfrom all to 203.0.113.9 lookup main\n"
              "31802:\tfrom all to 192.168.7.0/24 lookup main\n"
              "31803:\tfrom all to 10.0.0.0/8 lookup main\n"
            + dnsRules
            + "31898:\tfrom all to 192.168.50.0/24 lookup main\n"
              "31899:\tnot from all uidrange 998-998 lookup 51871\n"
              "32766:\tfrom all lookup main\n"
              "32767:\tfrom all lookup default\n");
    EXPECT_EQ(ns_->ip("-6 rule show"),
        "0:\tfrom all lookup local\n" + extensionRule + dnsIpv6Rules
            + "31898:\tfrom all to fe80::/10 lookup main\n"
              "31899:\tnot from all uidrange 998-998 unreachable\n"
              "32766:\tfrom all lookup main\n");
    EXPECT_EQ(ns_->ip("-4 route show table 51871"),
        "default via 198.18.0.1 dev kvtest0 \nunreachable default metric 4294967295 \n");
    const std::string link = ns_->ip(std::string("-d link show ") + tunName);
    EXPECT_THAT(link, HasSubstr(",UP"));
    EXPECT_THAT(link, HasSubstr("mtu 1280 "));
    EXPECT_THAT(link, HasSubstr("tun type tun pi off"));
    EXPECT_THAT(ns_->ip(std::string("-4 addr show dev ") + tunName), HasSubstr("inet 198.18.0.1/24 scope global"));

    // The extension's own traffic goes by main; everyone else's by the tunnel, except exclusions
    // and main's own specific routes.
    EXPECT_THAT(routeVia("198.51.100.20", extensionUid), HasSubstr("via 192.0.2.1 dev kvup0"));
    EXPECT_THAT(routeVia("198.51.100.20", 0), HasSubstr("dev kvtest0 table 51871"));
    EXPECT_THAT(routeVia("198.51.100.20", 1000), HasSubstr("dev kvtest0 table 51871"));
    EXPECT_THAT(routeVia("1.1.1.1", 1000), HasSubstr("dev kvtest0 table 51871")) << "DNS goes through the tunnel";
    EXPECT_THAT(routeVia("203.0.113.9", 0), HasSubstr("via 192.0.2.1 dev kvup0")) << "server excluded";
    EXPECT_THAT(routeVia("192.168.7.5", 0), HasSubstr("via 192.0.2.1 dev kvup0")) << "masked bypass subnet";
    EXPECT_THAT(routeVia("10.200.0.1", 0), HasSubstr("via 192.0.2.1 dev kvup0"));
    EXPECT_THAT(routeVia("192.168.50.77", 0), HasSubstr("dev kvup0")) << "main's own private subnet wins";
    EXPECT_THAT(routeVia("192.0.2.77", 0), HasSubstr("dev kvtest0 table 51871")) << "a public one does not";

    EXPECT_THAT(readAll(resolvConf_), HasSubstr("\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n"));
    EXPECT_THAT(readAll(resolvConf_), Not(HasSubstr("192.0.2.53")));
    EXPECT_THAT(lines_, ::testing::Contains("[#] rule add not uidrange 998 lookup 51871 priority 31899"));
    EXPECT_THAT(lines_, ::testing::Contains("[#] route add default via 198.18.0.1 dev kvtest0 table 51871"));
    ::close(result.tunFd);

    applier->clear();
    expectNothingLeft(opts);
    applier->clear();
    expectNothingLeft(opts);
}

TEST_F(NetworkApplierTest, ApplyingAgainReplacesOnlyWhatChanged)
{
    auto applier = makeLinuxNetworkApplier(options());
    auto first = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(first.ok()) << first.error;
    const std::string linkBefore = ns_->ip(std::string("-o link show ") + tunName).substr(0, 4);

    auto settings = extensionSettings({{"172.16.0.0", "255.240.0.0", std::nullopt}});
    settings.dns->servers = {"9.9.9.9"};
    lines_.clear();
    auto second = applier->apply(settings, extensionUid);
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_EQ(tunNameOf(second.tunFd), tunName);
    EXPECT_EQ(ns_->ip(std::string("-o link show ") + tunName).substr(0, 4), linkBefore) << "same device";

    EXPECT_EQ(ns_->ip("-4 rule show"),
        "0:\tfrom all lookup local\n" + extensionRule + "31801:\tfrom all to 172.16.0.0/12 lookup main\n" + dnsRules
            + "31898:\tfrom all to 192.168.50.0/24 lookup main\n"
              "31899:\tnot from all uidrange 998-998 lookup 51871\n"
              "32766:\tfrom all lookup main\n"
              "32767:\tfrom all lookup default\n");
    EXPECT_THAT(readAll(resolvConf_), HasSubstr("nameserver 9.9.9.9\n"));
    EXPECT_THAT(lines_, Not(::testing::Contains(HasSubstr("uidrange 998"))))
        << "the tunnel rule stays in place while the exclusions change";
    ::close(first.tunFd);
    ::close(second.tunFd);

    // Settings without DNS or exclusions give the machine's own resolv.conf back.
    settings.dns.reset();
    settings.ipv4->excludedRoutes.clear();
    auto third = applier->apply(settings, extensionUid);
    ASSERT_TRUE(third.ok()) << third.error;
    EXPECT_EQ(readAll(resolvConf_), originalResolvConf);
    EXPECT_EQ(ns_->ip("-4 rule show"),
        "0:\tfrom all lookup local\n" + extensionRule + dnsRules
            + "31898:\tfrom all to 192.168.50.0/24 lookup main\n"
              "31899:\tnot from all uidrange 998-998 lookup 51871\n"
              "32766:\tfrom all lookup main\n"
              "32767:\tfrom all lookup default\n");
    ::close(third.tunFd);

    applier->clear();
    expectNothingLeft(options());
}

TEST_F(NetworkApplierTest, AFailureHalfwayUndoesWhatThatCallApplied)
{
    auto applier = makeLinuxNetworkApplier(options());
    // A gateway the kernel cannot reach: the route is refused after the device, address and
    // MTU are already in place.
    auto broken = extensionSettings(bypassAndServer);
    broken.ipv4->includedRoutes[0].gateway = "192.0.2.200";
    broken.ipv4->includedRoutes.push_back({"100.64.0.0", "255.192.0.0", std::nullopt});
    std::swap(broken.ipv4->includedRoutes[0], broken.ipv4->includedRoutes[1]);
    const auto failed = applier->apply(broken, extensionUid);
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.errorCode, 0);
    EXPECT_THAT(failed.error, HasSubstr("route add default via 192.0.2.200"));
    expectNothingLeft(options());

    // After a good apply, a failing one leaves the good settings as they were.
    const auto good = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(good.ok()) << good.error;
    const std::string rules = ns_->ip("-4 rule show");
    const std::string routes = ns_->ip("-4 route show table 51871");
    const std::string dns = readAll(resolvConf_);
    auto brokenAgain = extensionSettings({{"172.16.0.0", "255.240.0.0", std::nullopt}});
    brokenAgain.ipv4->includedRoutes.push_back({"100.64.0.0", "255.192.0.0", "192.0.2.200"});
    brokenAgain.dns->servers = {"9.9.9.9"};
    EXPECT_FALSE(applier->apply(brokenAgain, extensionUid).ok());
    EXPECT_EQ(ns_->ip("-4 rule show"), rules);
    EXPECT_EQ(ns_->ip("-4 route show table 51871"), routes);
    EXPECT_EQ(readAll(resolvConf_), dns);
    EXPECT_EQ(tunNameOf(good.tunFd), tunName);
    ::close(good.tunFd);

    // Settings that do not parse are refused before anything is touched.
    auto invalid = extensionSettings(bypassAndServer);
    invalid.dns->servers = {"1.1.1"};
    const auto refused = applier->apply(invalid, extensionUid);
    EXPECT_EQ(refused.errorCode, EINVAL);
    EXPECT_EQ(ns_->ip("-4 rule show"), rules);

    applier->clear();
    expectNothingLeft(options());
}

TEST_F(NetworkApplierTest, ANewRunRevertsWhatACrashedOneLeft)
{
    const auto opts = options();
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The crashing service: applies, hands the descriptor on as it does to the extension,
        // and dies without clearing anything.
        auto applier = makeLinuxNetworkApplier(opts);
        const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
        if (!result.ok()) {
            ::_exit(3);
        }
        char byte = 'x';
        iovec data {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &result.tunFd, sizeof(int));
        ::sendmsg(channel[1], &message, 0);
        ::raise(SIGKILL);
        ::_exit(4);
    }
    ::close(channel[1]);
    char byte = 0;
    iovec data {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(channel[0], &message, 0);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "child status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
    int extensionFd = -1;
    std::memcpy(&extensionFd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));

    // The extension still holds the device; rules, routes and DNS stay behind.
    ASSERT_THAT(ns_->ip("-4 rule show"), HasSubstr("uidrange 998-998 lookup 51871"));
    ASSERT_NE(ns_->ip("-4 route show table 51871"), "");
    ASSERT_NE(readAll(resolvConf_), originalResolvConf);
    ASSERT_TRUE(std::filesystem::exists(opts.stateFile));

    auto next = makeLinuxNetworkApplier(opts);
    next->revertLeftovers();
    expectNothingLeft(opts);
    next->revertLeftovers();
    expectNothingLeft(opts);
    ::close(extensionFd);
}

TEST_F(NetworkApplierTest, WithoutAReadableStateOnlyMarkedItemsAreRemoved)
{
    const auto opts = options();
    std::filesystem::create_directories(opts.stateFile.parent_path());
    std::ofstream(opts.stateFile) << "{ not json";
    int status = 0;
    ns_->ip("rule add to 198.51.100.0/24 lookup main priority 31850", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("rule add to 198.51.100.0/24 lookup main priority 31000", &status); // not ours
    ASSERT_EQ(status, 0);
    ns_->ip("rule add ipproto udp dport 53 lookup 51871 priority 31896", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("rule add ipproto tcp dport 53 unreachable priority 31897", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("-6 rule add ipproto udp dport 53 unreachable priority 31897", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("route add 198.51.100.0/24 dev kvup0 table 51871");
    ns_->ip("route add unreachable default table 51871 metric 4294967295", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("route add 198.51.100.0/24 dev kvup0 table 51872"); // not ours

    makeLinuxNetworkApplier(opts)->revertLeftovers();

    EXPECT_EQ(ns_->ip("-4 rule show"),
        "0:\tfrom all lookup local\n"
        "31000:\tfrom all to 198.51.100.0/24 lookup main\n"
        "32766:\tfrom all lookup main\n"
        "32767:\tfrom all lookup default\n");
    EXPECT_EQ(ns_->ip("-6 rule show"), pristineIpv6Rules);
    EXPECT_EQ(ns_->ip("-4 route show table 51871"), "");
    EXPECT_EQ(ns_->ip("-4 route show table 51872"), "198.51.100.0/24 dev kvup0 scope link \n");
    EXPECT_FALSE(std::filesystem::exists(opts.stateFile));
    EXPECT_TRUE(std::filesystem::exists(opts.stateFile.string() + ".unreadable")) << "kept for inspection";
}

TEST_F(NetworkApplierTest, ADeviceOfOurNameThatIsNotOursIsRefusedAndLeftAlone)
{
    int status = 0;
    ns_->ip(std::string("link add ") + tunName + " type veth peer name kvother0", &status);
    ASSERT_EQ(status, 0);
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    EXPECT_EQ(result.errorCode, EEXIST);
    applier->clear();
    ns_->ip(std::string("link show ") + tunName, &status);
    EXPECT_EQ(status, 0) << "someone else's device was deleted";
    EXPECT_EQ(ns_->ip("-4 rule show"), pristineRules);
}

namespace {

int linkIndexOf(const kelvra::testing::NetworkNamespace &ns, const std::string &name)
{
    return std::atoi(ns.ip("-o link show " + name).c_str());
}

} // namespace

TEST_F(NetworkApplierTest, DnsGoesToResolvedOnTheTunnelLinkWhenItRuns)
{
    kelvra::testing::FakeResolved resolved;
    ASSERT_TRUE(resolved.start(true));
    setResolvConf(stubResolvConf);
    auto opts = options();
    opts.resolved = NetworkApplierOptions::Resolved::automatic;
    opts.resolvedBusAddress = resolved.address();
    auto applier = makeLinuxNetworkApplier(opts);
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string index = std::to_string(linkIndexOf(*ns_, tunName));
    EXPECT_EQ(resolved.calls(),
        (std::vector<std::string> {
            "SetLinkDNS " + index + " 1.1.1.1 8.8.8.8",
            "SetLinkDomains " + index + " ~.",
            "SetLinkDefaultRoute " + index + " true",
        }));
    EXPECT_EQ(readAll(resolvConf_), stubResolvConf) << "resolv.conf is resolved's business";
    ::close(result.tunFd);

    applier->clear();
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + index);
    expectNothingLeft(opts);
}

TEST_F(NetworkApplierTest, AResolvedRefusalFailsTheApplyAndLeavesNothing)
{
    kelvra::testing::FakeResolved resolved;
    ASSERT_TRUE(resolved.start(true));
    resolved.fail("SetLinkDomains");
    auto opts = options();
    opts.resolved = NetworkApplierOptions::Resolved::on;
    opts.resolvedBusAddress = resolved.address();
    auto applier = makeLinuxNetworkApplier(opts);
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(result.error, HasSubstr("SetLinkDomains"));
    EXPECT_THAT(result.error, HasSubstr("refused by the test"));
    EXPECT_THAT(resolved.calls().back(), HasSubstr("RevertLink "));
    expectNothingLeft(opts);
}

TEST_F(NetworkApplierTest, ResolvConfIsUsedWhenResolvedIsAbsentOrNotAskedByIt)
{
    struct Case {
        const char *name;
        bool resolvedOnBus;
        const char *resolvConf;
    };
    for (const Case &c : {Case {"no resolved on the bus", false, stubResolvConf},
             Case {"resolved runs, resolv.conf names other servers", true, originalResolvConf}}) {
        SCOPED_TRACE(c.name);
        kelvra::testing::FakeResolved bus;
        ASSERT_TRUE(bus.start(c.resolvedOnBus));
        setResolvConf(c.resolvConf);
        auto opts = options();
        opts.resolved = NetworkApplierOptions::Resolved::automatic;
        opts.resolvedBusAddress = bus.address();
        auto applier = makeLinuxNetworkApplier(opts);
        const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_THAT(readAll(resolvConf_), HasSubstr("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"));
        EXPECT_THAT(bus.calls(), ::testing::IsEmpty());
        ::close(result.tunFd);
        applier->clear();
        expectNothingLeft(opts);
    }
}

// The kernel takes a rule to 0.0.0.0/0 for any other rule of its priority: moving an exclusion
// there replaces the earlier rule instead of failing with "File exists".
TEST_F(NetworkApplierTest, AnExclusionMovedToTheWholeAddressSpaceReplacesTheEarlierRule)
{
    auto applier = makeLinuxNetworkApplier(options());
    auto first = applier->apply(extensionSettings({{"198.51.100.0", "255.255.255.0", std::nullopt}}), extensionUid);
    ASSERT_TRUE(first.ok()) << first.error;
    auto second = applier->apply(extensionSettings({{"0.0.0.0", "0.0.0.0", std::nullopt}}), extensionUid);
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_EQ(ns_->ip("-4 rule show"),
        "0:\tfrom all lookup local\n" + extensionRule + "31801:\tfrom all lookup main\n" + dnsRules
            + "31898:\tfrom all to 192.168.50.0/24 lookup main\n"
              "31899:\tnot from all uidrange 998-998 lookup 51871\n"
              "32766:\tfrom all lookup main\n"
              "32767:\tfrom all lookup default\n");
    auto third = applier->apply(extensionSettings({{"198.51.100.0", "255.255.255.0", std::nullopt}}), extensionUid);
    ASSERT_TRUE(third.ok()) << third.error;
    EXPECT_THAT(ns_->ip("-4 rule show"), HasSubstr("31801:\tfrom all to 198.51.100.0/24 lookup main\n"));
    EXPECT_THAT(ns_->ip("-4 rule show"), Not(HasSubstr("31801:\tfrom all lookup main\n")));
    for (int fd : {first.tunFd, second.tunFd, third.tunFd}) {
        ::close(fd);
    }
    applier->clear();
    expectNothingLeft(options());
}

TEST_F(NetworkApplierTest, AFailedReapplyKeepsTheEarlierRulesAndDns)
{
    kelvra::testing::FakeResolved resolved;
    ASSERT_TRUE(resolved.start(true));
    auto opts = options();
    opts.resolved = NetworkApplierOptions::Resolved::on;
    opts.resolvedBusAddress = resolved.address();
    auto applier = makeLinuxNetworkApplier(opts);
    const auto first = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(first.ok()) << first.error;
    const std::string rules = ns_->ip("-4 rule show");
    const std::string index = std::to_string(linkIndexOf(*ns_, tunName));

    // New exclusions and servers; resolved refuses the servers after the rules are in.
    auto settings = extensionSettings({{"172.16.0.0", "255.240.0.0", std::nullopt}});
    settings.dns->servers = {"9.9.9.9"};
    resolved.fail("SetLinkDNS");
    const auto second = applier->apply(settings, extensionUid);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(ns_->ip("-4 rule show"), rules);
    const auto calls = resolved.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "SetLinkDNS " + index + " 9.9.9.9");
    EXPECT_EQ(calls.back(), "SetLinkDNS " + index + " 1.1.1.1 8.8.8.8") << "the earlier servers are asked for again";
    ::close(first.tunFd);

    resolved.fail("SetLinkDNS", false);
    applier->clear();
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + index);
    expectNothingLeft(opts);
}

TEST_F(NetworkApplierTest, ApplyingManyRoutesTakesLinearTime)
{
    auto settings = extensionSettings({});
    settings.ipv4->includedRoutes.clear();
    for (std::size_t i = 0; i < maximumRoutes; ++i) {
        settings.ipv4->includedRoutes.push_back(
            {"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0", "255.255.255.0", std::nullopt});
    }
    auto applier = makeLinuxNetworkApplier(options());
    const auto before = std::chrono::steady_clock::now();
    const auto result = applier->apply(settings, extensionUid);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(result.ok()) << result.error;
    // Recording each of them with a rewrite of the whole state file took many seconds.
    EXPECT_LT(took, std::chrono::seconds(3));
    const std::string routes = ns_->ip("-4 route show table 51871");
    EXPECT_EQ(static_cast<std::size_t>(std::count(routes.begin(), routes.end(), '\n')), 2 * maximumRoutes)
        << "each route and its unreachable twin";
    ::close(result.tunFd);

    settings.ipv4->includedRoutes.push_back({"10.200.0.0", "255.255.0.0", std::nullopt});
    EXPECT_EQ(applier->apply(settings, extensionUid).errorCode, EINVAL) << "more routes than the cap";
    applier->clear();
    expectNothingLeft(options());
}

TEST_F(NetworkApplierTest, AChangedGatewayReplacesTheRouteAndAFailedApplyRemovesOnlyWhatItAdded)
{
    auto applier = makeLinuxNetworkApplier(options());
    auto settings = extensionSettings(bypassAndServer);
    settings.ipv4->includedRoutes.push_back({"100.64.0.0", "255.192.0.0", "198.18.0.2"});
    const auto first = applier->apply(settings, extensionUid);
    ASSERT_TRUE(first.ok()) << first.error;
    ::close(first.tunFd);

    settings.ipv4->includedRoutes.back().gateway = "198.18.0.3";
    const auto second = applier->apply(settings, extensionUid);
    ASSERT_TRUE(second.ok()) << second.error;
    ::close(second.tunFd);
    EXPECT_THAT(ns_->ip("-4 route show table 51871"), HasSubstr("100.64.0.0/10 via 198.18.0.3 dev kvtest0"));
    EXPECT_THAT(ns_->ip("-4 route show table 51871"), Not(HasSubstr("198.18.0.2")));

    // A rule the kernel already holds makes the apply fail with "File exists"; the rollback
    // removes what this call added and leaves that rule, which it did not add, alone.
    int status = 0;
    ns_->ip("rule add to 172.16.0.0/12 lookup main priority 31801", &status);
    ASSERT_EQ(status, 0);
    const std::string routes = ns_->ip("-4 route show table 51871");
    auto clashing = extensionSettings({{"172.16.0.0", "255.240.0.0", std::nullopt}});
    clashing.ipv4->includedRoutes.push_back({"100.64.0.0", "255.192.0.0", "198.18.0.4"});
    const auto failed = applier->apply(clashing, extensionUid);
    EXPECT_EQ(failed.errorCode, EEXIST) << failed.error;
    EXPECT_THAT(ns_->ip("-4 rule show"), HasSubstr("31801:\tfrom all to 172.16.0.0/12 lookup main"));
    EXPECT_EQ(ns_->ip("-4 route show table 51871"), routes) << "the replaced route came back";

    applier->clear();
    expectNothingLeft(options());
}

TEST_F(NetworkApplierTest, ARevertTouchesOnlyTheConfiguredResolvConfAndDevicesItRecorded)
{
    const auto opts = options();
    // Another user's persistent TUN device of our name, with no state file behind it.
    int status = 0;
    ns_->ip(std::string("tuntap add dev ") + tunName + " mode tun user 4243", &status);
    ASSERT_EQ(status, 0);
    // A state file whose resolv.conf item names another file, with a set-id mode.
    const auto victim = dir_.path() / "victim";
    std::ofstream(victim) << "the victim's own\n";
    std::filesystem::create_directories(opts.stateFile.parent_path());
    std::ofstream(opts.stateFile) << R"({"version":1,"items":[{"kind":"resolv.conf","path":")" << victim.string()
                                  << R"(","backup":{"existed":true,"mode":2541,"content":"706c616e746564"},)"
                                  << R"("written":")" <<
        [] {
            std::string hex;
            for (const unsigned char c : std::string("the victim's own\n")) {
                static constexpr char digits[] = "0123456789abcdef";
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            return hex;
        }() << R"(","dns":{"servers":[],"domains":[],"defaultRoute":true}}]})";

    makeLinuxNetworkApplier(opts)->revertLeftovers();

    EXPECT_EQ(readAll(victim), "the victim's own\n");
    struct stat st { };
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    ns_->ip(std::string("link show ") + tunName, &status);
    EXPECT_EQ(status, 0) << "another user's device was deleted";
    ns_->ip(std::string("tuntap del dev ") + tunName + " mode tun");
}

namespace {

constexpr std::size_t kVirtioHeaderSize = 10;

// A connection begun through the tunnel: its SYN is in one of the device's queues once this
// returns (the kernel hands it to the device within the connect call).
UniqueFd connectThroughTheTunnel(const char *address, std::uint16_t port)
{
    UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    EXPECT_EQ(::connect(connection.get(), reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    return connection;
}

// As the extension's forwarder does while it stops: reads every queue of the device until `done`,
// answering the SYN of `connection` with a reset through the queue that held it and dropping
// everything else. Whether that SYN was answered.
bool refuseFromTheDevice(const std::vector<int> &queues, int connection, const std::atomic<bool> &done)
{
    sockaddr_in local {};
    socklen_t length = sizeof local;
    ::getsockname(connection, reinterpret_cast<sockaddr *>(&local), &length);
    std::vector<pollfd> watched;
    for (const int queue : queues) {
        watched.push_back(pollfd {queue, POLLIN, 0});
    }
    std::vector<std::uint8_t> buffer(65536 + kVirtioHeaderSize);
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline && ::poll(watched.data(), watched.size(), 10) >= 0) {
        for (const pollfd &entry : watched) {
            if ((entry.revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t n = ::read(entry.fd, buffer.data(), buffer.size());
            fwd::PacketView packet;
            if (n <= ssize_t(kVirtioHeaderSize)
                || fwd::parsePacket(buffer.data() + kVirtioHeaderSize, std::size_t(n) - kVirtioHeaderSize, packet)
                    != fwd::ParseResult::ok
                || packet.protocol != IPPROTO_TCP || (packet.tcpFlags & fwd::kTcpSyn) == 0
                || packet.source.port != ntohs(local.sin_port)) {
                continue; // the device's own IPv6 chatter, or another flow
            }
            const std::vector<std::uint8_t> reset = fwd::buildTcpReset(packet);
            std::uint8_t header[kVirtioHeaderSize] = {};
            iovec parts[2] = {{header, sizeof header}, {const_cast<std::uint8_t *>(reset.data()), reset.size()}};
            answered = ::writev(entry.fd, parts, 2) == ssize_t(sizeof header + reset.size()) || answered;
        }
    }
    return answered;
}

// The error a non-blocking connect ended with, or 0 if it had not ended within the limit.
int connectEnding(int connection, std::chrono::milliseconds limit)
{
    pollfd ready {connection, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
        return 0;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

} // namespace

// A connection begun just before a disconnect has its SYN in the device when the rules go. Its
// answer (the forwarder's reset) reaches it only while the device and the tunnel's address are
// still there, so the clear removes them only once the extension has read its queues.
TEST_F(NetworkApplierTest, TheDeviceStaysUntilWhatTheRoutingLedIntoItIsReadAndAnswered)
{
    auto opts = options();
    // Long enough for this test's own looks at the namespace on a loaded machine.
    opts.queueDrainLimit = std::chrono::seconds(20);
    auto applier = makeLinuxNetworkApplier(opts);
    auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    std::vector<int> queues {result.tunFd};
    for (const UniqueFd &queue : result.furtherQueues) {
        queues.push_back(queue.get());
    }
    const UniqueFd connection = connectThroughTheTunnel("198.51.100.20", 80);

    std::atomic<bool> cleared {false};
    std::thread clearing([&] {
        applier->clear();
        cleared = true;
    });
    std::string rules;
    for (int i = 0; i < 500 && rules != pristineRules; ++i) {
        rules = ns_->ip("-4 rule show");
    }
    EXPECT_EQ(rules, pristineRules);
    // The routing is gone; the device still holds the SYN, and stays for its answer.
    EXPECT_THAT(ns_->ip(std::string("-4 addr show dev ") + tunName), HasSubstr("inet 198.18.0.1/24"));
    EXPECT_FALSE(cleared);
    EXPECT_TRUE(refuseFromTheDevice(queues, connection.get(), cleared));
    clearing.join();
    EXPECT_EQ(connectEnding(connection.get(), std::chrono::seconds(5)), ECONNREFUSED)
        << "the connection was left waiting for an answer";
    EXPECT_EQ(linesWith("were not read"), 0U);
    ::close(result.tunFd);
    result.furtherQueues.clear();
    expectNothingLeft(opts);
}

// With nobody reading the device any more (the extension is gone), the clear still removes it,
// after the time it gives the reader.
TEST_F(NetworkApplierTest, ADeviceNobodyReadsIsRemovedAfterTheWaitForItsReader)
{
    auto opts = options();
    opts.queueDrainLimit = std::chrono::milliseconds(200);
    auto applier = makeLinuxNetworkApplier(opts);
    auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    ::close(result.tunFd);
    result.furtherQueues.clear();
    const UniqueFd connection = connectThroughTheTunnel("198.51.100.20", 80);
    const auto before = std::chrono::steady_clock::now();
    applier->clear();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(linesWith("The TUN device's queues were not read within 200 ms; removing it"), 1U);
    expectNothingLeft(opts);
}

namespace {

// What left through the uplink, as its far end (kvup1) received it.
struct Departure {
    std::string destination; // the IPv4 or IPv6 destination address
    int port = -1; // the UDP or TCP destination port
};

// A capture on the far end of the uplink, made in the namespace the calling thread is in: every
// frame that left the machine through kvup0 arrives there.
class UplinkCapture {
public:
    void open(int farEndIndex)
    {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll address {};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = farEndIndex;
        bound_ = fd_ >= 0 && address.sll_ifindex > 0
            && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~UplinkCapture()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UplinkCapture() = default;
    UplinkCapture(const UplinkCapture &) = delete;
    UplinkCapture &operator=(const UplinkCapture &) = delete;

    bool ready() const { return bound_; }

    // What left from now until a datagram to `marker` did (it is the last one), or, when the
    // marker never comes, what left within the time limit.
    std::vector<Departure> until(const std::string &marker)
    {
        std::vector<Departure> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable {fd_, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) {
                continue;
            }
            unsigned char frame[2048];
            sockaddr_ll from {};
            socklen_t fromSize = sizeof(from);
            const ssize_t size
                = ::recvfrom(fd_, frame, sizeof(frame), 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
            if (size < 14 || from.sll_pkttype == PACKET_OUTGOING) {
                continue;
            }
            const auto departure = parse(frame, static_cast<std::size_t>(size));
            if (!departure) {
                continue;
            }
            seen.push_back(*departure);
            if (departure->destination == marker) {
                break;
            }
        }
        return seen;
    }

private:
    static std::optional<Departure> parse(const unsigned char *frame, std::size_t size)
    {
        const unsigned etherType = (frame[12] << 8) | frame[13];
        const unsigned char *packet = frame + 14;
        size -= 14;
        char text[INET6_ADDRSTRLEN] = {};
        Departure departure;
        std::size_t transport = 0;
        int protocol = 0;
        if (etherType == ETH_P_IP && size >= 20) {
            ::inet_ntop(AF_INET, packet + 16, text, sizeof(text));
            protocol = packet[9];
            transport = static_cast<std::size_t>(packet[0] & 0xf) * 4;
        } else if (etherType == ETH_P_IPV6 && size >= 40) {
            if (packet[24] == 0xff || (packet[24] == 0xfe && (packet[25] & 0xc0) == 0x80)) {
                return std::nullopt; // neighbour discovery and multicast listener reports: the link's own
            }
            ::inet_ntop(AF_INET6, packet + 24, text, sizeof(text));
            protocol = packet[6];
            transport = 40;
        } else {
            return std::nullopt;
        }
        departure.destination = text;
        if ((protocol == IPPROTO_UDP || protocol == IPPROTO_TCP) && size >= transport + 4) {
            departure.port = (packet[transport + 2] << 8) | packet[transport + 3];
        }
        return departure;
    }

    int fd_ = -1;
    bool bound_ = false;
};

std::vector<std::string> destinations(const std::vector<Departure> &seen)
{
    std::vector<std::string> list;
    for (const Departure &departure : seen) {
        list.push_back(departure.destination);
    }
    return list;
}

enum class Transport { udp, tcp };

// Sends one UDP datagram, or a TCP connection's first segment, as `uid` (in a child process when
// not root); 0 or the errno value of the send ("network is unreachable" for a refused one).
int sendPacket(const std::string &address, std::uint16_t port, uid_t uid = 0, Transport transport = Transport::udp)
{
    auto send = [&]() -> int {
        sockaddr_storage storage {};
        socklen_t size = 0;
        int family = AF_INET;
        if (address.find(':') != std::string::npos) {
            auto *six = reinterpret_cast<sockaddr_in6 *>(&storage);
            six->sin6_family = family = AF_INET6;
            six->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
            size = sizeof(*six);
        } else {
            auto *four = reinterpret_cast<sockaddr_in *>(&storage);
            four->sin_family = AF_INET;
            four->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &four->sin_addr);
            size = sizeof(*four);
        }
        const bool stream = transport == Transport::tcp;
        const int fd = ::socket(family, (stream ? SOCK_STREAM | SOCK_NONBLOCK : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return errno;
        }
        int error = 0;
        if (stream) {
            // The SYN is sent (or refused) by the time connect returns.
            error
                = ::connect(fd, reinterpret_cast<sockaddr *>(&storage), size) == 0 || errno == EINPROGRESS ? 0 : errno;
        } else {
            const char payload[] = "leak?";
            const ssize_t sent
                = ::sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr *>(&storage), size);
            error = sent < 0 ? errno : 0;
        }
        ::close(fd);
        return error;
    };
    if (uid == 0) {
        return send();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(255);
        }
        ::_exit(send());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (a bounded while) until `done` holds; the applier follows the network on its own thread.
bool eventually(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every address a resolver reading the file would ask: its "nameserver" lines.
std::vector<std::string> nameservers(const std::string &resolvConf)
{
    std::vector<std::string> servers;
    std::istringstream lines(resolvConf);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (words >> keyword >> address && keyword == "nameserver") {
            servers.push_back(address);
        }
    }
    return servers;
}

// The uplink of the fixture with a dual-stack network behind it: an IPv6 address and default
// route, a unique-local IPv6 LAN, and gateways and hosts (a LAN host is the capture's marker)
// whose link-layer addresses are known, so that what leaves is sent at once and seen by the
// capture.
class LeakTest : public NetworkApplierTest {
protected:
    void SetUp() override
    {
        NetworkApplierTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string link = ns_->ip("-o link show kvup1");
        const auto at = link.find("link/ether ");
        ASSERT_NE(at, std::string::npos) << link;
        const std::string mac = link.substr(at + 11, 17);
        int status = 0;
        ns_->ip("-6 addr add 2001:db8:1::2/64 dev kvup0 nodad", &status);
        ASSERT_EQ(status, 0);
        ns_->ip("-6 route add default via 2001:db8:1::1 dev kvup0", &status);
        ASSERT_EQ(status, 0);
        ns_->ip("-6 addr add fd50::2/64 dev kvup0 nodad", &status);
        ASSERT_EQ(status, 0);
        for (const char *neighbour : {"192.0.2.1", "192.0.2.53", marker, lanResolver, "192.168.50.20", "192.168.60.20",
                 "198.51.100.20", "2001:db8:1::1", "fd50::7"}) {
            ns_->ip(std::string("neigh replace ") + neighbour + " lladdr " + mac + " dev kvup0 nud permanent", &status);
            ASSERT_EQ(status, 0);
        }
        capture_.open(linkIndexOf(*ns_, "kvup1"));
        ASSERT_TRUE(capture_.ready());
        rulesBefore_ = ns_->ip("-4 rule show") + ns_->ip("-6 rule show");
        routesBefore_ = ns_->ip("-4 route show table all") + ns_->ip("-6 route show table main");
    }

    // Sends the marker (a LAN host, which always leaves through the uplink) and returns what
    // left before it.
    std::vector<std::string> departedBeforeMarker()
    {
        EXPECT_EQ(sendPacket(marker, 7), 0);
        std::vector<std::string> seen = destinations(capture_.until(marker));
        EXPECT_FALSE(seen.empty()) << "the marker never left";
        if (!seen.empty()) {
            seen.pop_back();
        }
        return seen;
    }

    // The service in a child process: it applies the tunnel, runs afterApply and waits to be
    // killed. Its pid, or -1 (it is gone then) when it could not apply.
    pid_t startService(void (*afterApply)() = nullptr)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return -1;
        }
        const pid_t service = ::fork();
        if (service == 0) {
            auto applier = makeLinuxNetworkApplier(options());
            const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
            if (afterApply != nullptr) {
                afterApply();
            }
            const char state = result.ok() ? 'y' : 'n';
            [[maybe_unused]] const auto written = ::write(ready[1], &state, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char state = 0;
        const ssize_t got = service > 0 ? ::read(ready[0], &state, 1) : 0;
        ::close(ready[0]);
        if (service > 0 && (got != 1 || state != 'y')) {
            ::kill(service, SIGKILL);
            ::waitpid(service, nullptr, 0);
            return -1;
        }
        return service;
    }

    // After a disconnect the network is exactly as before the connect.
    void expectAsBefore()
    {
        EXPECT_EQ(ns_->ip("-4 rule show") + ns_->ip("-6 rule show"), rulesBefore_);
        EXPECT_EQ(ns_->ip("-4 route show table all") + ns_->ip("-6 route show table main"), routesBefore_);
        EXPECT_FALSE(std::filesystem::exists(options().stateFile));
    }

    static constexpr const char *marker = "192.168.50.99";
    static constexpr const char *lanResolver = "192.168.50.53";
    static constexpr const char *bypassResolver = "10.1.2.53"; // in a bypass subnet, beyond the gateway
    static constexpr const char *routedUniqueLocal = "fd99::80"; // beyond the IPv6 router
    UplinkCapture capture_;
    std::string rulesBefore_;
    std::string routesBefore_;
};

} // namespace

TEST_F(LeakTest, IPv6LeavesOnlyForTheExtensionWhileConnectedAndAgainAfter)
{
    const char *web = "2001:db8:80::80";
    ASSERT_EQ(sendPacket(web, 80), 0);
    ASSERT_EQ(sendPacket(routedUniqueLocal, 80), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre(web, routedUniqueLocal))
        << "the uplink carries IPv6 before the tunnel";

    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    // Refused at once (so programs fall back to IPv4 without waiting), for root and users alike.
    EXPECT_EQ(sendPacket(web, 80), ENETUNREACH);
    EXPECT_EQ(sendPacket(web, 80, 1000), ENETUNREACH);
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());
    // The extension's own traffic is not touched, and link-local stays on the link.
    EXPECT_EQ(sendPacket(web, 80, extensionUid), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre(web));
    EXPECT_THAT(ns_->ip("-6 route get fe80::1 oif kvup0 uid 1000"), HasSubstr("dev kvup0"));
    // A unique-local peer on the link (a printer, a NAS) is reached like its IPv4 twin; one the
    // network routes elsewhere (through its router) is not.
    EXPECT_EQ(sendPacket("fd50::7", 631, 1000), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre("fd50::7"));
    EXPECT_EQ(sendPacket(routedUniqueLocal, 80, 1000), ENETUNREACH);
    EXPECT_EQ(sendPacket(routedUniqueLocal, 80), ENETUNREACH);
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());
    EXPECT_THAT(ns_->ip("-6 rule show"), HasSubstr("31898:\tfrom all to fd50::/64 lookup main\n"));

    // A unique-local address the link gets while connected joins; when it goes, so does its rule.
    int status = 0;
    ns_->ip("-6 addr add fd51::2/64 dev kvup0 nodad", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return ns_->ip("-6 rule show").find("to fd51::/64") != std::string::npos; }));
    ns_->ip("-6 addr del fd51::2/64 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return ns_->ip("-6 rule show").find("to fd51::/64") == std::string::npos; }));
    ::close(result.tunFd);

    applier->clear();
    expectAsBefore();
    ASSERT_EQ(sendPacket(web, 80), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre(web));
}

TEST_F(LeakTest, RoutesTheNetworkAddsDoNotPullTrafficOutOfTheTunnel)
{
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;

    // What a hostile network's DHCP server pushes (classless static routes): half the address
    // space each, via its gateway, more specific than any default route.
    int status = 0;
    ns_->ip("route add 0.0.0.0/1 via 192.0.2.1 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("route add 128.0.0.0/1 via 192.0.2.1 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
        EXPECT_EQ(sendPacket("198.51.100.20", 80, uid), 0);
        EXPECT_EQ(sendPacket("1.1.1.1", 53, uid), 0);
    }
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());
    EXPECT_THAT(routeVia("198.51.100.20", 1000), HasSubstr("dev kvtest0 table 51871"));

    // The server, the bypass subnets, the LAN and the extension itself still go by main.
    EXPECT_EQ(sendPacket("203.0.113.9", 443), 0);
    EXPECT_EQ(sendPacket("10.1.2.3", 80), 0);
    EXPECT_EQ(sendPacket("192.168.50.20", 80), 0);
    EXPECT_EQ(sendPacket("198.51.100.20", 80, extensionUid), 0);
    EXPECT_THAT(
        departedBeforeMarker(), ::testing::ElementsAre("203.0.113.9", "10.1.2.3", "192.168.50.20", "198.51.100.20"));

    // A new private address (the network moved us to another subnet) joins the LAN; when it goes,
    // its subnet is the tunnel's again.
    ns_->ip("addr add 192.168.60.2/24 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return ns_->ip("-4 rule show").find("to 192.168.60.0/24") != std::string::npos; }));
    EXPECT_THAT(routeVia("192.168.60.20", 1000), HasSubstr("dev kvup0"));
    ns_->ip("addr del 192.168.60.2/24 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return ns_->ip("-4 rule show").find("to 192.168.60.0/24") == std::string::npos; }));
    EXPECT_THAT(routeVia("192.168.60.20", 1000), HasSubstr("dev kvtest0 table 51871"));

    // A netmask a hostile network hands out around a public host does not take that block out:
    // the address arrives together with a private one, whose rule shows the change was followed.
    for (const char *publicSubnet : {"198.51.100.2/24", "198.51.100.2/8"}) {
        SCOPED_TRACE(publicSubnet);
        ns_->ip(std::string("addr add ") + publicSubnet + " dev kvup0", &status);
        ASSERT_EQ(status, 0);
        ns_->ip("addr add 192.168.60.2/24 dev kvup0", &status);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(
            eventually([&] { return ns_->ip("-4 rule show").find("to 192.168.60.0/24") != std::string::npos; }));
        EXPECT_THAT(ns_->ip("-4 rule show"), Not(HasSubstr("to 198.")));
        for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
            EXPECT_EQ(sendPacket("198.51.100.20", 80, uid), 0);
            EXPECT_EQ(sendPacket("198.51.100.20", 53, uid), 0);
        }
        EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());
        ns_->ip(std::string("addr del ") + publicSubnet + " dev kvup0");
        ns_->ip("addr del 192.168.60.2/24 dev kvup0");
        EXPECT_TRUE(
            eventually([&] { return ns_->ip("-4 rule show").find("to 192.168.60.0/24") == std::string::npos; }));
    }
    ::close(result.tunFd);

    ns_->ip("route del 0.0.0.0/1");
    ns_->ip("route del 128.0.0.0/1");
    applier->clear();
    expectAsBefore();
}

TEST_F(LeakTest, AResolverRewriteWhileConnectedIsUndoneAndIsWhatADisconnectLeaves)
{
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string ours = readAll(resolvConf_);
    ASSERT_EQ(nameservers(ours), (std::vector<std::string> {"1.1.1.1", "8.8.8.8"}));

    // A DHCP renewal replaces the file (a new file renamed over it), a resume rewrites it in place.
    const std::string renewed = "# from the DHCP server\nnameserver 192.168.50.53\n";
    const std::string resumed = "nameserver 192.168.50.53\nsearch lan\n";
    const auto replaced = dir_.path() / "resolv.conf.dhcp";
    std::ofstream(replaced) << renewed;
    std::filesystem::rename(replaced, resolvConf_);
    ASSERT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    std::ofstream(resolvConf_, std::ios::trunc) << resumed;
    ASSERT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);

    // A program that reads the file now asks the tunnel's servers, through the tunnel.
    for (const std::string &server : nameservers(readAll(resolvConf_))) {
        EXPECT_EQ(sendPacket(server, 53, 1000), 0);
    }
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());
    ::close(result.tunFd);

    // The disconnect leaves the network's newest file, not the one from before the connect.
    applier->clear();
    expectAsBefore();
    EXPECT_EQ(readAll(resolvConf_), resumed);
}

TEST_F(LeakTest, NoDnsQueryLeavesOutsideTheTunnelWhateverTheResolverFileNames)
{
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string ours = readAll(resolvConf_);
    const std::string lanFile = std::string("nameserver ") + lanResolver + "\n";
    // Asks whatever the file names now, over UDP and TCP, as root and as a user.
    const auto lookUp = [&] {
        for (const std::string &server : nameservers(readAll(resolvConf_))) {
            for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
                for (const Transport transport : {Transport::udp, Transport::tcp}) {
                    sendPacket(server, 53, uid, transport);
                }
            }
        }
    };

    // The LAN resolver is on a private connected subnet: even asked directly, it gets nothing.
    for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
        for (const Transport transport : {Transport::udp, Transport::tcp}) {
            sendPacket(lanResolver, 53, uid, transport);
        }
    }
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());

    // A writer that rewrites the file in place and keeps it open: ours is back before it closes.
    const int writer = ::open(resolvConf_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, lanFile.data(), lanFile.size()), static_cast<ssize_t>(lanFile.size()));
    lookUp();
    EXPECT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    lookUp();
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());

    // A mode change that would hide the file from users is undone too.
    ASSERT_EQ(::chmod(resolvConf_.c_str(), 0600), 0);
    EXPECT_TRUE(eventually([&] {
        struct stat status { };
        return ::stat(resolvConf_.c_str(), &status) == 0 && (status.st_mode & 07777) == 0644;
    }));
    EXPECT_EQ(readAll(resolvConf_), ours);
    ::close(writer);

    // A file renamed over it.
    const auto replacement = dir_.path() / "resolv.conf.new";
    std::ofstream(replacement) << "# renamed over\n" << lanFile;
    std::filesystem::rename(replacement, resolvConf_);
    lookUp();
    EXPECT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    lookUp();
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());

    // The extension's own lookups are its own business.
    EXPECT_EQ(sendPacket(lanResolver, 53, extensionUid), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre(lanResolver));
    ::close(result.tunFd);

    applier->clear();
    expectAsBefore();
    EXPECT_EQ(readAll(resolvConf_), "# renamed over\n" + lanFile) << "the network's last version returns";
}

TEST_F(LeakTest, AStormOfRewritesLeavesTheLastOneAfterTheDisconnect)
{
    for (int storm = 0; storm < 3; ++storm) {
        SCOPED_TRACE("storm " + std::to_string(storm));
        auto applier = makeLinuxNetworkApplier(options());
        const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
        ASSERT_TRUE(result.ok()) << result.error;
        const std::string ours = readAll(resolvConf_);
        std::string last;
        for (int rewrite = 1; rewrite <= 50; ++rewrite) {
            last = "# rewrite " + std::to_string(rewrite) + "\nnameserver " + lanResolver + "\n";
            const auto replacement = dir_.path() / "resolv.conf.storm";
            std::ofstream(replacement) << last;
            std::filesystem::rename(replacement, resolvConf_);
        }
        EXPECT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
        ::close(result.tunFd);
        applier->clear();
        EXPECT_EQ(readAll(resolvConf_), last);
        setResolvConf(originalResolvConf);
    }
}

// A writer that truncates the file and writes its lines one at a time can have ours put back
// between two of them: what it writes after that is still the version a disconnect gives back.
TEST_F(LeakTest, AWriterStillWritingInPlaceHasItsWholeFileRestored)
{
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string ours = readAll(resolvConf_);
    const std::string first = "# written by the network, line by line\n";
    const std::string rest = std::string("nameserver ") + lanResolver + "\nsearch lan\n";

    const int writer = ::open(resolvConf_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    ASSERT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(writer);
    EXPECT_EQ(readAll(resolvConf_), ours) << "the rest went into the network's own file";

    ::close(result.tunFd);
    applier->clear();
    expectAsBefore();
    EXPECT_EQ(readAll(resolvConf_), first + rest);
}

// The service is killed (kill -9): the TUN device and its routes go with its descriptors while
// the rules stay until the restarted service reverts them. What the tunnel carried is refused
// meanwhile, never sent by main.
TEST_F(LeakTest, AKilledServiceLeaksNothingBeforeItsRestartReverts)
{
    const pid_t service = startService();
    ASSERT_GT(service, 0) << "the service did not apply";
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    ASSERT_TRUE(eventually([&] {
        int status = 0;
        ns_->ip(std::string("link show ") + tunName, &status);
        return status != 0;
    }));
    EXPECT_THAT(ns_->ip("-4 rule show"), HasSubstr("not from all uidrange 998-998 lookup 51871"));

    // Refused at once ("no route to host").
    for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
        EXPECT_EQ(sendPacket("198.51.100.20", 80, uid), EHOSTUNREACH);
        EXPECT_EQ(sendPacket("198.51.100.20", 443, uid, Transport::tcp), EHOSTUNREACH);
        EXPECT_EQ(sendPacket("1.1.1.1", 53, uid), EHOSTUNREACH);
        EXPECT_EQ(sendPacket(lanResolver, 53, uid), EHOSTUNREACH);
    }
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());
    // The LAN and the extension's own traffic are unaffected.
    EXPECT_EQ(sendPacket("192.168.50.20", 80, 1000), 0);
    EXPECT_EQ(sendPacket("198.51.100.20", 80, extensionUid), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre("192.168.50.20", "198.51.100.20"));

    // The restarted service reverts what the killed one left, from its state file.
    makeLinuxNetworkApplier(options())->revertLeftovers();
    expectAsBefore();
    EXPECT_EQ(readAll(resolvConf_), originalResolvConf);
    ASSERT_EQ(sendPacket("198.51.100.20", 80, 1000), 0);
    EXPECT_THAT(departedBeforeMarker(), ::testing::ElementsAre("198.51.100.20"));
}

// A disconnect gives the resolver file back before the rules go: a lookup made at any step of it
// asks the tunnel's servers only while their queries are still held in, and the network's own
// resolver after. Nothing reaches the tunnel's servers in the clear.
TEST_F(LeakTest, NoLookupDuringADisconnectReachesTheTunnelsServersInTheClear)
{
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    // A rule added while connected (a new subnet) is newer than the resolver file.
    int status = 0;
    ns_->ip("addr add 192.168.60.2/24 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(eventually([&] { return ns_->ip("-4 rule show").find("to 192.168.60.0/24") != std::string::npos; }));
    ::close(result.tunFd);

    // Each journal line of the disconnect comes before the change it names: a lookup there sees
    // every step's outcome, and one more follows the end.
    std::vector<std::string> asked;
    const auto lookUp = [&] {
        for (const std::string &server : nameservers(readAll(resolvConf_))) {
            for (const Transport transport : {Transport::udp, Transport::tcp}) {
                sendPacket(server, 53, 0, transport);
            }
            asked.push_back(server);
        }
    };
    log::setSink([&](const log::Record &record) {
        if (record.message.rfind("[#] ", 0) == 0) {
            lookUp();
        }
        std::lock_guard lock(linesMutex_);
        lines_.push_back(record.message);
    });
    applier->clear();
    log::setSink([this](const log::Record &record) {
        std::lock_guard lock(linesMutex_);
        lines_.push_back(record.message);
    });
    lookUp();

    const std::vector<std::string> departed = departedBeforeMarker();
    EXPECT_THAT(asked, ::testing::Contains("1.1.1.1")) << "no lookup was made while the tunnel's file was in place";
    EXPECT_THAT(departed, Not(::testing::Contains("1.1.1.1")));
    EXPECT_THAT(departed, Not(::testing::Contains("8.8.8.8")));
    EXPECT_THAT(departed, ::testing::Contains("192.0.2.53")) << "the network's resolver is asked after";
    ns_->ip("addr del 192.168.60.2/24 dev kvup0");
    expectAsBefore();
}

// With more local subnets than the cap, those of the link holding the default route are kept, and
// of that link the subnet holding the default gateway first, even where the extra subnets sort
// before it.
TEST_F(NetworkApplierTest, AtTheLocalSubnetCapTheDefaultRoutesLinkIsKept)
{
    struct Case {
        const char *name;
        const char *extraLink;
        const char *gateway;
    };
    const std::vector<Case> cases = {
        {"extra subnets on another link", "kvlan0", "192.0.2.1"},
        {"extra subnets on the default route's link", "kvup0", "192.168.50.1"},
    };
    int status = 0;
    ns_->ip("link add kvlan0 type veth peer name kvlan1", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("link set kvlan0 up");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ns_->ip(std::string("route replace default via ") + c.gateway + " dev kvup0", &status);
        ASSERT_EQ(status, 0);
        std::string batch;
        for (std::size_t i = 0; i <= maximumLocalSubnets; ++i) {
            batch += "addr add 10.77." + std::to_string(i / 64) + "." + std::to_string((i % 64) * 4 + 1) + "/30 dev "
                + c.extraLink + "\n";
        }
        const auto batchFile = dir_.path() / "addresses";
        std::ofstream(batchFile) << batch;
        ns_->ip("-batch " + batchFile.string(), &status);
        ASSERT_EQ(status, 0);

        auto applier = makeLinuxNetworkApplier(options());
        const auto result = applier->apply(extensionSettings({}), extensionUid);
        ASSERT_TRUE(result.ok()) << result.error;
        const std::string rules = ns_->ip("-4 rule show");
        EXPECT_THAT(rules, HasSubstr("31898:\tfrom all to 192.168.50.0/24 lookup main\n"));
        EXPECT_EQ(static_cast<std::size_t>(std::count(rules.begin(), rules.end(), '\n')), maximumLocalSubnets + 9);
        EXPECT_THAT(routeVia("192.168.50.20", 1000), HasSubstr("dev kvup0"));
        ::close(result.tunFd);
        applier->clear();
        expectNothingLeft(options());
        ns_->ip(std::string("-4 addr flush to 10.77.0.0/16 dev ") + c.extraLink, &status);
        ASSERT_EQ(status, 0);
    }
}

namespace {

// Renames with flags as a filesystem that cannot exchange two names answers them.
int renameWithoutExchange(int fromDirectory, const char *from, int toDirectory, const char *to, unsigned flags)
{
    if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(fromDirectory, from, toDirectory, to, flags);
}

std::atomic<int> failedRenames {0};

// A rename that keeps failing (an I/O error).
int failingRename(int, const char *, int, const char *, unsigned)
{
    ++failedRenames;
    errno = EIO;
    return -1;
}

// The exchange happens, then the process is killed before anything else.
int renameThenDie(int fromDirectory, const char *from, int toDirectory, const char *to, unsigned flags)
{
    const int result = ::renameat2(fromDirectory, from, toDirectory, to, flags);
    if (result == 0 && (flags & RENAME_EXCHANGE) != 0) {
        ::raise(SIGKILL);
    }
    return result;
}

// Puts the system's renames back when the test ends.
struct SystemRenamesAfter {
    ~SystemRenamesAfter() { setRenameForTesting(nullptr); }
};

} // namespace

// Where the filesystem cannot exchange two names, ours goes back by renames; a put-back that keeps
// failing is logged once, and then its end, however often it is tried meanwhile.
TEST_F(LeakTest, WithoutTheExchangeOursStillGoesBackAndALastingFailureIsLoggedOnce)
{
    const SystemRenamesAfter systemRenames;
    setRenameForTesting(&renameWithoutExchange);
    auto opts = options();
    opts.retryAfter = std::chrono::milliseconds(50);
    auto applier = makeLinuxNetworkApplier(opts);
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string ours = readAll(resolvConf_);
    const auto replaceWith = [&](const std::string &content) {
        const auto replacement = dir_.path() / "resolv.conf.dhcp";
        std::ofstream(replacement) << content;
        std::filesystem::rename(replacement, resolvConf_);
    };

    const std::string renewed = std::string("# renewed\nnameserver ") + lanResolver + "\n";
    replaceWith(renewed);
    ASSERT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    for (const std::string &server : nameservers(readAll(resolvConf_))) {
        EXPECT_EQ(sendPacket(server, 53, 1000), 0);
    }
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());

    // Every rename fails for a while: tried again and again, said once.
    setRenameForTesting(&failingRename);
    const std::string later = std::string("# renewed again\nnameserver ") + lanResolver + "\n";
    replaceWith(later);
    ASSERT_TRUE(eventually([&] { return failedRenames >= 10; }));
    EXPECT_EQ(linesWith("cannot put the tunnel's resolv.conf back"), 1u);
    EXPECT_EQ(linesWith("was changed by someone else"), 2u) << "once for the first rewrite, once for this one";
    EXPECT_EQ(linesWith("no longer follow the network"), 1u);
    EXPECT_EQ(linesWith("follow the network again"), 0u);

    setRenameForTesting(&renameWithoutExchange);
    ASSERT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    EXPECT_TRUE(eventually([&] { return linesWith("follow the network again") == 1; }));
    EXPECT_EQ(linesWith("cannot put the tunnel's resolv.conf back"), 1u);
    ::close(result.tunFd);

    applier->clear();
    expectAsBefore();
    EXPECT_EQ(readAll(resolvConf_), later);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "only the file and state/";
}

// A change of the network the kernel keeps refusing to follow (here a rule of the same selectors
// someone else holds) is tried again and again, and said once; then its end.
TEST_F(LeakTest, AChangeTheKernelKeepsRefusingIsLoggedOnceAndThenItsEnd)
{
    auto opts = options();
    opts.retryAfter = std::chrono::milliseconds(50);
    auto applier = makeLinuxNetworkApplier(opts);
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    int status = 0;
    ns_->ip("rule add to 192.168.60.0/24 lookup main priority 31898", &status);
    ASSERT_EQ(status, 0);
    ns_->ip("addr add 192.168.60.2/24 dev kvup0", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(eventually([&] { return linesWith("Applying tunnel network settings failed") >= 1; }));
    // Long enough for several tries at the pause above.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(linesWith("Applying tunnel network settings failed"), 1u);
    EXPECT_EQ(linesWith("The local subnets changed"), 1u);
    EXPECT_EQ(linesWith("Rolling back"), 1u);
    EXPECT_EQ(linesWith("no longer follow the network"), 1u);

    ns_->ip("rule del to 192.168.60.0/24 lookup main priority 31898", &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return linesWith("follow the network again") == 1; }));
    EXPECT_THAT(ns_->ip("-4 rule show"), HasSubstr("31898:\tfrom all to 192.168.60.0/24 lookup main\n"));
    EXPECT_EQ(linesWith("Applying tunnel network settings failed"), 1u);
    ::close(result.tunFd);
    applier->clear();
    ns_->ip("addr del 192.168.60.2/24 dev kvup0");
    expectAsBefore();
}

// The service is killed right after ours traded places with the network's newest file, before
// that file was recorded: the restart gives that file back, not the older one recorded.
TEST_F(LeakTest, AKillBetweenThePutBackAndItsRecordLeavesTheNewestFileToTheRestart)
{
    const pid_t service = startService([] { setRenameForTesting(&renameThenDie); });
    ASSERT_GT(service, 0) << "the service did not apply";
    const std::string newest = std::string("# the network's newest\nnameserver ") + lanResolver + "\n";
    const auto replacement = dir_.path() / "resolv.conf.dhcp";
    std::ofstream(replacement) << newest;
    ::chmod(replacement.c_str(), 0640);
    std::filesystem::rename(replacement, resolvConf_);
    int status = 0;
    const bool died = eventually([&] { return ::waitpid(service, &status, WNOHANG) == service; });
    if (!died) {
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
    }
    ASSERT_TRUE(died) << "the put-back never happened";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    makeLinuxNetworkApplier(options())->revertLeftovers();
    expectAsBefore();
    EXPECT_EQ(readAll(resolvConf_), newest);
    struct stat file { };
    ASSERT_EQ(::stat(resolvConf_.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "only the file and state/";
}

// The network's file comes back with its mode and owner: the one from before the connect, one
// renamed over ours, and one whose writer changed its mode after ours went back.
TEST_F(LeakTest, TheNetworksFileComesBackWithItsModeAndOwner)
{
    const auto modeAndOwner = [&] {
        struct stat file { };
        EXPECT_EQ(::stat(resolvConf_.c_str(), &file), 0);
        return std::to_string(file.st_mode & 07777) + " " + std::to_string(file.st_uid) + ":"
            + std::to_string(file.st_gid);
    };
    ASSERT_EQ(::chmod(resolvConf_.c_str(), 0600), 0);
    ASSERT_EQ(::chown(resolvConf_.c_str(), 1000, 1000), 0);
    const std::string before = modeAndOwner();
    auto applier = makeLinuxNetworkApplier(options());
    auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string ours = readAll(resolvConf_);
    ::close(result.tunFd);
    applier->clear();
    EXPECT_EQ(readAll(resolvConf_), originalResolvConf);
    EXPECT_EQ(modeAndOwner(), before);

    result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::string renewed = std::string("nameserver ") + lanResolver + "\n";
    const auto replacement = dir_.path() / "resolv.conf.dhcp";
    std::ofstream(replacement) << renewed;
    ASSERT_EQ(::chmod(replacement.c_str(), 0640), 0);
    ASSERT_EQ(::chown(replacement.c_str(), 1001, 1002), 0);
    std::filesystem::rename(replacement, resolvConf_);
    ASSERT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    ::close(result.tunFd);
    applier->clear();
    EXPECT_EQ(readAll(resolvConf_), renewed);
    EXPECT_EQ(modeAndOwner(), std::to_string(0640) + " 1001:1002");

    result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    const int writer = ::open(resolvConf_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "# x\n", 4), 4);
    ASSERT_TRUE(eventually([&] { return readAll(resolvConf_) == ours; })) << readAll(resolvConf_);
    ASSERT_EQ(::fchmod(writer, 0600), 0);
    ASSERT_EQ(::write(writer, renewed.data(), renewed.size()), static_cast<ssize_t>(renewed.size()));
    ::close(writer);
    ::close(result.tunFd);
    applier->clear();
    EXPECT_EQ(readAll(resolvConf_), "# x\n" + renewed);
    EXPECT_EQ(modeAndOwner(), std::to_string(0600) + " 0:0");
}

// The user's bypass list decides for DNS too: a resolver inside a bypass subnet (an office's own)
// is asked directly while connected, and a LAN resolver that is not bypassed still gets nothing.
TEST_F(LeakTest, AResolverInABypassSubnetIsAskedDirectlyWhileConnected)
{
    auto applier = makeLinuxNetworkApplier(options());
    const auto result = applier->apply(extensionSettings(bypassAndServer), extensionUid);
    ASSERT_TRUE(result.ok()) << result.error;
    for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
        for (const Transport transport : {Transport::udp, Transport::tcp}) {
            sendPacket(lanResolver, 53, uid, transport);
        }
    }
    EXPECT_THAT(departedBeforeMarker(), ::testing::IsEmpty());

    for (const uid_t uid : {uid_t {0}, uid_t {1000}}) {
        for (const Transport transport : {Transport::udp, Transport::tcp}) {
            EXPECT_EQ(sendPacket(bypassResolver, 53, uid, transport), 0);
        }
    }
    EXPECT_EQ(sendPacket(marker, 7), 0);
    const std::vector<Departure> departed = capture_.until(marker);
    ASSERT_EQ(departed.size(), 5u) << ::testing::PrintToString(destinations(departed));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(departed[i].destination, bypassResolver);
        EXPECT_EQ(departed[i].port, 53);
    }
    ::close(result.tunFd);
    applier->clear();
    expectAsBefore();
}
