// The forwarder end to end, as root, in two network namespaces this test creates:
//
//   near: TUN device 198.51.100.1/24 with the default route, the forwarder, the applications
//   far:  the SOCKS5 server on 192.0.2.2 and echo servers on 203.0.113.1 (an address near
//         reaches only through its default route, so only through the tunnel)
//
// joined by a veth pair 192.0.2.1 <-> 192.0.2.2. Names carry the test's pid and everything
// is removed when the fixture ends, also after a failure.
#include "fwd_run_clock.h"
#include "kelvra/fwd/fwd_api.h"
#include "kelvra/fwd/fwd_tun.h"
#include "kelvra/system/scope_guard.h"
#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/socks5_server.h"
#include "kelvra/testing/temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace kelvra::fwd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kEchoAddress = "203.0.113.1";
constexpr const char *kSocksAddress = "192.0.2.2";
constexpr const char *kTunAddress = "198.51.100.1/24";
constexpr std::uint16_t kTcpEchoPort = 7001;
constexpr std::uint16_t kUdpEchoPort = 7002;
constexpr std::uint16_t kHttpPort = 7003;
// Sends as fast as it can, once the client's first byte has come, until the connection ends.
constexpr std::uint16_t kDownloadPort = 7004;
constexpr std::uint16_t kDnsPort = 53; // a UDP echo: every query gets one answer

sockaddr_in address(const char *text, std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

bool writeAll(int fd, const std::uint8_t *data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void setTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval tv {static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::vector<std::uint8_t> randomBytes(std::size_t length, unsigned seed)
{
    std::vector<std::uint8_t> bytes(length);
    std::mt19937 generator(seed);
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

// TCP echo, UDP echo (also on the name service's port), a one-line HTTP responder and an endless
// download on the far side, one thread each.
class FarServers {
public:
    enum class Kind { echo, http, download };

    FarServers()
    {
        tcp_ = listenOn(kTcpEchoPort);
        http_ = listenOn(kHttpPort);
        download_ = listenOn(kDownloadPort);
        udp_ = udpOn(kUdpEchoPort);
        dns_ = udpOn(kDnsPort);
        threads_.emplace_back([this] { acceptLoop(tcp_, Kind::echo); });
        threads_.emplace_back([this] { acceptLoop(http_, Kind::http); });
        threads_.emplace_back([this] { acceptLoop(download_, Kind::download); });
        threads_.emplace_back([this] { udpLoop(udp_); });
        threads_.emplace_back([this] { udpLoop(dns_); });
    }
    ~FarServers()
    {
        stopping_ = true;
        ::shutdown(tcp_, SHUT_RDWR);
        ::shutdown(http_, SHUT_RDWR);
        ::shutdown(download_, SHUT_RDWR);
        ::shutdown(udp_, SHUT_RDWR);
        ::shutdown(dns_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto &t : threads_) {
            t.join();
        }
        std::lock_guard lock(mutex_);
        for (auto &t : workers_) {
            t.join();
        }
        ::close(tcp_);
        ::close(http_);
        ::close(download_);
        ::close(udp_);
        ::close(dns_);
    }

private:
    static int udpOn(std::uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(kEchoAddress, port);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return fd;
    }

    static int listenOn(std::uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address(kEchoAddress, port);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 1024);
        return fd;
    }

    void acceptLoop(int listener, Kind kind)
    {
        while (!stopping_) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([fd, kind] {
                std::vector<std::uint8_t> buffer(256 * 1024);
                if (kind == Kind::download) {
                    // It begins once the client says so.
                    if (::recv(fd, buffer.data(), 1, 0) == 1) {
                        while (writeAll(fd, buffer.data(), buffer.size())) { }
                    }
                } else if (kind == Kind::http) {
                    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    (void)n;
                    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
                                         "through fwd\r\n";
                    writeAll(fd, reinterpret_cast<const std::uint8_t *>(reply), sizeof reply - 1);
                } else {
                    for (;;) {
                        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                        if (n <= 0 || !writeAll(fd, buffer.data(), static_cast<std::size_t>(n))) {
                            break;
                        }
                    }
                }
                ::shutdown(fd, SHUT_WR);
            });
        }
    }

    void udpLoop(int udp)
    {
        std::vector<std::uint8_t> buffer(65536);
        while (!stopping_) {
            sockaddr_in from {};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(udp, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            ::sendto(udp, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), length);
        }
    }

    int tcp_ = -1;
    int http_ = -1;
    int download_ = -1;
    int udp_ = -1;
    int dns_ = -1;
    std::atomic<bool> stopping_ {false};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> workers_;
};

struct Settings {
    int maxSessions = 512;
    int tcpIdleMs = 300000;
    int udpIdleMs = 60000;
    int connectTimeoutMs = 5000;
    bool unspecifiedUdpRelay = false;
    // The proxy's port in the configuration, in place of the bundled SOCKS5 server's.
    std::optional<std::uint16_t> socksPort;
    // Runs the forwarder's threads as this user (as the extension does) instead of root.
    std::optional<uid_t> user;
    // Gives the forwarder's threads a /dev/net/tun anyone may open, as udev makes it on Debian
    // (mode 0666), in a mount namespace of their own.
    bool tunNodeForAll = false;
    // Points the forwarder at this port on the near side's 127.0.0.1 instead of the far SOCKS5 server.
    std::optional<std::uint16_t> socksLoopbackPort;
};

// The calling thread (and the threads it starts) get a mount namespace of their own in which
// /dev/net/tun is a fresh node of mode 0666 on a tmpfs; the machine's own node is untouched.
bool giveThreadATunNodeForAll()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    const char *directory = "/run";
    if (::mount("kelvra-tun-node", directory, "tmpfs", 0, "mode=0755") != 0) {
        return false;
    }
    const std::string node = std::string(directory) + "/tun";
    ::umask(0);
    bool made = ::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)) == 0;
    return made && ::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0;
}

class FwdTunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        KELVRA_REQUIRE_ROOT("creates network namespaces, a veth pair and TUN devices");
        near_ = std::make_unique<testing::NetworkNamespace>("fwd-near");
        far_ = std::make_unique<testing::NetworkNamespace>("fwd-far");
        ASSERT_TRUE(near_->created() && far_->created());
        tunName_ = testing::pidName("kfwt");
        ASSERT_TRUE(testing::addVethPair(*near_, testing::pidName("kfwa"), "192.0.2.1/24", *far_,
            testing::pidName("kfwb"), std::string(kSocksAddress) + "/24"));
        ASSERT_TRUE(ip(*far_, "addr add " + std::string(kEchoAddress) + "/32 dev lo"));
        ASSERT_TRUE(far_->runInside([this] { servers_ = std::make_unique<FarServers>(); }));
        tunFd_ = openTun(tunName_);
        ASSERT_GE(tunFd_, 0);
        ASSERT_TRUE(routeThroughTun());
    }

    void TearDown() override
    {
        stopForwarder();
        for (int fd : extraTuns_) {
            ::close(fd);
        }
        if (tunFd_ >= 0) {
            ::close(tunFd_);
        }
        socks_.reset();
        servers_.reset();
        far_.reset();
        near_.reset();
    }

    static bool ip(const testing::NetworkNamespace &ns, const std::string &arguments)
    {
        int status = -1;
        ns.ip(arguments, &status);
        return status == 0;
    }

    // Gives the TUN device its address and the near side's default route.
    bool routeThroughTun()
    {
        return ip(*near_, "addr add " + std::string(kTunAddress) + " dev " + tunName_)
            && ip(*near_, "link set " + tunName_ + " mtu 1280 up") && ip(*near_, "route add default dev " + tunName_);
    }

    // A TUN device (IFF_NO_PI) in the near namespace; it goes when its descriptor closes.
    int openTun(const std::string &name, short extraFlags = 0)
    {
        int fd = -1;
        near_->runInside([&] {
            fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq request {};
            std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
            request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | extraFlags);
            if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }

    std::string configText(const Settings &s)
    {
        if (!s.socksLoopbackPort) {
            far_->runInside([&] {
                Socks5Server::Options options;
                options.address = kSocksAddress;
                options.unspecifiedUdpRelayAddress = s.unspecifiedUdpRelay;
                socks_ = std::make_unique<Socks5Server>(options);
            });
        }
        const std::uint16_t socksPort
            = s.socksLoopbackPort ? *s.socksLoopbackPort : s.socksPort.value_or(socks_->port());
        const std::string socksAddress = s.socksLoopbackPort ? "127.0.0.1" : kSocksAddress;
        return "tunnel:\n  mtu: 1280\nsocks5:\n  port: " + std::to_string(socksPort) + "\n  address: " + socksAddress
            + "\n  udp: 'udp'\nmisc:\n  task-stack-size: 20480\n  tcp-buffer-size: 4096\n"
              "  max-session-count: "
            + std::to_string(s.maxSessions) + "\n  connect-timeout: " + std::to_string(s.connectTimeoutMs)
            + "\n  tcp-read-write-timeout: " + std::to_string(s.tcpIdleMs) + "\n  udp-read-write-timeout: "
            + std::to_string(s.udpIdleMs) + "\n  log-file: " + (logDir_.path() / "fwd-socks5-tunnel.log").string()
            + "\n  log-level: debug\n  limit-nofile: 65535";
    }

    // Starts the forwarder on its own thread in the near namespace: on the fixture's descriptor
    // (or one it finds), or on exactly the given queues.
    void startForwarder(
        const Settings &settings = {}, bool findDescriptor = false, std::vector<std::int32_t> queues = {})
    {
        config_ = configText(settings);
        std::promise<std::int32_t> done;
        exit_ = done.get_future();
        if (settings.user) {
            std::filesystem::permissions(logDir_.path(), std::filesystem::perms::all);
        }
        runner_ = std::thread([this, findDescriptor, queues, user = settings.user, tunNode = settings.tunNodeForAll,
                                  done = std::move(done)]() mutable {
            near_->runInside([&] {
                if (tunNode && !giveThreadATunNodeForAll()) {
                    done.set_value(-2);
                    return;
                }
                // The raw calls change this thread only (and the threads it starts), not the test.
                if (user
                    && (::syscall(SYS_setresgid, *user, *user, *user) != 0
                        || ::syscall(SYS_setresuid, *user, *user, *user) != 0)) {
                    done.set_value(-1);
                    return;
                }
                const auto *text = reinterpret_cast<const std::uint8_t *>(config_.data());
                const auto length = static_cast<std::uint32_t>(config_.size());
                if (!queues.empty()) {
                    done.set_value(
                        runWithDescriptors(text, length, queues.data(), static_cast<std::uint32_t>(queues.size())));
                } else {
                    done.set_value(
                        findDescriptor ? runFindingDescriptor(config_) : runWithDescriptor(text, length, tunFd_));
                }
            });
        });
    }

    std::int32_t stopForwarder()
    {
        if (!runner_.joinable()) {
            return -1;
        }
        quit();
        runner_.join();
        return exit_.get();
    }

    // A TCP connection from the near side through the tunnel, or -1 with lastError_ set.
    int connectThrough(std::uint16_t port, std::chrono::milliseconds timeout = 30s)
    {
        int fd = -1;
        near_->runInside([&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setTimeout(fd, timeout);
            sockaddr_in a = address(kEchoAddress, port);
            lastError_ = 0;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                lastError_ = errno;
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }

    // Sends `data` and reads the echo on another thread; true when every byte came back in order.
    static bool echoes(int fd, const std::vector<std::uint8_t> &data)
    {
        std::vector<std::uint8_t> received;
        received.reserve(data.size());
        std::thread reader([&] {
            std::vector<std::uint8_t> buffer(256 * 1024);
            while (received.size() < data.size()) {
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    return;
                }
                received.insert(received.end(), buffer.begin(), buffer.begin() + n);
            }
        });
        bool sent = writeAll(fd, data.data(), data.size());
        reader.join();
        return sent && received == data;
    }

    // True when the connection ends (end of stream or reset) within `within`.
    static bool endsWithin(int fd, std::chrono::milliseconds within)
    {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) {
            return false;
        }
        std::uint8_t byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

    int udpSocket(std::uint16_t port = kUdpEchoPort, const char *to = kEchoAddress)
    {
        int fd = -1;
        near_->runInside([&] {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            setTimeout(fd, 30s);
            sockaddr_in a = address(to, port);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        });
        return fd;
    }

    std::string logText()
    {
        std::ifstream file(logDir_.path() / "fwd-socks5-tunnel.log");
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    template <typename Predicate> static bool eventually(Predicate predicate, std::chrono::milliseconds within = 30s)
    {
        auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            if (predicate()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return predicate();
    }

    using Socks5Server = testing::Socks5Server;

    std::unique_ptr<testing::NetworkNamespace> near_;
    std::unique_ptr<testing::NetworkNamespace> far_;
    std::string tunName_;
    int tunFd_ = -1;
    int lastError_ = 0;
    std::vector<int> extraTuns_;
    kelvra::testing::TempDir logDir_;
    std::unique_ptr<FarServers> servers_;
    std::unique_ptr<Socks5Server> socks_;
    std::string config_;
    std::thread runner_;
    std::future<std::int32_t> exit_;
};

// The real clock, moved on by hand: a run given it reaches a time-out without the test waiting
// for it. Once frozen it stands still but for the shifts, so how long the test's own steps take
// (on a loaded machine) adds nothing to the times it checks. Read from the forwarder's threads.
class ShiftedClock final : public kelvra::Clock {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now() + shift_.load(); }
    MonotonicTime monotonicNow() const override
    {
        const auto base = frozen_ ? MonotonicTime(frozenAt_.load()) : std::chrono::steady_clock::now();
        return base + shift_.load();
    }
    void shift(std::chrono::milliseconds by) { shift_ = shift_.load() + by; }
    void freeze()
    {
        frozenAt_ = std::chrono::steady_clock::now().time_since_epoch();
        frozen_ = true;
    }

private:
    std::atomic<std::chrono::milliseconds> shift_ {std::chrono::milliseconds(0)};
    std::atomic<std::chrono::steady_clock::duration> frozenAt_ {};
    std::atomic<bool> frozen_ {false};
};

TEST_F(FwdTunnel, TcpTransferFarLargerThanSocketBuffersComesBackByteForByteAndIsCounted)
{
    startForwarder();
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0) << std::strerror(lastError_);
    setTimeout(fd, 20s);
    auto data = randomBytes(24 * 1024 * 1024, 1);
    EXPECT_TRUE(echoes(fd, data));
    ::close(fd);
    EXPECT_EQ(stopForwarder(), kExitQuit);
    Statistics stats = statistics();
    EXPECT_GE(stats.sentBytes, data.size());
    EXPECT_GE(stats.receivedBytes, data.size());
    EXPECT_GE(stats.sentPackets, data.size() / 1240);
    EXPECT_GE(stats.receivedPackets, data.size() / 1240);
    EXPECT_LT(stats.sentBytes, data.size() * 3) << "a translated packet is counted once, not twice";
    EXPECT_EQ(statistics().sentBytes, stats.sentBytes) << "the counters stay readable after the run";
    // A new run starts counting from zero.
    socks_.reset();
    startForwarder();
    EXPECT_TRUE(eventually([] { return statistics().sentBytes == 0; }));
}

TEST_F(FwdTunnel, WithSegmentationOffloadTcpAndUdpStillArriveByteForByte)
{
    // The same device name again, now with a virtio-net header before each packet.
    ::close(tunFd_);
    tunFd_ = openTun(tunName_, IFF_VNET_HDR);
    ASSERT_GE(tunFd_, 0);
    ASSERT_TRUE(routeThroughTun());
    startForwarder();
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0) << std::strerror(lastError_);
    setTimeout(fd, 20s);
    EXPECT_TRUE(echoes(fd, randomBytes(16 * 1024 * 1024, 9)));
    ::close(fd);
    int udp = udpSocket();
    auto datagram = randomBytes(1200, 10);
    ASSERT_EQ(::send(udp, datagram.data(), datagram.size(), 0), 1200);
    std::vector<std::uint8_t> reply(2000);
    ASSERT_EQ(::recv(udp, reply.data(), reply.size(), 0), 1200);
    reply.resize(1200);
    EXPECT_EQ(reply, datagram);
    ::close(udp);
}

