#include "fwd_engine.h"

#include "fwd_tcp_session.h"
#include "fwd_udp_session.h"
#include "kelvra/system/scope_guard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// Translated source ports handed to TCP flows.
constexpr std::uint16_t kFirstNatPort = 10000;
constexpr std::uint16_t kLastNatPort = 65535;
// How long a closed flow's mapping stays for its closing handshake.
constexpr std::chrono::milliseconds kClosingLinger {10'000};
// The first byte of a virtio-net header holds its flags; this one says the transport checksum is
// left to be completed.
constexpr std::uint8_t kVirtioNeedsChecksum = 1;
// Relay threads beside the device's own.
constexpr unsigned kMaxRelayWorkers = 4;
// UDP packets a queue worker may have waiting for the engine's thread; more are dropped.
constexpr std::size_t kMaxHandedOverUdp = 1024;
// Packets read from a queue before its thread looks at its other events.
constexpr int kReadsPerWakeUp = 128;
// A flow refused at the session limit counts once while its packets keep coming at least this
// often (the kernel retransmits a SYN at most about 30 s apart); this many are remembered.
constexpr std::chrono::seconds kRefusalMemory {60};
constexpr std::size_t kRememberedRefusals = 4096;
// How long a stop goes on ending flows until each application's connection is seen gone, and
// the pause before it writes the ending again the first time (each later pause is twice as long).
constexpr std::chrono::milliseconds kEndingLimit {600};
constexpr std::chrono::milliseconds kEndingFirstPause {5};

std::chrono::milliseconds sweepIntervalFor(const Config &config)
{
    auto shortest = std::min({config.connectTimeoutMs, config.tcpReadWriteTimeoutMs, config.udpReadWriteTimeoutMs});
    return std::chrono::milliseconds(std::clamp(shortest / 4, 10, 250));
}

std::string text(std::uint32_t address)
{
    in_addr value {htonl(address)};
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, buffer, sizeof buffer);
    return buffer;
}

