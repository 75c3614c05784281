#pragma once

#include "fwd_event_loop.h"
#include "fwd_pipe_pool.h"
#include "fwd_proxy_owner.h"
#include "fwd_refused_flows.h"
#include "fwd_segment_coalescer.h"
#include "kelvra/fwd/fwd_api.h"
#include "kelvra/fwd/fwd_config.h"
#include "kelvra/fwd/fwd_log.h"
#include "kelvra/fwd/fwd_nat.h"
#include "kelvra/fwd/fwd_tcp_translator.h"
#include "kelvra/fwd/fwd_tun.h"
#include "kelvra/system/clock.h"
#include "kelvra/system/unique_fd.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvra::fwd {

class Engine;
class TcpSession;
class UdpSession;

// The run's traffic counters; relaxed atomics, read from other threads.
struct Counters {
    std::atomic<std::uint64_t> sentPackets {0};
    std::atomic<std::uint64_t> sentBytes {0};
    std::atomic<std::uint64_t> receivedPackets {0};
    std::atomic<std::uint64_t> receivedBytes {0};
    // New flows refused at the session limit (or for want of a translated port); a flow counts
    // once, however many of its packets are refused.
    std::atomic<std::uint64_t> refusedFlows {0};

    void reset();
    void countSent(std::size_t bytes);
    void countReceived(std::size_t bytes);
};

// What a TCP session needs from the loop that runs it.
class TcpSessionHost {
public:
    using Time = Clock::MonotonicTime;
    virtual ~TcpSessionHost() = default;
    virtual bool watch(Watch &watch, std::uint32_t events) = 0;
    virtual void unwatch(Watch &watch) = 0;
    virtual Time now() const = 0;
    virtual const Config &config() const = 0;
    virtual Log &log() = 0;
    // The relay pipes shared by this host's sessions.
    virtual PipePool &pipes() = 0;
    // Checks, on this host's thread, whose the SOCKS5 server's end of a connection is.
    virtual ProxyOwnerCheck &proxyOwner() = 0;
    // The proxy has opened the way for the session's flow: its held SYN may go to the listener.
    virtual void proxyReady(TcpSession *session) = 0;
    virtual void tcpSessionClosed(TcpSession *session) = 0;
};

// Where a relay thread sends a held SYN on, or refuses it (both from any thread).
class HeldSyns {
public:
    virtual ~HeldSyns() = default;
    virtual void releaseSyn(std::uint16_t natPort) = 0;
    virtual void refuseSyn(std::uint16_t natPort) = 0;
};

// A thread with its own epoll that relays the TCP sessions handed to it, so the device's packet
// path never waits for a relay and several cores share the relaying.
class RelayWorker final : public TcpSessionHost, public EventHandler {
public:
    RelayWorker(const Config &config, Log &log, const Clock &clock, NatTable &nat, HeldSyns &syns);
    ~RelayWorker() override;
    RelayWorker(const RelayWorker &) = delete;
    RelayWorker &operator=(const RelayWorker &) = delete;

    bool start();
    // Ends the thread and closes its sessions, resetting their connections (a held SYN is
    // refused); returns how many connections it reset. Safe to call twice.
    std::size_t stop();
    // Opens the proxy connection for a held SYN's flow (from any thread); once stop() has begun
    // nothing more is taken and the SYN is refused here.
    void open(std::uint16_t natPort, Endpoint target);
    // Hands over the accepted connection of a flow opened here (from any thread); once stop()
    // has begun the connection is reset here.
    void adopt(UniqueFd connection, std::uint16_t natPort);

    bool watch(Watch &watch, std::uint32_t events) override;
    void unwatch(Watch &watch) override;
    Time now() const override { return clock_.monotonicNow(); }
    const Config &config() const override { return config_; }
    Log &log() override { return log_; }
    PipePool &pipes() override { return pipes_; }
    ProxyOwnerCheck &proxyOwner() override { return proxyOwner_; }
    void proxyReady(TcpSession *session) override;
    void tcpSessionClosed(TcpSession *session) override;
    void onEvent(int fd, std::uint32_t events) override;

private:
    // A flow to open (no connection yet) or the accepted connection of one.
    struct Handover {
        UniqueFd connection;
        std::uint16_t natPort;
        Endpoint target;
    };

