/*
 * Carries the UDP traffic of one application socket through a SOCKS5 proxy. start opens a
 * non-blocking TCP control connection, and onEvent drives it through three states: connecting,
 * then handshaking (a Socks5Handshake asking for UDP ASSOCIATE), then ready, once openRelay has
 * connected a datagram socket to the relay the proxy names and any queued datagrams are flushed.
 * send wraps each datagram in a SOCKS5 UDP header through sendNow, or queues it until the session
 * is ready. receive strips that header and writes the rebuilt packet to the application.
 * checkTimers and receive decide when the session ends, and close releases both sockets once and
 * tells the engine last.
 */
#include "fwd_udp_session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// Caps the queue held while the association is set up; send drops any datagram that would pass
// either this count or the byte limit below.
constexpr std::size_t kMaxPendingDatagrams = 64;
constexpr std::size_t kMaxPendingBytes = 256 * 1024;
// A session counts as a name lookup only while every datagram it sent went to this port; one
// datagram to any other port clears lookup_ for good.
constexpr std::uint16_t kDnsPort = 53;
// How long a name lookup waits for its answers; a resolver asks again after about this long.
constexpr std::chrono::milliseconds kLookupIdleTimeout {5000};

} // namespace

// The set-up deadline is counted from construction, so connecting and handshaking together must
// finish within connectTimeoutMs: with 5000 ms, a session built at t=0 that is not ready by t=5000
// is closed by checkTimers.
UdpSession::UdpSession(Engine &engine, Endpoint application)
    : engine_(engine)
    , application_(application)
{
    // Both watches lead back to this session; their descriptors stay -1 until the matching socket
    // is opened.
    controlWatch_ = {this, -1};
    relayWatch_ = {this, -1};
    lastActivity_ = engine_.now();
    deadline_ = lastActivity_ + std::chrono::milliseconds(engine_.config().connectTimeoutMs);
}

bool UdpSession::start()
{
    const Config &config = engine_.config();
    // Non-blocking, so connect returns at once and its outcome arrives later as EPOLLOUT in
    // onEvent.
    control_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!control_.valid()) {
        close("cannot open a socket to the SOCKS5 server");
        return false;
    }
    controlWatch_.fd = control_.get();
    sockaddr_in proxy {};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(config.socksPort);
    proxy.sin_addr.s_addr = htonl(config.socksAddressValue);
    // EINPROGRESS is the usual result of a non-blocking connect; only other errors end the session
    // here.
    if (::connect(control_.get(), reinterpret_cast<sockaddr *>(&proxy), sizeof proxy) != 0 && errno != EINPROGRESS) {
        close("cannot connect to the SOCKS5 server");
        return false;
    }
    // Edge-triggered, so each readiness change is reported once; the ready branch of onEvent must
    // therefore read until EAGAIN.
    if (!engine_.watch(controlWatch_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
        close("cannot watch the connection");
        return false;
    }
    return true;
}

void UdpSession::onEvent(int fd, std::uint32_t events)
{
    // Events already gathered in the same batch can still arrive after close; they are ignored.
    if (closed_) {
        return;
    }
    // Any event on the relay socket means datagrams may be waiting; the state switch below
    // concerns only the control connection.
    if (fd == relayWatch_.fd) {
        receive();
        return;
    }
    switch (state_) {
    case State::connecting:
        // An error or hang-up during connect also goes to onControlConnected, which reads SO_ERROR
        // and reports the failure.
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
            onControlConnected();
        }
        return;
    case State::handshaking:
        // Each event re-enters advance, which resumes the exchange where the last would-block left
        // it.
        handshake();
        return;
    case State::ready:
        // The control connection only ever ends the association.
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            close("the SOCKS5 server closed the association");
            return;
        }
        if ((events & EPOLLIN) != 0) {
            // Whatever the server sends after its reply is read and discarded until EAGAIN, as
            // edge triggering requires. A zero read or a hard error ends the session, and EINTR
            // simply reads again.
            std::uint8_t discard[256];
            for (;;) {
                ssize_t n = ::recv(control_.get(), discard, sizeof discard, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    close("the SOCKS5 server closed the association");
                    return;
                }
                if (n < 0 && errno == EAGAIN) {
                    return;
                }
            }
        }
        return;
    }
}

