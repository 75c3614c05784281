// A relay thread's hand-overs around its stop: whatever is handed over before, during or after the
// stop gets its answer (a held SYN its refusal, a connection its reset), never lost in a queue
// nobody reads. No TUN device: the proxy is a loopback port nobody listens on.
#include "fwd_engine.h"
#include "kelvra/testing/temp_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvra::fwd {
namespace {

using namespace std::chrono_literals;

// What became of each held SYN the worker was asked to open.
class RecordedSyns final : public HeldSyns {
public:
    void releaseSyn(std::uint16_t natPort) override
    {
        std::lock_guard lock(mutex_);
        ++released_[natPort];
    }
    void refuseSyn(std::uint16_t natPort) override
    {
        std::lock_guard lock(mutex_);
        ++refused_[natPort];
    }
    std::map<std::uint16_t, int> refused() const
    {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    std::size_t releasedCount() const
    {
        std::lock_guard lock(mutex_);
        return released_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint16_t, int> released_;
    std::map<std::uint16_t, int> refused_;
};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::uint16_t portOf(int fd)
{
    sockaddr_in a {};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

// A loopback port nothing listens on: a connection to it is refused at once.
std::uint16_t closedLoopbackPort()
{
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return portOf(probe.get());
}

class FwdRelayWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetConfig(config_);
        std::string error;
        const std::string text = "tunnel:\n  mtu: 1280\nsocks5:\n  port: " + std::to_string(closedLoopbackPort())
            + "\n  address: 127.0.0.1\n  udp: 'udp'\nmisc:\n  log-level: error\n";
        ASSERT_TRUE(parseConfig(text, config_, error)) << error;
        ASSERT_TRUE(log_.init((logDir_.path() / "fwd.log").string(), LogLevel::error));
    }

    std::unique_ptr<RelayWorker> startedWorker()
    {
        auto worker = std::make_unique<RelayWorker>(config_, log_, Clock::system(), nat_, syns_);
        EXPECT_TRUE(worker->start());
        return worker;
    }

    Config config_ {};
    kelvra::testing::TempDir logDir_;
    Log log_;
    NatTable nat_ {10000, 65535, 60s, 10s};
    RecordedSyns syns_;
};

TEST_F(FwdRelayWorker, FlowsOpenedWhileItStopsAreEachRefusedOnce)
{
    // Three packet threads keep handing over new flows while the worker stops; each flow's SYN is
    // refused exactly once, by the relay (no proxy), by the stop, or at once after it.
    constexpr int kThreads = 3;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto worker = startedWorker();
        std::atomic<int> opened {0};
        std::vector<std::thread> packetThreads;
        std::vector<std::uint16_t> ports;
        const std::uint16_t base = static_cast<std::uint16_t>(10000 + round * 1000);
        for (int t = 0; t < kThreads; ++t) {
            packetThreads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    worker->open(static_cast<std::uint16_t>(base + t * 300 + i), Endpoint {0xcb007101, 7001});
                    opened.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        // The stop lands at a different point of the stream each round.
        while (opened.load(std::memory_order_relaxed) < round * 15) {
            std::this_thread::yield();
        }
        worker->stop();
        for (auto &thread : packetThreads) {
            thread.join();
        }
        std::map<std::uint16_t, int> refused = syns_.refused();
        int once = 0;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < 200; ++i) {
                const auto found = refused.find(static_cast<std::uint16_t>(base + t * 300 + i));
                once += found != refused.end() && found->second == 1 ? 1 : 0;
            }
        }
        EXPECT_EQ(once, kThreads * 200) << "flows never answered, or answered twice";
    }
    EXPECT_EQ(syns_.releasedCount(), 0u) << "no proxy listens, so no SYN may go on";
}

TEST_F(FwdRelayWorker, AConnectionHandedOverAfterItsStopIsResetAtOnce)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    a = loopback(portOf(listener.get()));
    UniqueFd application(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(application.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());

    auto worker = startedWorker();
    worker->stop();
    worker->adopt(std::move(accepted), 10001);
    pollfd ready {application.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the application heard nothing";
    char byte = 0;
    EXPECT_EQ(::recv(application.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET) << "closed, not reset";
}

} // namespace
} // namespace kelvra::fwd