TEST_F(FwdTunnel, OffloadsLeftOnWithoutAVirtioHeaderAreTurnedOff)
{
    // Without a header the kernel would hand over segments with unfinished checksums.
    ASSERT_EQ(::ioctl(tunFd_, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)), 0);
    startForwarder();
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0) << std::strerror(lastError_);
    setTimeout(fd, 10s);
    EXPECT_TRUE(echoes(fd, randomBytes(4 * 1024 * 1024, 11)));
    ::close(fd);
}

TEST_F(FwdTunnel, CurlReachesAnHttpServerBehindTheProxy)
{
    startForwarder();
    int status = -1;
    std::string page = near_->run(
        "curl -s -m 10 http://" + std::string(kEchoAddress) + ":" + std::to_string(kHttpPort) + "/", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(page, "through fwd\r\n");
}

TEST_F(FwdTunnel, UdpEchoComesBackByteForByteForEitherRelayAnnouncement)
{
    for (bool unspecified : {false, true}) {
        SCOPED_TRACE(unspecified ? "BND.ADDR 0.0.0.0" : "BND.ADDR of the relay");
        Settings settings;
        settings.unspecifiedUdpRelay = unspecified;
        startForwarder(settings);
        int fd = udpSocket();
        for (std::size_t size : {1, 100, 1200, 1252}) {
            auto data = randomBytes(size, static_cast<unsigned>(size));
            ASSERT_EQ(::send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(size));
            std::vector<std::uint8_t> reply(2000);
            ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            ASSERT_EQ(n, static_cast<ssize_t>(size)) << std::strerror(errno);
            reply.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(reply, data);
        }
        EXPECT_EQ(socks_->associationsOpened(), 1) << "one association per application socket";
        ::close(fd);
        EXPECT_EQ(stopForwarder(), kExitQuit);
        socks_.reset();
    }
}

TEST_F(FwdTunnel, ManyConcurrentConnectionsEachEchoTheirOwnBytes)
{
    startForwarder();
    constexpr int kConnections = 100;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        int fd = connectThrough(kTcpEchoPort);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(lastError_);
        setTimeout(fd, 20s);
        fds.push_back(fd);
    }
    std::atomic<int> good {0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            if (echoes(fds[static_cast<std::size_t>(i)], randomBytes(64 * 1024, static_cast<unsigned>(100 + i)))) {
                ++good;
            }
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    EXPECT_EQ(good.load(), kConnections);
    for (int fd : fds) {
        ::close(fd);
    }
}

// Every TCP flow echoes its own bytes and every UDP socket gets its own datagrams back; with
// many flows the kernel spreads them over all of a multi-queue device's queues, so a queue
// nobody reads leaves some of them hanging.
void expectManyFlowsThrough(const std::function<int()> &connect, const std::function<int()> &udpSocket)
{
    constexpr int kFlows = 32;
    std::vector<int> fds;
    for (int i = 0; i < kFlows; ++i) {
        int fd = connect();
        ASSERT_GE(fd, 0) << "connection " << i;
        setTimeout(fd, 20s);
        fds.push_back(fd);
    }
    std::atomic<int> good {0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kFlows; ++i) {
        clients.emplace_back([&, i] {
            std::vector<std::uint8_t> data(256 * 1024);
            std::mt19937 generator(static_cast<unsigned>(200 + i));
            std::generate(data.begin(), data.end(), [&] { return static_cast<std::uint8_t>(generator()); });
            std::vector<std::uint8_t> received;
            std::thread reader([&] {
                std::vector<std::uint8_t> buffer(64 * 1024);
                while (received.size() < data.size()) {
                    ssize_t n = ::recv(fds[static_cast<std::size_t>(i)], buffer.data(), buffer.size(), 0);
                    if (n <= 0) {
                        return;
                    }
                    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
                }
            });
            bool sent = writeAll(fds[static_cast<std::size_t>(i)], data.data(), data.size());
            reader.join();
            if (sent && received == data) {
                ++good;
            }
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    EXPECT_EQ(good.load(), kFlows);
    for (int fd : fds) {
        ::close(fd);
    }
    int udpGood = 0;
    for (int i = 0; i < 16; ++i) {
        int udp = udpSocket();
        auto datagram = randomBytes(600, static_cast<unsigned>(300 + i));
        std::vector<std::uint8_t> reply(2000);
        if (::send(udp, datagram.data(), datagram.size(), 0) == 600
            && ::recv(udp, reply.data(), reply.size(), 0) == 600) {
            reply.resize(600);
            udpGood += reply == datagram ? 1 : 0;
        }
        ::close(udp);
    }
    EXPECT_EQ(udpGood, 16);
}

constexpr uid_t kNobody = 65534;

TEST_F(FwdTunnel, OnAMultiQueueDeviceItOwnsItAttachesAQueuePerPacketThreadAndReadsEveryOne)
{
    // As the tunnel service makes it: multi-queue, virtio-net header, owned by the extension's
    // user; the forwarder runs as that user, handed the one descriptor.
    ::close(tunFd_);
    tunFd_ = openTun(tunName_, IFF_VNET_HDR | IFF_MULTI_QUEUE);
    ASSERT_GE(tunFd_, 0);
    ASSERT_EQ(::ioctl(tunFd_, TUNSETOWNER, static_cast<unsigned long>(kNobody)), 0);
    ASSERT_TRUE(routeThroughTun());
    Settings settings;
    settings.user = kNobody;
    settings.tunNodeForAll = true;
    startForwarder(settings);
    const std::size_t wanted = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    ASSERT_TRUE(eventually([&] { return findTunDescriptors().size() == wanted; }))
        << findTunDescriptors().size() << " queues open, " << wanted << " wanted; " << logText();
    expectManyFlowsThrough([this] { return connectThrough(kTcpEchoPort); }, [this] { return udpSocket(); });
    EXPECT_EQ(stopForwarder(), kExitQuit);
    // The queues it attached are gone with the run; the caller's stays.
    EXPECT_EQ(findTunDescriptors(), std::vector<int> {tunFd_});
}

TEST_F(FwdTunnel, OnAMultiQueueDeviceOfAnotherOwnerItStaysOnTheQueueItWasGiven)
{
    // Owned by another user: the kernel refuses the forwarder's user further queues. (Without
    // an owner anyone who may open /dev/net/tun could attach one and take a share of the
    // tunnel's packets: the service always sets it.)
    constexpr uid_t kSomeoneElse = 1;
    ::close(tunFd_);
    tunFd_ = openTun(tunName_, IFF_VNET_HDR | IFF_MULTI_QUEUE);
    ASSERT_GE(tunFd_, 0);
    ASSERT_EQ(::ioctl(tunFd_, TUNSETOWNER, static_cast<unsigned long>(kSomeoneElse)), 0);
    ASSERT_TRUE(routeThroughTun());
    Settings settings;
    settings.user = kNobody;
    settings.tunNodeForAll = true;
    startForwarder(settings);
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0) << std::strerror(lastError_);
    setTimeout(fd, 20s);
    EXPECT_TRUE(echoes(fd, randomBytes(4 * 1024 * 1024, 12)));
    ::close(fd);
    EXPECT_EQ(findTunDescriptors(), std::vector<int> {tunFd_});
    EXPECT_EQ(stopForwarder(), kExitQuit);
    if (std::thread::hardware_concurrency() >= 4) {
        EXPECT_NE(logText().find("using 1 of"), std::string::npos);
        EXPECT_NE(logText().find(std::strerror(EPERM)), std::string::npos) << logText();
    }
}

TEST_F(FwdTunnel, HandedSeveralQueuesItReadsEachOneAndRefusesAQueueOfAnotherDevice)
{
    ::close(tunFd_);
    tunFd_ = openTun(tunName_, IFF_VNET_HDR | IFF_MULTI_QUEUE);
    ASSERT_GE(tunFd_, 0);
    for (int i = 0; i < 2; ++i) {
        extraTuns_.push_back(openTun(tunName_, IFF_VNET_HDR | IFF_MULTI_QUEUE));
        ASSERT_GE(extraTuns_.back(), 0);
    }
    ASSERT_TRUE(routeThroughTun());
    std::vector<std::int32_t> queues {tunFd_, extraTuns_[0], extraTuns_[1]};
    startForwarder({}, false, queues);
    expectManyFlowsThrough([this] { return connectThrough(kTcpEchoPort); }, [this] { return udpSocket(); });
    EXPECT_EQ(findTunDescriptors().size(), 3u) << "exactly the queues given, none attached";
    EXPECT_EQ(stopForwarder(), kExitQuit);

    // A descriptor of another device among the queues: nothing runs.
    int other = openTun(tunName_ + "b");
    ASSERT_GE(other, 0);
    extraTuns_.push_back(other);
    std::vector<std::int32_t> mixed {tunFd_, other};
    std::int32_t code = -1;
    near_->runInside([&] {
        code = runWithDescriptors(reinterpret_cast<const std::uint8_t *>(config_.data()),
            static_cast<std::uint32_t>(config_.size()), mixed.data(), 2);
    });
    EXPECT_EQ(code, kExitSetupFailed);
    EXPECT_NE(logText().find("is not a queue of TUN device"), std::string::npos);
    std::vector<std::int32_t> twice {tunFd_, tunFd_};
    EXPECT_EQ(runWithDescriptors(reinterpret_cast<const std::uint8_t *>(config_.data()),
                  static_cast<std::uint32_t>(config_.size()), twice.data(), 2),
        kExitNoTunDevice);
}

// The relay pipes the given user owns in this process: their count and the largest size.
std::pair<int, int> pipesOwnedBy(uid_t user)
{
    int count = 0;
    int largest = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info { };
        const int fd = std::stoi(entry.path().filename().string());
        if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != user) {
            continue;
        }
        ++count;
        largest = std::max(largest, ::fcntl(fd, F_GETPIPE_SZ));
    }
    return {count, largest};
}

TEST_F(FwdTunnel, ManyOpenSessionsLeaveAnUnprivilegedForwarderFullSizePipesForANewFlow)
{
    // Two default pipes per open session would pass the per-user allowance (16,384 pages by
    // default) at about 500 sessions; beyond it new pipes are two pages and cannot grow.
    constexpr int kHeld = 700;
    Settings settings;
    settings.maxSessions = kHeld + 16;
    settings.user = kNobody;
    startForwarder(settings);
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
        int fd = connectThrough(kTcpEchoPort);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(lastError_);
        held.push_back(fd);
    }
    // Each session relays a little, so all of them are past the proxy handshake.
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(echoes(held[i], randomBytes(16, static_cast<unsigned>(i)))) << "connection " << i;
    }
    EXPECT_LT(pipesOwnedBy(kNobody).first, 64) << "idle sessions still hold pipes";

    int fresh = connectThrough(kTcpEchoPort);
    ASSERT_GE(fresh, 0) << std::strerror(lastError_);
    setTimeout(fresh, 20s);
    EXPECT_TRUE(echoes(fresh, randomBytes(4 << 20, 7)));
    // The new flow's pipes have their normal size (kept for reuse once empty); past the allowance
    // they would be cut to 8 KiB.
    EXPECT_GE(pipesOwnedBy(kNobody).second, 65536);
    ::close(fresh);
    for (int fd : held) {
        ::close(fd);
    }
}