// Closing the connection then resets it, so its application learns at once.
void resetOnClose(int connection)
{
    linger hard {1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool isBroadcastOrMulticast(std::uint32_t address, const TunDevice &device)
{
    if ((address >> 28) == 0xe || address == 0xffffffffu) {
        return true;
    }
    std::uint32_t hostBits = ~device.netmask;
    return hostBits != 0 && (address & ~hostBits) == (device.address & ~hostBits) && (address & hostBits) == hostBits;
}

} // namespace

void Counters::reset()
{
    sentPackets.store(0, std::memory_order_relaxed);
    sentBytes.store(0, std::memory_order_relaxed);
    receivedPackets.store(0, std::memory_order_relaxed);
    receivedBytes.store(0, std::memory_order_relaxed);
    refusedFlows.store(0, std::memory_order_relaxed);
}

void Counters::countSent(std::size_t bytes)
{
    sentPackets.fetch_add(1, std::memory_order_relaxed);
    sentBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Counters::countReceived(std::size_t bytes)
{
    receivedPackets.fetch_add(1, std::memory_order_relaxed);
    receivedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

// The engine's own descriptors: the device, the listener and the wake-up.
class Engine::LoopHandler final : public EventHandler {
public:
    explicit LoopHandler(Engine &engine)
        : engine_(engine)
    {
    }
    void onEvent(int fd, std::uint32_t) override
    {
        if (fd == engine_.tunFd_) {
            engine_.readQueue(fd, engine_.buffer_, engine_.coalescer_, true);
        } else if (fd == engine_.listener_.get()) {
            engine_.acceptConnections();
        } else if (fd == engine_.handoverWake_.get()) {
            engine_.takeHandedOverUdp();
        } else {
            std::uint64_t value = 0;
            ssize_t ignored = ::read(fd, &value, sizeof value);
            (void)ignored;
            engine_.wakeSeen_ = true;
        }
    }

private:
    Engine &engine_;
};

// A further queue of a multi-queue device, read and written on a thread of its own. The kernel
// spreads flows over the queues by their hash and sends a flow's packets to the queue that last
// wrote that flow, so both directions of a translated TCP flow stay on one queue and its thread.
class Engine::QueueWorker final : public EventHandler {
public:
    QueueWorker(Engine &engine, int queueFd)
        : engine_(engine)
        , queueFd_(queueFd)
        , coalescer_(std::size_t(engine.headerSize_))
    {
        buffer_.resize(engine.buffer_.size());
    }
    ~QueueWorker() override { stop(); }
    QueueWorker(const QueueWorker &) = delete;
    QueueWorker &operator=(const QueueWorker &) = delete;

    bool start()
    {
        stop_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        queueWatch_ = {this, queueFd_};
        stopWatch_ = {this, stop_.get()};
        if (!stop_.valid() || !loop_.open() || !loop_.watch(queueWatch_, EPOLLIN)
            || !loop_.watch(stopWatch_, EPOLLIN)) {
            return false;
        }
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    // Ends the thread; safe to call twice.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
            (void)ignored;
            thread_.join();
        }
        loop_.close();
        stop_.reset();
    }

    void onEvent(int fd, std::uint32_t) override
    {
        if (fd == queueFd_) {
            engine_.readQueue(queueFd_, buffer_, coalescer_, false);
        }
    }

private:
    void loop()
    {
        EventLoop::Steps steps;
        steps.keepRunning = [this] { return !stopping_ && !engine_.tunFailed_; };
        steps.afterEvents = [] { return true; };
        steps.sweep = [] {};
        if (!loop_.run(engine_.clock_, std::chrono::seconds(1), steps)) {
            FWD_LOG(engine_.log_, error, "TUN queue loop failed: %s", std::strerror(errno));
            engine_.deviceFailed();
        }
    }

    Engine &engine_;
    const int queueFd_;
    EventLoop loop_;
    UniqueFd stop_;
    Watch queueWatch_;
    Watch stopWatch_;
    std::atomic<bool> stopping_ {false};
    std::thread thread_;
    std::vector<std::uint8_t> buffer_;
    SegmentCoalescer coalescer_;
};

Engine::Engine(const Config &config, Log &log, Counters &counters, const Clock &clock)
    : config_(config)
    , log_(log)
    , counters_(counters)
    , clock_(clock)
    , loopHandler_(std::make_unique<LoopHandler>(*this))
    , refused_(kRefusalMemory, kRememberedRefusals)
{
    buffer_.resize(2 * (65536 + 64)); // two halves: see readQueue
    sweepInterval_ = sweepIntervalFor(config);
}

Engine::~Engine()
{
    tearDown();
}

bool Engine::watch(Watch &watch, std::uint32_t events)
{
    return loop_.watch(watch, events);
}

void Engine::unwatch(Watch &watch)
{
    loop_.unwatch(watch);
}

bool Engine::setUpQueue(int queueFd)
{
    int flags = ::fcntl(queueFd, F_GETFL);
    if (flags < 0 || ::fcntl(queueFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        FWD_LOG(log_, error, "cannot make the TUN descriptor non-blocking: %s", std::strerror(errno));
        return false;
    }
    queueFlags_.emplace_back(queueFd, flags);
    return true;
}

bool Engine::setUp(const std::vector<int> &queueFds)
{
    if (queueFds.empty()) {
        FWD_LOG(log_, error, "no TUN descriptor");
        return false;
    }
    int tunFd = queueFds.front();
    std::string error;
    std::optional<TunDevice> device = describeTun(tunFd, error);
    if (!device) {
        FWD_LOG(log_, error, "%s", error.c_str());
        return false;
    }
    if (device->packetInfo) {
        FWD_LOG(log_, error, "TUN device %s carries packet information (IFF_NO_PI is needed)", device->name.c_str());
        return false;
    }
    device_ = *device;
    tunFd_ = tunFd;
    headerSize_ = device_.vnetHeaderSize;
    coalescer_ = SegmentCoalescer(std::size_t(headerSize_));
    if (headerSize_ == 0) {
        // Without a header a packet cannot say its checksum is incomplete: make sure the kernel
        // completes checksums and segments before handing packets over, whatever an earlier user
        // of the device turned on.
        disableTunOffloads(tunFd);
    } else if (!enableTunOffloads(tunFd)) {
        FWD_LOG(
            log_, warn, "TUN device %s refused segmentation offload: %s", device_.name.c_str(), std::strerror(errno));
    }
    for (int queueFd : queueFds) {
        if (queueFd != tunFd && tunDeviceName(queueFd) != device_.name) {
            FWD_LOG(log_, error, "descriptor %d is not a queue of TUN device %s", queueFd, device_.name.c_str());
            return false;
        }
        if (!setUpQueue(queueFd)) {
            return false;
        }
    }
    handoverWake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!handoverWake_.valid() || !loop_.open()) {
        FWD_LOG(log_, error, "cannot create the event loop: %s", std::strerror(errno));
        return false;
    }
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(device_.address);
    socklen_t length = sizeof address;
    // Only flows that came through the device reach the listener: nothing from elsewhere is
    // answered on the device's address.
    if (!listener_.valid()
        || ::setsockopt(
               listener_.get(), SOL_SOCKET, SO_BINDTODEVICE, device_.name.c_str(), socklen_t(device_.name.size()))
            != 0
        || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener_.get(), 4096) != 0
        || ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        FWD_LOG(log_, error, "cannot listen on %s: %s", text(device_.address).c_str(), std::strerror(errno));
        return false;
    }
    TranslationAddresses addresses;
    addresses.tunAddress = device_.address;
    addresses.translatedPeer = device_.translatedPeer;
    addresses.listenPort = ntohs(address.sin_port);
    addresses.localAddresses = device_.localAddresses;
    addresses.maxSegment = static_cast<std::uint16_t>(config_.mtu - 40);
    auto idleBackstop = std::chrono::milliseconds(config_.tcpReadWriteTimeoutMs) + std::chrono::seconds(60);
    nat_ = std::make_unique<NatTable>(kFirstNatPort, kLastNatPort, idleBackstop, kClosingLinger);
    translator_ = std::make_unique<TcpTranslator>(*nat_, addresses);
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(kMaxRelayWorkers, cores - 1); ++i) {
        auto worker = std::make_unique<RelayWorker>(config_, log_, clock_, *nat_, *this);
        if (!worker->start()) {
            FWD_LOG(log_, error, "cannot start a relay thread: %s", std::strerror(errno));
            return false;
        }
        workers_.push_back(std::move(worker));
    }
    tunWatch_ = {loopHandler_.get(), tunFd_};
    listenerWatch_ = {loopHandler_.get(), listener_.get()};
    handoverWatch_ = {loopHandler_.get(), handoverWake_.get()};
    if (!watch(tunWatch_, EPOLLIN) || !watch(listenerWatch_, EPOLLIN) || !watch(handoverWatch_, EPOLLIN)) {
        FWD_LOG(log_, error, "cannot watch the TUN device: %s", std::strerror(errno));
        return false;
    }
    for (std::size_t i = 1; i < queueFds.size(); ++i) {
        auto worker = std::make_unique<QueueWorker>(*this, queueFds[i]);
        if (!worker->start()) {
            FWD_LOG(log_, error, "cannot start a TUN queue thread: %s", std::strerror(errno));
            return false;
        }
        queueWorkers_.push_back(std::move(worker));
    }
    FWD_LOG(log_, info, "forwarding %s (%s, %zu queues), translated flows %s -> %s:%u, SOCKS5 %s:%u, mtu %d",
        device_.name.c_str(), text(device_.address).c_str(), queueFds.size(), text(device_.translatedPeer).c_str(),
        text(device_.address).c_str(), unsigned(addresses.listenPort), config_.socksAddress.c_str(),
        unsigned(config_.socksPort), config_.mtu);
    return true;
}