void UdpSession::onControlConnected()
{
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(control_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        FWD_LOG(engine_.log(), warn, "udp %s: cannot connect to the SOCKS5 server: %s", describe(application_).c_str(),
            std::strerror(error));
        close(nullptr);
        return;
    }
    // The proxy owner may refuse this connection, giving its reason in why.
    if (std::string why; !engine_.proxyOwner().accepts(control_.get(), &why)) {
        FWD_LOG(engine_.log(), warn, "udp %s: %s", describe(application_).c_str(), why.c_str());
        close(nullptr);
        return;
    }
    state_ = State::handshaking;
    // The application's address on the relay is not known in advance: 0.0.0.0:0.
    handshake_.emplace(kSocksUdpAssociate, Endpoint {});
    handshake();
}

void UdpSession::handshake()
{
    switch (handshake_->advance(control_.get())) {
    case Socks5Handshake::Step::inProgress:
        return;
    case Socks5Handshake::Step::failed:
        FWD_LOG(engine_.log(), warn, "udp %s: %s", describe(application_).c_str(), handshake_->error().c_str());
        close(nullptr);
        return;
    case Socks5Handshake::Step::done:
        break;
    }
    Endpoint relay = handshake_->bound();
    if (relay.address == 0) {
        relay.address = engine_.config().socksAddressValue; // 0.0.0.0: the proxy's own address
    }
    // openRelay has already closed the session on failure.
    if (!openRelay(relay)) {
        return;
    }
    state_ = State::ready;
    lastActivity_ = engine_.now();
    FWD_LOG(
        engine_.log(), debug, "udp %s: associated through %s", describe(application_).c_str(), describe(relay).c_str());
    // Queued datagrams go out in the order send received them; the byte count is reset only after
    // the queue has been emptied.
    while (!pending_.empty() && !closed_) {
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        sendNow(next.destination, next.payload.data(), next.payload.size());
    }
    pendingBytes_ = 0;
}

bool UdpSession::openRelay(Endpoint relay)
{
    relay_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!relay_.valid()) {
        close("cannot open the UDP relay socket");
        return false;
    }
    relayWatch_.fd = relay_.get();
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay.port);
    address.sin_addr.s_addr = htonl(relay.address);
    // Connecting the datagram socket fixes its peer, so sendmsg needs no address, recv accepts
    // datagrams from the relay only, and ICMP errors come back as ECONNREFUSED.
    if (::connect(relay_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        FWD_LOG(engine_.log(), warn, "udp %s: cannot reach the UDP relay %s: %s", describe(application_).c_str(),
            describe(relay).c_str(), std::strerror(errno));
        close(nullptr);
        return false;
    }
    // Level-triggered, unlike the control watch, so datagrams that receive leaves unread are
    // reported again.
    if (!engine_.watch(relayWatch_, EPOLLIN)) {
        close("cannot watch the UDP relay socket");
        return false;
    }
    return true;
}

void UdpSession::send(Endpoint destination, const std::uint8_t *payload, std::size_t length)
{
    if (closed_) {
        return;
    }
    lastDestination_ = destination;
    if (destination.port != kDnsPort) {
        lookup_ = false;
    }
    // Every datagram counts, even one dropped below; each must be matched by a parsed answer in
    // receive before a lookup can end early.
    ++unanswered_;
    if (state_ == State::ready) {
        sendNow(destination, payload, length);
        return;
    }
    // With 63 datagrams totalling 200 KiB queued, a 60 KiB datagram is dropped, because 260 KiB
    // would pass the 256 KiB limit.
    if (pending_.size() >= kMaxPendingDatagrams || pendingBytes_ + length > kMaxPendingBytes) {
        return; // dropped, as a full socket buffer would
    }
    pending_.push_back(Pending {destination, std::vector<std::uint8_t>(payload, payload + length)});
    pendingBytes_ += length;
}