TEST_F(FwdTunnel, TheSessionLimitRefusesTheFlowBeyondItUntilOneCloses)
{
    Settings settings;
    settings.maxSessions = 3;
    startForwarder(settings);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        int fd = connectThrough(kTcpEchoPort);
        ASSERT_GE(fd, 0) << std::strerror(lastError_);
        ASSERT_TRUE(echoes(fd, randomBytes(1000, 7)));
        fds.push_back(fd);
    }
    EXPECT_EQ(connectThrough(kTcpEchoPort), -1);
    EXPECT_EQ(lastError_, ECONNREFUSED) << std::strerror(lastError_);
    // One UDP socket's datagrams are one refused flow. The single queue is read in order: once the
    // connect after them is refused, all of them have been seen.
    int udp = udpSocket();
    std::uint8_t ping[4] = {1, 2, 3, 4};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
    }
    EXPECT_EQ(connectThrough(kTcpEchoPort), -1);
    ::close(udp);
    EXPECT_EQ(statistics().refusedFlows, 3u) << "two connects and one UDP socket";
    const std::string log = logText();
    std::size_t udpLines = 0;
    for (std::size_t at = log.find("dropped a UDP flow"); at != std::string::npos;
         at = log.find("dropped a UDP flow", at + 1)) {
        ++udpLines;
    }
    EXPECT_EQ(udpLines, 1u) << log;
    ::close(fds.back());
    fds.pop_back();
    EXPECT_TRUE(eventually([&] {
        int fd = connectThrough(kTcpEchoPort);
        bool ok = fd >= 0 && echoes(fd, randomBytes(1000, 8));
        if (fd >= 0) {
            fds.push_back(fd);
        }
        return ok;
    })) << "a closed flow frees its place";
    for (int fd : fds) {
        ::close(fd);
    }
    EXPECT_NE(logText().find("refused a TCP flow"), std::string::npos);
    EXPECT_GE(statistics().refusedFlows, 3u);
}