void Engine::tearDown()
{
    // The queue workers first: they use the translator and hand packets over.
    for (auto &worker : queueWorkers_) {
        worker->stop();
    }
    queueWorkers_.clear();
    for (auto &worker : workers_) {
        worker->stop();
    }
    workers_.clear();
    udpSessions_.clear();
    udpSessionCount_ = 0;
    closedUdp_.clear();
    handedOverUdp_.clear();
    listener_.reset();
    loop_.close();
    handoverWake_.reset();
    for (auto [fd, flags] : queueFlags_) {
        ::fcntl(fd, F_SETFL, flags);
    }
    queueFlags_.clear();
    tunFd_ = -1;
}

std::int32_t Engine::run(const std::vector<int> &queueFds, int wakeFd, const std::function<bool()> &stopRequested,
    const std::function<bool()> &endFlowsRequested, const std::function<void()> &flowsEnded)
{
    ScopeGuard cleanUp([this] { tearDown(); });
    wakeWatch_ = {loopHandler_.get(), wakeFd};
    if (!setUp(queueFds) || !watch(wakeWatch_, EPOLLIN)) {
        return kExitSetupFailed;
    }
    EventLoop::Steps steps;
    steps.keepRunning = [&stopRequested] { return !stopRequested(); };
    steps.afterEvents = [this, &endFlowsRequested, &flowsEnded] {
        closedUdp_.clear();
        if (!closing_ && endFlowsRequested && endFlowsRequested()) {
            endedOnRequest_ = true;
            endEveryFlow();
            if (flowsEnded) {
                flowsEnded();
            }
        }
        return !tunFailed_;
    };
    steps.sweep = [this] { sweep(); };
    std::int32_t result = kExitQuit;
    if (!loop_.run(clock_, sweepInterval_, steps)) {
        FWD_LOG(log_, error, "event loop failed: %s", std::strerror(errno));
        result = kExitSetupFailed;
    } else if (tunFailed_) {
        result = endedOnRequest_ ? kExitQuit : kExitTunFailed;
    } else if (!closing_) {
        endEveryFlow();
    }
    FWD_LOG(log_, info, "forwarder stopping (code %d)", result);
    return result;
}