void UdpSession::sendNow(Endpoint destination, const std::uint8_t *payload, std::size_t length)
{
    // The two iovecs join header and payload into one datagram without copying the payload.
    std::vector<std::uint8_t> header = socks5UdpHeader(destination);
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t *>(payload), length}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // EAGAIN and ENOBUFS drop the datagram quietly, and other errors are logged at debug level.
    // ECONNREFUSED returns without refreshing lastActivity_; every other outcome, failed or not,
    // counts as activity.
    if (::sendmsg(relay_.get(), &message, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != ENOBUFS) {
        FWD_LOG(engine_.log(), debug, "udp %s: send failed: %s", describe(application_).c_str(), std::strerror(errno));
        if (errno == ECONNREFUSED) {
            return; // an earlier datagram bounced; the relay may still be there
        }
    }
    lastActivity_ = engine_.now();
}

void UdpSession::receive()
{
    // Large enough for the largest possible UDP datagram.
    std::uint8_t buffer[65536];
    // At most 64 datagrams per event, so one busy relay cannot hold the loop; the level-triggered
    // watch reports whatever remains.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(relay_.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // EAGAIN, or an ICMP error for an earlier datagram
        }
        std::size_t offset = 0;
        // On success, offset points to the first payload byte. Datagrams whose header does not
        // parse are skipped and count neither as answers nor as activity.
        std::optional<Endpoint> sender = parseSocks5UdpHeader(buffer, static_cast<std::size_t>(n), offset);
        if (!sender) {
            continue;
        }
        // The packet is addressed to the application and appears to come from the sender the relay
        // names.
        std::vector<std::uint8_t> packet
            = buildUdp(*sender, application_, buffer + offset, static_cast<std::size_t>(n) - offset);
        if (!packet.empty()) {
            engine_.writeToApplication(packet.data(), packet.size());
        }
        lastActivity_ = engine_.now();
        // Decrements without going below zero, so extra answers leave the count at 0.
        unanswered_ -= std::min<std::size_t>(unanswered_, 1);
        // Two queries to port 53 set unanswered_ to 2; the first answer leaves 1, and the second
        // reaches 0 and closes the session.
        if (lookup_ && unanswered_ == 0) {
            FWD_LOG(engine_.log(), debug, "udp %s: lookup answered", describe(application_).c_str());
            close(nullptr);
            return;
        }
    }
}

void UdpSession::checkTimers(Engine::Time now)
{
    if (closed_) {
        return;
    }
    // Before the session is ready, only the set-up deadline applies.
    if (state_ != State::ready) {
        if (now >= deadline_) {
            close("the SOCKS5 server did not set up the association in time");
        }
        return;
    }
    auto idleLimit = std::chrono::milliseconds(engine_.config().udpReadWriteTimeoutMs);
    // With udpReadWriteTimeoutMs at 60000, a lookup idles out after 5000 ms, while a session that
    // has used any other port waits the full 60000.
    if (lookup_) {
        idleLimit = std::min(idleLimit, kLookupIdleTimeout);
    }
    if (now - lastActivity_ >= idleLimit) {
        FWD_LOG(engine_.log(), debug, "udp %s: idle time-out", describe(application_).c_str());
        close(nullptr);
    }
}

void UdpSession::close(const char *reason)
{
    // Repeated calls do nothing, so every path may call close without checking first.
    if (closed_) {
        return;
    }
    closed_ = true;
    if (reason != nullptr) {
        FWD_LOG(engine_.log(), warn, "udp %s: %s", describe(application_).c_str(), reason);
    }
    // Off the loop before closing (see TcpSession::close).
    engine_.unwatch(controlWatch_);
    engine_.unwatch(relayWatch_);
    control_.reset();
    relay_.reset();
    controlWatch_.fd = -1;
    relayWatch_.fd = -1;
    pending_.clear();
    // The engine is told only after both descriptors are closed and the queue is emptied.
    engine_.udpSessionClosed(this);
}

} // namespace kelvra::fwd