TEST_F(FwdTunnel, IdleTcpAndUdpSessionsEndAfterTheirTimeOuts)
{
    ShiftedClock clock;
    useClockForRuns(&clock);
    ScopeGuard systemClock([this] {
        stopForwarder();
        useClockForRuns(nullptr);
    });
    Settings settings;
    settings.tcpIdleMs = 300;
    settings.udpIdleMs = 300;
    startForwarder(settings);
    int busy = connectThrough(kTcpEchoPort);
    int idle = connectThrough(kTcpEchoPort);
    ASSERT_GE(busy, 0);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(echoes(idle, randomBytes(100, 1)));
    // The busy one talks more often than the time-out and stays up; the run's time moves only
    // with the shifts, however slowly the echoes come back.
    clock.freeze();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(echoes(busy, randomBytes(10, 2)));
        clock.shift(200ms);
    }
    EXPECT_TRUE(endsWithin(idle, 30s)) << "the idle connection was not closed";
    EXPECT_TRUE(echoes(busy, randomBytes(10, 3)));
    ::close(busy);
    ::close(idle);

    int udp = udpSocket();
    std::uint8_t ping[4] = {1, 2, 3, 4};
    ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
    std::uint8_t reply[16];
    ASSERT_EQ(::recv(udp, reply, sizeof reply, 0), 4);
    EXPECT_EQ(socks_->associationsOpen(), 1);
    // The session notes its last activity just after it hands the answer over: once the thread
    // that runs it has taken a later datagram (a lookup nothing answers), the note is there.
    int later = udpSocket(kDnsPort, "203.0.113.2");
    ASSERT_EQ(::send(later, ping, sizeof ping, 0), 4);
    ASSERT_TRUE(eventually([&] { return socks_->associationsOpen() == 2; }));
    clock.shift(300ms);
    EXPECT_TRUE(eventually([&] { return socks_->associationsOpen() == 0; })) << "the association was not closed";
    // The next datagram opens a new association and still gets through.
    ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
    EXPECT_EQ(::recv(udp, reply, sizeof reply, 0), 4);
    EXPECT_EQ(socks_->associationsOpened(), 3);
    ::close(udp);
    ::close(later);
}

TEST_F(FwdTunnel, AConnectionThatTheProxyCannotOpenIsReset)
{
    Settings settings;
    startForwarder(settings);
    int fd = connectThrough(9); // nothing listens there on the far side
    if (fd >= 0) {
        // A proxy that answers before it dials refuses only later: then it arrives as a reset.
        EXPECT_TRUE(endsWithin(fd, 30s));
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return logText().find("connection refused") != std::string::npos; }));
}

TEST_F(FwdTunnel, QuitDuringTheRunEndsItAndTheDeviceIsLeftUsable)
{
    startForwarder();
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(echoes(fd, randomBytes(5000, 4)));
    auto asked = Clock::now();
    EXPECT_EQ(stopForwarder(), kExitQuit);
    EXPECT_LT(Clock::now() - asked, 10s) << "the stop waited for a time-out";
    ::close(fd);
    // The descriptor is still the caller's and a second run works on it.
    EXPECT_EQ(::fcntl(tunFd_, F_GETFL) & O_NONBLOCK, 0) << "its flags were restored";
    socks_.reset();
    startForwarder();
    fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, randomBytes(5000, 5)));
    ::close(fd);
}