void Engine::endEveryFlow()
{
    // What was seen of each connection, taken before the relays close them.
    auto connections = nat_->establishedFlows();
    closing_ = true;
    // Connections the listener holds but nobody accepted yet are reset when it closes.
    unwatch(listenerWatch_);
    listener_.reset();
    std::size_t relayed = 0;
    for (auto &worker : workers_) {
        relayed += worker->stop();
    }
    // A relay whose proxy answered just now let its application's SYN go on to the listener,
    // which is closed: the listener's reset and its SYN-ACK are no longer carried, so that
    // application, still waiting for an answer, is ended here too. The relays are stopped, so
    // none is let go any more.
    {
        std::unordered_set<FlowKey, FlowKeyHash> taken;
        for (const auto &[flow, seen] : connections) {
            taken.insert(flow);
        }
        for (auto &[flow, seen] : nat_->establishedFlows()) {
            if (!taken.contains(flow)) {
                connections.emplace_back(flow, seen);
            }
        }
    }
    // The kernel's own resets of the relayed connections leave through the device behind
    // whatever it still had queued there, and are lost when that queue overflows, as it does
    // under downloads at full speed. So each connection is ended here from what was seen of it:
    // a reset at the sequence number its application expects next, and a probe that only a
    // connection that is gone answers with a reset. A connection that answers otherwise (it
    // missed some of the last segments) gets a reset at the number its answer gives (see
    // answerWhileEnding), and the ending is written again until each is seen gone or the time
    // is up: a write can be dropped on its way in, when the application's socket is busy.
    std::vector<std::pair<FlowKey, std::vector<std::vector<std::uint8_t>>>> endings;
    endings.reserve(connections.size());
    {
        std::lock_guard lock(endingMutex_);
        for (const auto &[flow, seen] : connections) {
            if (!seen.fromApplication) {
                continue;
            }
            const std::uint32_t next = seen.towardApplication.value_or(0);
            constexpr std::uint32_t kLongPast = 0x40000000; // behind any window: only answered
            std::vector<std::vector<std::uint8_t>> packets;
            packets.push_back(buildTcpReset(flow.destination, flow.source, next, seen.fromApplication));
            if (seen.acknowledged && *seen.acknowledged != next) {
                packets.push_back(buildTcpReset(flow.destination, flow.source, *seen.acknowledged, std::nullopt));
            }
            packets.push_back(buildTcpAck(flow.destination, flow.source, next - kLongPast, *seen.fromApplication));
            endings.emplace_back(flow, std::move(packets));
            endingUnseen_.insert(flow);
        }
    }
    std::size_t unreachables = 0;
    std::vector<UdpSession *> udp;
    for (auto &[application, session] : udpSessions_) {
        udp.push_back(session.get());
        if (const auto destination = session->lastDestination()) {
            std::vector<std::uint8_t> datagram = buildUdp(application, *destination, nullptr, 0);
            PacketView quoted;
            if (parsePacket(datagram.data(), datagram.size(), quoted) == ParseResult::ok && mayBeAnswered(quoted)) {
                unreachables += writeEnding(buildIcmpProhibited(quoted)) ? 1 : 0;
            }
        }
    }
    // Nothing more comes back to them.
    for (UdpSession *session : udp) {
        session->end();
    }
    const Time deadline = now() + kEndingLimit;
    std::chrono::milliseconds pause = kEndingFirstPause;
    std::size_t writes = 0;
    while (!everyEndingSeen() && now() < deadline) {
        for (const auto &[flow, packets] : endings) {
            {
                std::lock_guard lock(endingMutex_);
                if (!endingUnseen_.contains(flow)) {
                    continue;
                }
            }
            for (const auto &packet : packets) {
                writes += writeEnding(packet) ? 1 : 0;
            }
        }
        drainUntil(std::min(deadline, now() + pause));
        pause *= 2;
    }
    std::size_t unseen = 0;
    {
        std::lock_guard lock(endingMutex_);
        unseen = endingUnseen_.size();
        endingUnseen_.clear();
    }
    FWD_LOG(log_, info, "reset %zu open connections", relayed);
    FWD_LOG(log_, info, "ended %zu TCP flows (%zu packets written, %zu not seen gone) and %zu UDP flows",
        endings.size(), writes, unseen, unreachables);
}

bool Engine::everyEndingSeen()
{
    std::lock_guard lock(endingMutex_);
    return endingUnseen_.empty();
}