    // Queues a hand-over and wakes the thread; false once stop() has taken the queue for good.
    bool handOver(Handover &handover);
    void loop();
    void sweep();

    const Config &config_;
    Log &log_;
    const Clock &clock_;
    NatTable &nat_;
    HeldSyns &syns_;
    EventLoop loop_;
    // Written by any thread that hands something over: it stays open until the worker is
    // destroyed, never closed under a hand-over.
    UniqueFd wake_;
    Watch wakeWatch_;
    std::atomic<bool> stopping_ {false};
    std::thread thread_;
    std::mutex mutex_;
    // Both under mutex_: a hand-over is queued only while the queue is still taken.
    bool queueClosed_ = false;
    std::vector<Handover> incoming_;
    // Before the sessions: they give their pipes back when they close.
    PipePool pipes_;
    ProxyOwnerCheck proxyOwner_;
    std::unordered_map<TcpSession *, std::unique_ptr<TcpSession>> sessions_;
    // Sessions whose SYN went on, by port, until their accepted connection arrives.
    std::unordered_map<std::uint16_t, TcpSession *> awaitingClient_;
    std::vector<std::unique_ptr<TcpSession>> closed_;
    std::chrono::milliseconds sweepInterval_;
};

// The forwarder's event loop on the calling thread: the TUN device's first queue, the TCP
// listener, the UDP sessions and the quit wake-up, all on one epoll. Each further queue of a
// multi-queue device gets a packet thread of its own.
class Engine final : public HeldSyns {
public:
    using Time = Clock::MonotonicTime;

    Engine(const Config &config, Log &log, Counters &counters, const Clock &clock);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Runs on the queues of one TUN device (one descriptor for a single-queue device) until
    // `stopRequested` says so after a wake-up on `wakeFd`, or the device fails. Once
    // `endFlowsRequested` says so after a wake-up, it ends every flow and refuses new ones while
    // it goes on running; `flowsEnded` is told once that ending is over.
    std::int32_t run(const std::vector<int> &queueFds, int wakeFd, const std::function<bool()> &stopRequested,
        const std::function<bool()> &endFlowsRequested = {}, const std::function<void()> &flowsEnded = {});

    // For sessions.
    bool watch(Watch &watch, std::uint32_t events);
    void unwatch(Watch &watch);
    void writeToApplication(const std::uint8_t *packet, std::size_t length);
    Time now() const { return clock_.monotonicNow(); }
    const Config &config() const { return config_; }
    Log &log() { return log_; }
    ProxyOwnerCheck &proxyOwner() { return proxyOwner_; }
    void udpSessionClosed(UdpSession *session);
    void releaseSyn(std::uint16_t natPort) override;
    void refuseSyn(std::uint16_t natPort) override;

private:
    class LoopHandler;
    class QueueWorker;