TEST_F(FwdTunnel, AQuitDuringStartUpIsNeverLost)
{
    config_ = configText({});
    for (int round = 0; round < 30; ++round) {
        std::promise<std::int32_t> done;
        auto exit = done.get_future();
        std::thread runner([&] {
            near_->runInside([&] {
                done.set_value(runWithDescriptor(reinterpret_cast<const std::uint8_t *>(config_.data()),
                    static_cast<std::uint32_t>(config_.size()), tunFd_));
            });
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
        quit();
        ASSERT_EQ(exit.wait_for(30s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(exit.get(), kExitQuit);
        runner.join();
    }
}

TEST_F(FwdTunnel, FindsTheOnlyTunDescriptorAndRefusesZeroOrTwo)
{
    // One device (the fixture's): found and used.
    startForwarder({}, true);
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0) << std::strerror(lastError_);
    EXPECT_TRUE(echoes(fd, randomBytes(10000, 6)));
    ::close(fd);
    EXPECT_EQ(stopForwarder(), kExitQuit);
    EXPECT_NE(logText().find("using TUN descriptor " + std::to_string(tunFd_)), std::string::npos);

    // Two devices: neither is used, and the run returns at once.
    int second = openTun(tunName_ + "b");
    ASSERT_GE(second, 0);
    extraTuns_.push_back(second);
    EXPECT_EQ(runFindingDescriptor(config_), kExitNoTunDevice);

    // None.
    ::close(second);
    extraTuns_.clear();
    ::close(tunFd_);
    tunFd_ = -1;
    EXPECT_EQ(runFindingDescriptor(config_), kExitNoTunDevice);
    EXPECT_NE(logText().find("found 0 TUN descriptors"), std::string::npos);
}

TEST_F(FwdTunnel, FindingTheFourQueuesTheServiceHandsOverItRunsOnTheLowestAndReadsEveryOne)
{
    // A multi-queue device as the tunnel service hands it over: four queues, virtio-net header.
    ::close(tunFd_);
    tunFd_ = openTun(tunName_, IFF_VNET_HDR | IFF_MULTI_QUEUE);
    ASSERT_GE(tunFd_, 0);
    for (int i = 0; i < 3; ++i) {
        extraTuns_.push_back(openTun(tunName_, IFF_VNET_HDR | IFF_MULTI_QUEUE));
        ASSERT_GE(extraTuns_.back(), 0);
    }
    ASSERT_TRUE(routeThroughTun());
    const int lowest = std::min(tunFd_, *std::min_element(extraTuns_.begin(), extraTuns_.end()));
    startForwarder({}, true);
    expectManyFlowsThrough([this] { return connectThrough(kTcpEchoPort); }, [this] { return udpSocket(); });
    EXPECT_EQ(findTunDescriptors().size(), 4u) << "the four handed over, none attached";
    EXPECT_EQ(stopForwarder(), kExitQuit);
    EXPECT_NE(
        logText().find("using TUN descriptor " + std::to_string(lowest) + ", the first of 4 queues"), std::string::npos)
        << logText();

    // Queues of one device beside a descriptor of another: neither device is used.
    int other = openTun(tunName_ + "b");
    ASSERT_GE(other, 0);
    extraTuns_.push_back(other);
    EXPECT_EQ(runFindingDescriptor(config_), kExitNoTunDevice);
    EXPECT_NE(logText().find("found TUN descriptors of more than one device"), std::string::npos) << logText();
}

// A listener on the near side's 127.0.0.1 whose socket belongs to `owner`; -1 when none could be made.
int loopbackListenerOf(const testing::NetworkNamespace &ns, uid_t owner, std::uint16_t *port)
{
    int fd = -1;
    ns.runInside([&] {
        // The raw call changes this short-lived thread only.
        if (owner != 0 && ::syscall(SYS_setresuid, owner, owner, owner) != 0) {
            return;
        }
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address("127.0.0.1", 0);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        *port = ntohs(a.sin_port);
    });
    return fd;
}

// What the first connection to the listener sent until it ended (or 30 s passed); nothing when none came.
std::optional<std::string> firstConnectionsBytes(int listener)
{
    pollfd waiting {listener, POLLIN, 0};
    if (::poll(&waiting, 1, 30'000) != 1) {
        return std::nullopt;
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    setTimeout(connection, 30s);
    std::string bytes;
    char buffer[256];
    // The SOCKS5 greeting is three bytes; after it the client waits for the answer.
    while (bytes.size() < 3) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
    return bytes;
}

// Another local user who holds the SOCKS5 port on loopback (before the engine started, or after it
// ended) receives nothing: the forwarder checks whose the listening end is before a byte goes out.
TEST_F(FwdTunnel, ALoopbackSocksPortOfAnotherUserReceivesNothing)
{
    struct Case {
        const char *name;
        uid_t listenerOwner;
        std::string received;
        const char *logged;
    };
    const Case cases[] = {
        {"another user's listener", 0, "", "belongs to uid 0, not to uid 65534: nothing sent"},
        {"the forwarder's own user's listener", kNobody, std::string("\x05\x01\x00", 3), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        const int listener = loopbackListenerOf(*near_, c.listenerOwner, &port);
        ASSERT_GE(listener, 0);
        Settings settings;
        settings.user = kNobody;
        settings.socksLoopbackPort = port;
        startForwarder(settings);
        // The forwarder may have turned the application away already: its connect or its first
        // bytes may fail.
        const int application = connectThrough(kTcpEchoPort);
        if (application >= 0) {
            [[maybe_unused]] const auto sent = ::send(application, "secret request", 14, MSG_NOSIGNAL);
        }
        EXPECT_EQ(firstConnectionsBytes(listener), c.received) << logText();
        if (application >= 0) {
            ::close(application);
        }
        ::close(listener);
        EXPECT_EQ(stopForwarder(), kExitQuit);
        if (c.logged != nullptr) {
            EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        }
    }
}

TEST_F(FwdTunnel, LookupsEndOnceAnsweredAndLeaveTheSessionLimitToConnections)
{
    ShiftedClock clock;
    useClockForRuns(&clock);
    // The run ends before the clock does.
    ScopeGuard systemClock([this] {
        stopForwarder();
        useClockForRuns(nullptr);
    });
    Settings settings;
    settings.maxSessions = 4; // with the product's 60-s UDP time-out
    startForwarder(settings);
    // Three times the limit in lookups, each from a socket of its own, as a resolver makes them.
    for (int i = 0; i < 12; ++i) {
        int fd = udpSocket(kDnsPort);
        auto query = randomBytes(40, static_cast<unsigned>(i));
        std::vector<std::uint8_t> answer(512);
        ASSERT_EQ(::send(fd, query.data(), query.size(), 0), 40);
        ASSERT_EQ(::recv(fd, answer.data(), answer.size(), 0), 40) << "lookup " << i << " got no answer";
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return socks_->associationsOpen() == 0; })) << "answered lookups still held";
    std::vector<int> connections;
    for (int i = 0; i < 4; ++i) {
        int fd = connectThrough(kTcpEchoPort);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(lastError_);
        connections.push_back(fd);
        EXPECT_TRUE(echoes(fd, randomBytes(100, static_cast<unsigned>(i))));
    }
    for (int fd : connections) {
        ::close(fd);
    }
    // Their mappings stay for the closing handshake's linger.
    clock.shift(11s);

    // Unanswered, a lookup ends after a few idle seconds; another UDP flow keeps the configured
    // time-out.
    // The connections' sessions end a moment after they close; until then a new flow is refused.
    int flow = udpSocket();
    setTimeout(flow, 200ms);
    std::uint8_t ping[4] = {1, 2, 3, 4};
    std::uint8_t reply[16];
    ASSERT_TRUE(eventually(
        [&] { return ::send(flow, ping, sizeof ping, 0) == 4 && ::recv(flow, reply, sizeof reply, 0) == 4; }, 60s))
        << logText();
    setTimeout(flow, 30s);
    // A datagram of its own and its echo: a late echo of an earlier try does not count.
    std::uint32_t stamp = 0;
    auto roundTrip = [&] {
        ++stamp;
        if (::send(flow, &stamp, sizeof stamp, 0) != sizeof stamp) {
            return false;
        }
        std::uint32_t echoed = 0;
        while (::recv(flow, &echoed, sizeof echoed, 0) == sizeof echoed) {
            if (echoed == stamp) {
                return true;
            }
        }
        return false;
    };
    // From here the run's time moves only with the shifts.
    clock.freeze();
    ASSERT_TRUE(roundTrip());
    int lookup = udpSocket(kDnsPort, "203.0.113.2"); // nothing answers there
    ASSERT_EQ(::send(lookup, ping, sizeof ping, 0), 4);
    ASSERT_TRUE(eventually([&] { return socks_->associationsOpen() == 2; }));
    clock.shift(5s);
    EXPECT_TRUE(eventually([&] { return socks_->associationsOpen() == 1; })) << "the unanswered lookup was kept";
    // A second unanswered lookup shows when a sweep has run after the next shift: it ends there,
    // and the flow, one second short of its time-out, must outlive that sweep.
    int witness = udpSocket(kDnsPort, "203.0.113.2");
    ASSERT_EQ(::send(witness, ping, sizeof ping, 0), 4);
    ASSERT_TRUE(eventually([&] { return socks_->associationsOpen() == 2; }));
    const int opened = socks_->associationsOpened();
    clock.shift(54s);
    EXPECT_TRUE(eventually([&] { return socks_->associationsOpen() <= 1; })) << "no sweep ended the witness";
    // The flow's packets are read on the thread that sweeps, after that sweep: a flow it ended
    // would open a new association for this datagram.
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(socks_->associationsOpened(), opened) << "the other flow ended before its time-out";
    EXPECT_EQ(socks_->associationsOpen(), 1);
    // The flow notes its last activity just after it hands the answer over: once a later datagram
    // has been taken (another unanswered lookup), the note is there.
    int later = udpSocket(kDnsPort, "203.0.113.2");
    ASSERT_EQ(::send(later, ping, sizeof ping, 0), 4);
    ASSERT_TRUE(eventually([&] { return socks_->associationsOpen() == 2; }));
    clock.shift(60s);
    EXPECT_TRUE(eventually([&] { return socks_->associationsOpen() == 0; })) << "the flow outlived its time-out\n"
                                                                             << logText();
    ::close(flow);
    ::close(lookup);
    ::close(witness);
    ::close(later);
}

TEST_F(FwdTunnel, AFlowTheForwarderCannotCarryIsRefusedWhenItConnectsNotAcceptedAndDropped)
{
    // On the proxy's side: a port that takes connections and never answers, and one nobody
    // listens on.
    int silent = -1;
    std::uint16_t silentPort = 0;
    std::uint16_t closedPort = 0;
    far_->runInside([&] {
        auto portOf = [](int fd) {
            sockaddr_in a {};
            socklen_t length = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
            return ntohs(a.sin_port);
        };
        sockaddr_in a = address(kSocksAddress, 0);
        silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(silent, 16);
        silentPort = portOf(silent);
        int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a);
        closedPort = portOf(closed);
        ::close(closed);
    });
    ScopeGuard closeSilent([&] { ::close(silent); });
    ASSERT_NE(silentPort, 0);
    struct Case {
        const char *name;
        std::optional<std::uint16_t> socksPort;
        std::uint16_t destination;
    };
    const Case cases[] = {
        {"the proxy cannot reach the destination", std::nullopt, 9},
        {"no proxy listens", closedPort, kTcpEchoPort},
        {"the proxy never answers", silentPort, kTcpEchoPort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.connectTimeoutMs = 300;
        settings.socksPort = c.socksPort;
        startForwarder(settings);
        int fd = connectThrough(c.destination);
        EXPECT_EQ(fd, -1) << "accepted before the proxy could carry it";
        EXPECT_EQ(lastError_, ECONNREFUSED) << std::strerror(lastError_);
        if (fd >= 0) {
            ::close(fd);
        }
        EXPECT_EQ(stopForwarder(), kExitQuit);
        socks_.reset();
    }

    // A burst at the session limit: the flows let in are each carried, the others refused at once.
    Settings settings;
    settings.maxSessions = 3;
    startForwarder(settings);
    std::vector<std::future<std::pair<int, int>>> burst;
    for (int i = 0; i < 16; ++i) {
        burst.push_back(std::async(std::launch::async, [this] {
            std::pair<int, int> result {-1, 0};
            near_->runInside([&] {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                setTimeout(fd, 30s);
                sockaddr_in a = address(kEchoAddress, kTcpEchoPort);
                if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                    result.first = fd;
                } else {
                    result.second = errno;
                    ::close(fd);
                }
            });
            return result;
        }));
    }
    std::vector<int> admitted;
    for (auto &attempt : burst) {
        auto [fd, error] = attempt.get();
        if (fd >= 0) {
            admitted.push_back(fd);
        } else {
            EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
        }
    }
    EXPECT_EQ(admitted.size(), 3u);
    for (std::size_t i = 0; i < admitted.size(); ++i) {
        EXPECT_TRUE(echoes(admitted[i], randomBytes(2000, static_cast<unsigned>(i)))) << "admitted flow " << i;
        ::close(admitted[i]);
    }
    EXPECT_GE(statistics().refusedFlows, 13u);
}

TEST_F(FwdTunnel, StoppingResetsEveryOpenConnectionSoApplicationsRetryAtOnce)
{
    startForwarder();
    int idle = connectThrough(kTcpEchoPort);
    int busy = connectThrough(kTcpEchoPort);
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(echoes(idle, randomBytes(100, 1)));
    // Bytes under way both ways when the forwarder stops.
    auto data = randomBytes(1 << 20, 2);
    ::send(busy, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    EXPECT_EQ(stopForwarder(), kExitQuit);
    for (int fd : {idle, busy}) {
        // What arrived before the reset may be read first; then the reset.
        auto deadline = Clock::now() + 30s;
        int error = 0;
        std::vector<std::uint8_t> buffer(256 * 1024);
        while (Clock::now() < deadline) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                error = n < 0 ? errno : -1;
                break;
            }
        }
        EXPECT_EQ(error, ECONNRESET) << (error > 0 ? std::strerror(error) : "no reset (end of stream or nothing)");
        ::close(fd);
    }
    EXPECT_NE(logText().find("reset 2 open connections"), std::string::npos) << logText();
}

// Reads a download as fast as it can, on a thread of its own, until the connection ends.
class FullSpeedReader {
public:
    explicit FullSpeedReader(int fd)
        : fd_(fd)
        , thread_([this] { run(); })
    {
    }
    ~FullSpeedReader()
    {
        // A connection that never ended is let go of here: its read is woken.
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    FullSpeedReader(const FullSpeedReader &) = delete;
    FullSpeedReader &operator=(const FullSpeedReader &) = delete;

    std::uint64_t received() const { return received_; }
    // 0 while the connection lasts; then the error that ended it, or -1 for the end of the stream.
    int ended() const { return ended_; }

private:
    void run()
    {
        std::vector<std::uint8_t> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                received_ += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ended_ = n == 0 ? -1 : errno;
            return;
        }
    }

    const int fd_;
    std::atomic<std::uint64_t> received_ {0};
    std::atomic<int> ended_ {0};
    std::thread thread_;
};

// Rounds of the full-speed stop below; KELVRA_FWD_STOP_ROUNDS asks for more (a soak).
int fullSpeedStopRounds()
{
    const char *given = std::getenv("KELVRA_FWD_STOP_ROUNDS");
    return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 3;
}

// Downloads at full speed keep the device's queue full when the forwarder stops: a reset that
// gets lost among their segments leaves an application that only reads waiting for ever.
TEST_F(FwdTunnel, StoppingUnderFullSpeedDownloadsResetsEveryOne)
{
    constexpr std::size_t kFlows = 30;
    constexpr std::uint64_t kUnderWay = 1u << 20;
    const int rounds = fullSpeedStopRounds();
    std::size_t hungInAll = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto roundBegan = Clock::now();
        startForwarder();
        std::vector<std::unique_ptr<FullSpeedReader>> readers;
        std::vector<int> connections;
        for (std::size_t i = 0; i < kFlows; ++i) {
            int fd = connectThrough(kDownloadPort);
            ASSERT_GE(fd, 0) << std::strerror(lastError_);
            connections.push_back(fd);
        }
        // All begin together.
        for (int fd : connections) {
            ASSERT_EQ(::send(fd, "go", 1, MSG_NOSIGNAL), 1);
            readers.push_back(std::make_unique<FullSpeedReader>(fd));
        }
        const bool underWay = eventually([&] {
            return std::all_of(
                readers.begin(), readers.end(), [&](const auto &r) { return r->received() >= kUnderWay; });
        });
        std::string amounts;
        for (const auto &reader : readers) {
            amounts += " " + std::to_string(reader->received()) + "/" + std::to_string(reader->ended());
        }
        if (!underWay) {
            std::istringstream log(logText());
            for (std::string line; std::getline(log, line);) {
                if (line.find("[debug]") == std::string::npos) {
                    std::printf("%s\n", line.c_str());
                }
            }
        }
        ASSERT_TRUE(underWay) << "the downloads never got going:" << amounts;
        const auto stopBegan = Clock::now();
        EXPECT_EQ(stopForwarder(), kExitQuit);
        const auto stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopBegan);
        // Nothing reaches them once the forwarder has gone: a connection still open a few seconds
        // later stays open for good.
        eventually(
            [&] { return std::all_of(readers.begin(), readers.end(), [](const auto &r) { return r->ended() != 0; }); },
            5s);
        std::size_t hung = 0;
        std::size_t reset = 0;
        for (const auto &reader : readers) {
            hung += reader->ended() == 0 ? 1 : 0;
            reset += reader->ended() == ECONNRESET ? 1 : 0;
        }
        hungInAll += hung;
        const std::string log = logText();
        const auto ended = log.rfind("ended ");
        std::printf(
            "  %s\n", ended == std::string::npos ? "" : log.substr(ended, log.find('\n', ended) - ended).c_str());
        std::printf("round %d: %zu of %zu reset, %zu left open, stop took %lld ms, round took %lld ms\n", round + 1,
            reset, kFlows, hung, static_cast<long long>(stopTook.count()),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - roundBegan).count()));
        EXPECT_EQ(reset, kFlows) << "round " << round + 1 << ": " << hung << " left open";
        readers.clear();
    }
    EXPECT_EQ(hungInAll, 0u);
}