bool Engine::writeEnding(const std::vector<std::uint8_t> &packet)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (writeToQueue(tunFd_, packet.data(), packet.size())) {
            return true;
        }
        if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS && errno != ENOMEM) {
            return false;
        }
    }
    return false;
}

void Engine::drainUntil(Time until)
{
    while (now() < until && !everyEndingSeen()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now());
        pollfd ready {tunFd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 10))) > 0) {
            readQueue(tunFd_, buffer_, coalescer_, true);
        }
    }
}

void Engine::answerWhileEnding(int queueFd, const PacketView &packet)
{
    if (packet.protocol == kProtocolTcp) {
        if (packet.destination.address == device_.translatedPeer) {
            return; // what the listener's connections still had queued for the applications
        }
        if ((packet.tcpFlags & kTcpRst) != 0) {
            // Only a connection that is gone answers the probe so.
            std::lock_guard lock(endingMutex_);
            endingUnseen_.erase(packet.flow());
            return;
        }
        if (mayBeAnswered(packet)) {
            // Its acknowledgement is the sequence number the application expects next.
            const std::vector<std::uint8_t> reset = buildTcpReset(packet);
            writeToQueue(queueFd, reset.data(), reset.size());
        }
        return;
    }
    if (packet.protocol == kProtocolUdp && mayBeAnswered(packet)
        && !isBroadcastOrMulticast(packet.destination.address, device_)
        && packet.destination.address != device_.translatedPeer) {
        const std::vector<std::uint8_t> refusal = buildIcmpProhibited(packet);
        writeToQueue(queueFd, refusal.data(), refusal.size());
    }
}

void Engine::deviceFailed()
{
    tunFailed_ = true;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(handoverWake_.get(), &one, sizeof one);
    (void)ignored;
}

void Engine::readQueue(int queueFd, std::vector<std::uint8_t> &buffer, SegmentCoalescer &coalescer, bool onEngineThread)
{
    // Nothing joined waits beyond this batch of reads.
    ScopeGuard writeJoined([&] { writeCoalesced(queueFd, coalescer); });
    // A segment the coalescer holds stays in its half of the buffer; the next read goes into
    // the other half.
    const std::size_t half = buffer.size() / 2;
    std::size_t offset = 0;
    for (int i = 0; i < kReadsPerWakeUp; ++i) {
        if (coalescer.holdsBuffer(buffer.data() + offset, half)) {
            offset = half - offset;
        }
        std::uint8_t *into = buffer.data() + offset;
        ssize_t n = ::read(queueFd, into, half);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                if (endedOnRequest_) {
                    FWD_LOG(
                        log_, info, "the TUN device went away after the flows were ended: %s", std::strerror(errno));
                } else {
                    FWD_LOG(log_, error, "reading the TUN device failed: %s", std::strerror(errno));
                }
                deviceFailed();
            }
            return;
        }
        if (n == 0) {
            if (endedOnRequest_) {
                FWD_LOG(log_, info, "the TUN device went away after the flows were ended");
            } else {
                FWD_LOG(log_, error, "the TUN device went away");
            }
            deviceFailed();
            return;
        }
        if (n <= headerSize_) {
            continue;
        }
        handlePacket(queueFd, into, static_cast<std::size_t>(n), onEngineThread, &coalescer);
    }
}

void Engine::handOverUdp(const std::uint8_t *packet, std::size_t length)
{
    {
        std::lock_guard lock(handoverMutex_);
        if (handedOverUdp_.size() >= kMaxHandedOverUdp) {
            return;
        }
        handedOverUdp_.emplace_back(packet, packet + length);
    }
    std::uint64_t one = 1;
    ssize_t ignored = ::write(handoverWake_.get(), &one, sizeof one);
    (void)ignored;
}

void Engine::takeHandedOverUdp()
{
    std::uint64_t value = 0;
    ssize_t ignored = ::read(handoverWake_.get(), &value, sizeof value);
    (void)ignored;
    std::vector<std::vector<std::uint8_t>> arrived;
    {
        std::lock_guard lock(handoverMutex_);
        arrived.swap(handedOverUdp_);
    }
    for (std::vector<std::uint8_t> &packet : arrived) {
        handlePacket(tunFd_, packet.data(), packet.size(), true, nullptr);
    }
}