    bool setUp(const std::vector<int> &queueFds);
    bool setUpQueue(int queueFd);
    void tearDown();
    // Reads what the queue holds; from the engine's thread or a queue worker's. Data segments
    // toward the applications read in one go are joined (coalescer) and written when it ends.
    void readQueue(int queueFd, std::vector<std::uint8_t> &buffer, SegmentCoalescer &coalescer, bool onEngineThread);
    void handlePacket(
        int queueFd, std::uint8_t *raw, std::size_t rawLength, bool onEngineThread, SegmentCoalescer *coalescer);
    void writeCoalesced(int queueFd, SegmentCoalescer &coalescer);
    // False (errno set) when the device refused it.
    bool writeToQueue(int queueFd, const std::uint8_t *packet, std::size_t length);
    void handleUdp(const PacketView &packet);
    // UDP sessions live on the engine's thread: queue workers hand their UDP packets over.
    void handOverUdp(const std::uint8_t *packet, std::size_t length);
    void takeHandedOverUdp();
    void deviceFailed();
    void holdSyn(int queueFd, const std::uint8_t *raw, const PacketView &packet, TcpVerdict &verdict);
    RelayWorker &workerFor(std::uint16_t natPort) { return *workers_[natPort % workers_.size()]; }
    // Ends every flow the run carries: each application's TCP connection gets a reset it
    // accepts and each UDP flow an unreachable; from then on every packet is refused at once.
    void endEveryFlow();
    // What answers an application's packet once the flows are ending (on any packet thread).
    void answerWhileEnding(int queueFd, const PacketView &packet);
    // Writes one packet of the ending, again at once should the device refuse it for a moment.
    bool writeEnding(const std::vector<std::uint8_t> &packet);
    // Reads the first queue (the others' threads read theirs) until `until` or every ended flow
    // has shown that it is gone.
    void drainUntil(Time until);
    bool everyEndingSeen();
    void acceptConnections();
    void sweep();
    std::size_t sessionCount() const;

    const Config &config_;
    Log &log_;
    Counters &counters_;
    const Clock &clock_;
    EventLoop loop_;
    int tunFd_ = -1; // the caller's, the first queue
    // Every queue's descriptor (the caller's) with the flags to give back.
    std::vector<std::pair<int, int>> queueFlags_;
    int headerSize_ = 0;
    UniqueFd listener_;
    std::atomic<bool> tunFailed_ {false};
    TunDevice device_;
    std::unique_ptr<NatTable> nat_;
    std::unique_ptr<TcpTranslator> translator_;
    std::unique_ptr<LoopHandler> loopHandler_;
    Watch tunWatch_;
    Watch listenerWatch_;
    Watch wakeWatch_;
    std::vector<std::unique_ptr<RelayWorker>> workers_;
    // New flows' SYNs, translated, until the proxy has opened their way; by port.
    struct HeldSyn {
        int queueFd = -1;
        std::vector<std::uint8_t> syn; // with the device's header
        std::vector<std::uint8_t> reset; // refuses it
    };
    std::mutex heldMutex_;
    std::unordered_map<std::uint16_t, HeldSyn> held_;
    // Takes the SYN held for `natPort` out of the table; nothing when none is held.
    std::optional<HeldSyn> takeHeldSyn(std::uint16_t natPort);
    // TCP flows being ended whose applications have not yet shown that their connection is gone
    // (see endEveryFlow), under endingMutex_.
    std::mutex endingMutex_;
    std::unordered_set<FlowKey, FlowKeyHash> endingUnseen_;
    // Flows refused at the session limit, so each is counted and logged once.
    RefusedFlows refused_;
    // The run is ending its flows: every packet is refused at once (see answerWhileEnding).
    std::atomic<bool> closing_ {false};
    // The flows were ended because the host asked (it takes the routes and the device away next):
    // the device's going is then the expected end of the run, not its failure.
    std::atomic<bool> endedOnRequest_ {false};
    std::vector<std::unique_ptr<QueueWorker>> queueWorkers_;
    // Wakes the engine's thread for handed-over packets or a queue worker's device failure.
    UniqueFd handoverWake_;
    Watch handoverWatch_;
    std::mutex handoverMutex_;
    std::vector<std::vector<std::uint8_t>> handedOverUdp_;
    std::unordered_map<Endpoint, std::unique_ptr<UdpSession>, EndpointHash> udpSessions_;
    // udpSessions_.size() for the queue workers' session limit.
    std::atomic<std::size_t> udpSessionCount_ {0};
    std::vector<std::unique_ptr<UdpSession>> closedUdp_;
    ProxyOwnerCheck proxyOwner_; // the UDP sessions'
    std::vector<std::uint8_t> buffer_;
    SegmentCoalescer coalescer_ {0}; // the first queue's
    std::chrono::milliseconds sweepInterval_ {250};
    bool wakeSeen_ = false;
};

} // namespace kelvra::fwd