TEST_F(FwdTunnel, StoppingTellsEveryUdpFlowItsDestinationIsUnreachable)
{
    startForwarder();
    std::vector<int> sockets;
    // Two flows of their own (a name lookup's flow ends once it is answered).
    for (int i = 0; i < 2; ++i) {
        int udp = udpSocket(kUdpEchoPort);
        std::uint8_t ping[4] = {1, 2, 3, 4};
        std::uint8_t reply[16];
        ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
        ASSERT_EQ(::recv(udp, reply, sizeof reply, 0), 4);
        sockets.push_back(udp);
    }
    EXPECT_EQ(stopForwarder(), kExitQuit);
    for (int udp : sockets) {
        setTimeout(udp, 10s);
        std::uint8_t reply[16];
        EXPECT_EQ(::recv(udp, reply, sizeof reply, 0), -1);
        EXPECT_EQ(errno, EHOSTUNREACH) << std::strerror(errno);
        ::close(udp);
    }
}

// A host can end the flows before it takes the routes away, and the forwarder answers everything
// sent meanwhile at once instead of leaving it in a device nobody reads.
TEST_F(FwdTunnel, EndingTheFlowsResetsThoseOpenAndRefusesNewOnesAtOnceUntilTheRunEnds)
{
    EXPECT_FALSE(closeFlows(100ms)) << "no run is active";
    startForwarder();
    int established = connectThrough(kTcpEchoPort);
    ASSERT_GE(established, 0) << std::strerror(lastError_);
    ASSERT_TRUE(echoes(established, randomBytes(100, 1)));
    int udp = udpSocket();
    std::uint8_t ping[4] = {1, 2, 3, 4};
    std::uint8_t reply[16];
    ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
    ASSERT_EQ(::recv(udp, reply, sizeof reply, 0), 4);

    EXPECT_TRUE(closeFlows(10s));
    pollfd ready {established, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the open connection was left hanging";
    char byte = 0;
    EXPECT_EQ(::recv(established, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    setTimeout(udp, 10s);
    EXPECT_EQ(::recv(udp, reply, sizeof reply, 0), -1);
    EXPECT_EQ(errno, EHOSTUNREACH) << std::strerror(errno);

    // Still running: what begins now is refused at once (a SYN left unanswered would wait a
    // second and more for its retransmission).
    const auto began = Clock::now();
    EXPECT_LT(connectThrough(kTcpEchoPort, 10s), 0);
    EXPECT_EQ(lastError_, ECONNREFUSED) << std::strerror(lastError_);
    EXPECT_LT(Clock::now() - began, 900ms);
    int freshUdp = udpSocket();
    setTimeout(freshUdp, 10s);
    ASSERT_EQ(::send(freshUdp, ping, sizeof ping, 0), 4);
    EXPECT_EQ(::recv(freshUdp, reply, sizeof reply, 0), -1);
    EXPECT_EQ(errno, EHOSTUNREACH) << std::strerror(errno);
    EXPECT_EQ(exit_.wait_for(0s), std::future_status::timeout) << "the run goes on until quit";
    // The host takes the device away next (a disconnect's clear deletes the link): after flows
    // ended on request, that is the run's expected end, not a failure of the device.
    ASSERT_TRUE(ip(*near_, "link del " + tunName_));
    ASSERT_EQ(exit_.wait_for(10s), std::future_status::ready) << "the run did not end with its device";
    runner_.join();
    EXPECT_EQ(exit_.get(), kExitQuit);
    ::close(established);
    ::close(udp);
    ::close(freshUdp);
}

// What was under way when the routes switched into the tunnel keeps the address it began with;
// its next packets reach the forwarder, which cannot carry them and says so at once: an
// established connection and a connect in progress are reset, a UDP socket is told its
// destination is unreachable.
TEST_F(FwdTunnel, AFlowBegunBeforeTheRoutesLedIntoTheTunnelIsAnsweredAtOnce)
{
    // Until the switch the far side is reached over the link, from the link's address.
    ASSERT_TRUE(ip(*near_, "route add 203.0.113.0/24 via " + std::string(kSocksAddress)));
    startForwarder();
    int established = connectThrough(kTcpEchoPort);
    ASSERT_GE(established, 0) << std::strerror(lastError_);
    ASSERT_TRUE(echoes(established, randomBytes(100, 1)));
    int udp = udpSocket();
    std::uint8_t ping[4] = {1, 2, 3, 4};
    std::uint8_t reply[16];
    ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
    ASSERT_EQ(::recv(udp, reply, sizeof reply, 0), 4);
    // Nothing answers this address: the SYN waits for its retransmission.
    int connecting = -1;
    near_->runInside([&] {
        connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = address("203.0.113.9", kTcpEchoPort);
        ASSERT_EQ(::connect(connecting, reinterpret_cast<sockaddr *>(&a), sizeof a), -1);
        ASSERT_EQ(errno, EINPROGRESS);
    });

    ASSERT_TRUE(ip(*near_, "route del 203.0.113.0/24 via " + std::string(kSocksAddress)));
    // Unanswered, each would wait for its own time-out (minutes); answered, each ends at its next
    // packet (the connect's SYN is retransmitted after a second).
    constexpr int kLimitMs = 30'000;
    ASSERT_EQ(::send(established, "more", 4, MSG_NOSIGNAL), 4);
    pollfd ready {established, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, kLimitMs), 1) << "the established connection was left hanging";
    char byte = 0;
    EXPECT_EQ(::recv(established, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);

    pollfd done {connecting, POLLOUT, 0};
    ASSERT_EQ(::poll(&done, 1, kLimitMs), 1) << "the connect in progress was left hanging";
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(connecting, SOL_SOCKET, SO_ERROR, &error, &length);
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);

    setTimeout(udp, std::chrono::milliseconds(kLimitMs));
    ASSERT_EQ(::send(udp, ping, sizeof ping, 0), 4);
    EXPECT_EQ(::recv(udp, reply, sizeof reply, 0), -1);
    EXPECT_EQ(errno, EHOSTUNREACH) << std::strerror(errno);
    ::close(established);
    ::close(connecting);
    ::close(udp);
    EXPECT_EQ(statistics().refusedFlows, 0u) << "not refusals at the session limit";
}

TEST_F(FwdTunnel, TheListenerAnswersOnlyFlowsThatCameThroughItsDevice)
{
    startForwarder();
    int fd = connectThrough(kTcpEchoPort);
    ASSERT_GE(fd, 0) << std::strerror(lastError_);
    EXPECT_TRUE(echoes(fd, randomBytes(100, 1)));
    ::close(fd);
    std::smatch found;
    const std::string log = logText();
    ASSERT_TRUE(std::regex_search(log, found, std::regex("-> 198\\.51\\.100\\.1:([0-9]+)"))) << log;
    const auto listenPort = static_cast<std::uint16_t>(std::stoi(found[1].str()));
    // Another host on the link, routing the device's address through the near side.
    ASSERT_TRUE(ip(*far_, "route add 198.51.100.0/24 via 192.0.2.1"));
    int error = 0;
    far_->runInside([&] {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setTimeout(probe, 2s);
        sockaddr_in a = address("198.51.100.1", listenPort);
        error = ::connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
        ::close(probe);
    });
    EXPECT_NE(error, 0) << "the listener completed a handshake from another host";
    EXPECT_EQ(stopForwarder(), kExitQuit);
}

} // namespace
} // namespace kelvra::fwd