void Engine::handlePacket(
    int queueFd, std::uint8_t *raw, std::size_t rawLength, bool onEngineThread, SegmentCoalescer *coalescer)
{
    // With a virtio-net header, the packet follows it; the header travels back unchanged with a
    // rewritten packet, so segmentation and checksum offload carry through.
    std::uint8_t *data = raw + headerSize_;
    std::size_t length = rawLength - std::size_t(headerSize_);
    PacketView packet;
    switch (parsePacket(data, length, packet)) {
    case ParseResult::ok:
        break;
    case ParseResult::fragment:
        // The kernel's own TCP never fragments (it sets DF and sizes segments by the MSS we
        // clamp); fragmented datagrams are not reassembled and are dropped.
        FWD_LOG(log_, debug, "dropped an IPv4 fragment from %s", text(packet.source.address).c_str());
        return;
    case ParseResult::malformed:
        FWD_LOG(log_, debug, "dropped a malformed packet of %zu bytes", length);
        return;
    case ParseResult::notIpv4:
    case ParseResult::otherProtocol:
        return;
    }
    if (headerSize_ > 0) {
        packet.partialChecksum = (raw[0] & kVirtioNeedsChecksum) != 0;
    }
    if (closing_) {
        answerWhileEnding(queueFd, packet);
        return;
    }
    if (packet.protocol == kProtocolUdp) {
        if (onEngineThread) {
            handleUdp(packet);
        } else {
            handOverUdp(raw, rawLength);
        }
        return;
    }
    std::size_t udpCount = udpSessionCount_.load(std::memory_order_relaxed);
    std::size_t limit = std::size_t(config_.maxSessionCount);
    std::size_t allowed = udpCount >= limit ? 0 : limit - udpCount;
    TcpVerdict verdict = translator_->translate(packet, now(), allowed);
    switch (verdict.action) {
    case PacketAction::drop:
        return;
    case PacketAction::reset:
        if (verdict.newFlow && refused_.firstRefusal(RefusedFlows::tcp(packet), now())) {
            counters_.refusedFlows.fetch_add(1, std::memory_order_relaxed);
            FWD_LOG(log_, warn, "refused a TCP flow to %s:%u: session limit or no free port",
                text(packet.destination.address).c_str(), unsigned(packet.destination.port));
        }
        writeToQueue(queueFd, verdict.reset.data(), verdict.reset.size());
        return;
    case PacketAction::hold:
        holdSyn(queueFd, raw, packet, verdict);
        return;
    case PacketAction::writeBack:
        break;
    }
    if (!verdict.towardApplication) {
        counters_.countSent(packet.length);
    } else if (coalescer != nullptr) {
        if (coalescer->extend(raw, packet)) {
            return;
        }
        writeCoalesced(queueFd, *coalescer);
        if (coalescer->start(raw, packet)) {
            return;
        }
    }
    if (::write(queueFd, raw, std::size_t(headerSize_) + packet.length) < 0) {
        FWD_LOG(log_, debug, "writing to the TUN device failed: %s", std::strerror(errno));
        return;
    }
    if (verdict.towardApplication) {
        counters_.countReceived(packet.length);
    }
}

void Engine::holdSyn(int queueFd, const std::uint8_t *raw, const PacketView &packet, TcpVerdict &verdict)
{
    if (closing_) {
        // No relay takes new flows any more.
        nat_->remove(verdict.natPort);
        writeToQueue(queueFd, verdict.reset.data(), verdict.reset.size());
        return;
    }
    HeldSyn held;
    held.queueFd = queueFd;
    held.syn.assign(raw, raw + std::size_t(headerSize_) + packet.length);
    held.reset = std::move(verdict.reset);
    {
        std::lock_guard lock(heldMutex_);
        held_[verdict.natPort] = std::move(held);
    }
    workerFor(verdict.natPort).open(verdict.natPort, verdict.target);
}

std::optional<Engine::HeldSyn> Engine::takeHeldSyn(std::uint16_t natPort)
{
    std::lock_guard lock(heldMutex_);
    auto found = held_.find(natPort);
    if (found == held_.end()) {
        return std::nullopt;
    }
    HeldSyn held = std::move(found->second);
    held_.erase(found);
    return held;
}

void Engine::releaseSyn(std::uint16_t natPort)
{
    const auto held = takeHeldSyn(natPort);
    if (!held) {
        return;
    }
    nat_->connected(natPort);
    if (::write(held->queueFd, held->syn.data(), held->syn.size()) < 0) {
        FWD_LOG(log_, debug, "writing to the TUN device failed: %s", std::strerror(errno));
        return;
    }
    counters_.countSent(held->syn.size() - std::size_t(headerSize_));
}

void Engine::refuseSyn(std::uint16_t natPort)
{
    const auto held = takeHeldSyn(natPort);
    if (!held) {
        return;
    }
    nat_->remove(natPort);
    writeToQueue(held->queueFd, held->reset.data(), held->reset.size());
}

void Engine::writeCoalesced(int queueFd, SegmentCoalescer &coalescer)
{
    const std::span<const std::uint8_t> packet = coalescer.pending();
    if (packet.empty()) {
        return;
    }
    if (::write(queueFd, packet.data(), packet.size()) < 0) {
        FWD_LOG(log_, debug, "writing to the TUN device failed: %s", std::strerror(errno));
    } else {
        counters_.countReceived(coalescer.pendingIpLength());
    }
    coalescer.clear();
}

void Engine::handleUdp(const PacketView &packet)
{
    const auto &local = device_.localAddresses;
    if (isBroadcastOrMulticast(packet.destination.address, device_)) {
        return;
    }
    if (std::find(local.begin(), local.end(), packet.source.address) == local.end()) {
        // From another of this host's addresses (a socket that was sending before the routes led
        // into the tunnel): no session can carry it, so its application hears that at once.
        if (mayBeAnswered(packet)) {
            const std::vector<std::uint8_t> refusal = buildIcmpProhibited(packet);
            writeToQueue(tunFd_, refusal.data(), refusal.size());
        }
        return;
    }
    if (packet.destination.address == device_.translatedPeer || packet.destination.port == 0) {
        return;
    }
    auto found = udpSessions_.find(packet.source);
    if (found == udpSessions_.end()) {
        if (sessionCount() >= std::size_t(config_.maxSessionCount)) {
            if (refused_.firstRefusal(RefusedFlows::udp(packet), now())) {
                counters_.refusedFlows.fetch_add(1, std::memory_order_relaxed);
                FWD_LOG(log_, warn, "dropped a UDP flow to %s:%u: session limit reached",
                    text(packet.destination.address).c_str(), unsigned(packet.destination.port));
            }
            return;
        }
        auto session = std::make_unique<UdpSession>(*this, packet.source);
        UdpSession *raw = session.get();
        found = udpSessions_.emplace(packet.source, std::move(session)).first;
        udpSessionCount_ = udpSessions_.size();
        if (!raw->start()) {
            return;
        }
    }
    counters_.countSent(packet.length);
    found->second->send(packet.destination, packet.payload(), packet.payloadLength);
}

void Engine::writeToApplication(const std::uint8_t *packet, std::size_t length)
{
    writeToQueue(tunFd_, packet, length);
}

bool Engine::writeToQueue(int queueFd, const std::uint8_t *packet, std::size_t length)
{
    static const std::uint8_t noOffload[64] = {};
    iovec parts[2] = {{const_cast<std::uint8_t *>(noOffload), std::size_t(headerSize_)},
        {const_cast<std::uint8_t *>(packet), length}};
    if (::writev(queueFd, parts, 2) < 0) {
        const int error = errno;
        FWD_LOG(log_, debug, "writing to the TUN device failed: %s", std::strerror(error));
        errno = error;
        return false;
    }
    counters_.countReceived(length);
    return true;
}

void Engine::acceptConnections()
{
    for (;;) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        UniqueFd connection(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN) {
                FWD_LOG(log_, warn, "accept failed: %s", std::strerror(errno));
            }
            return;
        }
        std::uint16_t port = ntohs(peer.sin_port);
        std::optional<FlowKey> flow;
        if (ntohl(peer.sin_addr.s_addr) == device_.translatedPeer) {
            flow = nat_->flowForPort(port, now());
        }
        if (!flow) {
            // Not one of ours: something reached the listener directly.
            continue;
        }
        workerFor(port).adopt(std::move(connection), port);
    }
}

void Engine::udpSessionClosed(UdpSession *session)
{
    auto found = udpSessions_.find(session->application());
    if (found != udpSessions_.end() && found->second.get() == session) {
        closedUdp_.push_back(std::move(found->second));
        udpSessions_.erase(found);
        udpSessionCount_ = udpSessions_.size();
    }
}

std::size_t Engine::sessionCount() const
{
    return nat_->openCount() + udpSessions_.size();
}

void Engine::sweep()
{
    Time current = now();
    std::vector<UdpSession *> udp;
    udp.reserve(udpSessions_.size());
    for (auto &[key, session] : udpSessions_) {
        udp.push_back(session.get());
    }
    for (UdpSession *session : udp) {
        session->checkTimers(current);
    }
    nat_->expire(current);
    closedUdp_.clear();
}

RelayWorker::RelayWorker(const Config &config, Log &log, const Clock &clock, NatTable &nat, HeldSyns &syns)
    : config_(config)
    , log_(log)
    , clock_(clock)
    , nat_(nat)
    , syns_(syns)
    , pipes_(std::max(config.tcpBufferSize, 65536))
    , sweepInterval_(sweepIntervalFor(config))
{
}

RelayWorker::~RelayWorker()
{
    stop();
}

bool RelayWorker::start()
{
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    wakeWatch_ = {this, wake_.get()};
    if (!loop_.open() || !wake_.valid() || !watch(wakeWatch_, EPOLLIN)) {
        return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

std::size_t RelayWorker::stop()
{
    stopping_ = true;
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    // The thread is gone: its sessions are this caller's now. What was handed over is taken
    // with the queue closed in one step, so nothing handed over later is left in it unseen.
    std::size_t reset = 0;
    std::vector<Handover> arrived;
    {
        std::lock_guard lock(mutex_);
        queueClosed_ = true;
        arrived.swap(incoming_);
    }
    for (Handover &handover : arrived) {
        if (handover.connection.valid()) {
            resetOnClose(handover.connection.get());
            ++reset;
        } else {
            syns_.refuseSyn(handover.natPort);
        }
    }
    std::vector<TcpSession *> all;
    for (auto &[raw, session] : sessions_) {
        all.push_back(raw);
    }
    for (TcpSession *session : all) {
        reset += session->abort() ? 1 : 0;
    }
    sessions_.clear();
    awaitingClient_.clear();
    closed_.clear();
    loop_.close();
    return reset;
}

bool RelayWorker::handOver(Handover &handover)
{
    std::lock_guard lock(mutex_);
    if (queueClosed_) {
        return false;
    }
    incoming_.push_back(std::move(handover));
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
    return true;
}

void RelayWorker::open(std::uint16_t natPort, Endpoint target)
{
    Handover handover {UniqueFd(), natPort, target};
    if (!handOver(handover)) {
        syns_.refuseSyn(natPort);
    }
}

void RelayWorker::adopt(UniqueFd connection, std::uint16_t natPort)
{
    Handover handover {std::move(connection), natPort, Endpoint {}};
    if (!handOver(handover)) {
        resetOnClose(handover.connection.get());
    }
}

void RelayWorker::proxyReady(TcpSession *session)
{
    awaitingClient_[session->natPort()] = session;
    syns_.releaseSyn(session->natPort());
}

bool RelayWorker::watch(Watch &watch, std::uint32_t events)
{
    return loop_.watch(watch, events);
}

void RelayWorker::unwatch(Watch &watch)
{
    loop_.unwatch(watch);
}

void RelayWorker::tcpSessionClosed(TcpSession *session)
{
    auto awaiting = awaitingClient_.find(session->natPort());
    if (awaiting != awaitingClient_.end() && awaiting->second == session) {
        awaitingClient_.erase(awaiting);
    }
    if (session->synHeld()) {
        syns_.refuseSyn(session->natPort());
    } else {
        nat_.release(session->natPort(), now());
    }
    auto found = sessions_.find(session);
    if (found != sessions_.end()) {
        closed_.push_back(std::move(found->second));
        sessions_.erase(found);
    }
}

void RelayWorker::onEvent(int, std::uint32_t)
{
    std::uint64_t value = 0;
    ssize_t ignored = ::read(wake_.get(), &value, sizeof value);
    (void)ignored;
    std::vector<Handover> arrived;
    {
        std::lock_guard lock(mutex_);
        arrived.swap(incoming_);
    }
    for (Handover &handover : arrived) {
        if (handover.connection.valid()) {
            auto waiting = awaitingClient_.find(handover.natPort);
            if (waiting == awaitingClient_.end()) {
                // Its session has already ended: the application learns at once.
                resetOnClose(handover.connection.get());
                continue;
            }
            TcpSession *session = waiting->second;
            awaitingClient_.erase(waiting);
            session->attach(std::move(handover.connection));
            continue;
        }
        auto session = std::make_unique<TcpSession>(*this, handover.natPort, handover.target);
        TcpSession *raw = session.get();
        sessions_.emplace(raw, std::move(session));
        raw->start();
    }
}

void RelayWorker::loop()
{
    EventLoop::Steps steps;
    steps.keepRunning = [this] { return !stopping_; };
    steps.afterEvents = [this] {
        closed_.clear();
        return true;
    };
    steps.sweep = [this] { sweep(); };
    if (!loop_.run(clock_, sweepInterval_, steps)) {
        FWD_LOG(log_, error, "relay loop failed: %s", std::strerror(errno));
    }
}

void RelayWorker::sweep()
{
    Time current = now();
    std::vector<TcpSession *> all;
    all.reserve(sessions_.size());
    for (auto &[raw, session] : sessions_) {
        all.push_back(raw);
    }
    for (TcpSession *session : all) {
        session->checkTimers(current);
    }
    closed_.clear();
}

} // namespace kelvra::fwd
