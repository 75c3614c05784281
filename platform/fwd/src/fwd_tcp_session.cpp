/*
 * Runs one relayed TCP flow through its states: a non-blocking connect to the SOCKS5 server, the
 * CONNECT handshake toward the original destination, a wait for the application's accepted
 * connection, then two-way relaying. The host supplies configuration, time, logging, the event
 * loop watches and the pipe pool, and is told when the proxy is ready and when the session has
 * closed. Events for either socket arrive through onEvent, which acts by the current state, and
 * checkTimers must be called periodically for the connect deadline and the idle time-out. Every
 * ending goes through close, which runs once; afterwards onEvent, attach and checkTimers do
 * nothing.
 */
#include "fwd_tcp_session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// Edge-triggered: readiness is reported only when it changes, so each handler must move data until
// the socket would block, which the loop in pump does.
constexpr std::uint32_t kRelayEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// One MiB: the most one direction keeps in flight; reading from its source stops once its pipe
// holds this much.
constexpr std::size_t kPipeCapacity = 1 << 20;
// A new pipe's size (see RelayWorker); a direction that fills it is given kPipeCapacity, so busy
// flows need fewer calls.
constexpr std::size_t kInitialPipeSize = 65536;

} // namespace

TcpSession::TcpSession(TcpSessionHost &host, std::uint16_t natPort, Endpoint target)
    : host_(host)
    , natPort_(natPort)
    , target_(target)
{
    clientWatch_ = {this, -1};
    upstreamWatch_ = {this, -1};
    // This first deadline covers connecting to the proxy and the handshake together; handshake
    // sets a new one once they are done.
    lastActivity_ = host_.now();
    deadline_ = lastActivity_ + std::chrono::milliseconds(host_.config().connectTimeoutMs);
}

bool TcpSession::start()
{
    const Config &config = host_.config();
    upstream_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!upstream_.valid()) {
        close(true, "cannot open a socket to the SOCKS5 server");
        return false;
    }
    // Set before connecting so the watch registered below refers to this socket.
    upstreamWatch_.fd = upstream_.get();
    // Disables Nagle's algorithm so relayed bytes are not held back waiting to be merged; a
    // failure here is ignored.
    int one = 1;
    ::setsockopt(upstream_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in proxy {};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(config.socksPort);
    proxy.sin_addr.s_addr = htonl(config.socksAddressValue);
    // A non-blocking connect normally fails with EINPROGRESS; its outcome is reported later as
    // writability and checked in onUpstreamConnected. The warning carries the errno text, so close
    // gets no reason of its own.
    if (::connect(upstream_.get(), reinterpret_cast<sockaddr *>(&proxy), sizeof proxy) != 0 && errno != EINPROGRESS) {
        FWD_LOG(host_.log(), warn, "tcp %s: cannot connect to the SOCKS5 server: %s", describe(target_).c_str(),
            std::strerror(errno));
        close(true, nullptr);
        return false;
    }
    if (!host_.watch(upstreamWatch_, kRelayEvents)) {
        close(true, "cannot watch the connection");
        return false;
    }
    return true;
}

void TcpSession::attach(UniqueFd client)
{
    if (closed_ || state_ != State::awaitingClient) {
        // The session cannot take this connection; a linger time of zero makes the close of this
        // descriptor send a reset, so the application is not left waiting.
        linger hard {1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
    }
    client_ = std::move(client);
    clientWatch_.fd = client_.get();
    int one = 1;
    ::setsockopt(client_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Relays at once in both directions: bytes the proxy sent while the client was awaited already
    // sit in the upstream socket and, with edge-triggered events, may raise no new event.
    if (beginRelay()) {
        relay();
    }
}

bool TcpSession::abort()
{
    // Read before close, which resets client_.
    bool hadClient = client_.valid();
    close(true, nullptr);
    return hadClient;
}

void TcpSession::onEvent(int fd, std::uint32_t events)
{
    if (closed_) {
        return;
    }
    switch (state_) {
    case State::connecting:
        // Connect completion, success or failure, shows as writability, an error or a hangup;
        // other events are ignored in this state.
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
            onUpstreamConnected();
        }
        return;
    case State::handshaking:
        // Any event may mean bytes of the server's answer or room to write, so the handshake is
        // simply advanced.
        handshake();
        return;
    case State::awaitingClient:
        // Whatever the proxy sends first waits in its socket until the relay begins.
        if ((events & EPOLLERR) != 0) {
            close(true, nullptr);
        }
        return;
    case State::relaying: {
        // Each side's events say which direction can move: a socket that became readable feeds
        // the direction from it, one that became writable drains the direction toward it.
        const bool both = (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
        const bool readable = (events & EPOLLIN) != 0;
        const bool writable = (events & EPOLLOUT) != 0;
        const bool fromClient = fd == clientWatch_.fd;
        // Example: EPOLLIN on the upstream socket gives relay(false, true), moving
        // proxy-to-application bytes only; an error or hangup on either socket pumps both
        // directions, so the failure or end of stream is found.
        relay(both || (fromClient ? readable : writable), both || (fromClient ? writable : readable));
        return;
    }
    }
}

void TcpSession::onUpstreamConnected()
{
    // SO_ERROR holds the result of the non-blocking connect and stays 0 on success.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(upstream_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        FWD_LOG(host_.log(), warn, "tcp %s: cannot connect to the SOCKS5 server: %s", describe(target_).c_str(),
            std::strerror(error));
        close(true, nullptr);
        return;
    }
    // The host's proxy owner must accept the connected socket; when it does not, why gives the
    // reason and the session ends.
    if (std::string why; !host_.proxyOwner().accepts(upstream_.get(), &why)) {
        FWD_LOG(host_.log(), warn, "tcp %s: %s", describe(target_).c_str(), why.c_str());
        close(true, nullptr);
        return;
    }
    state_ = State::handshaking;
    // The handshake object is made only now, so it starts from its greeting on a connected socket.
    handshake_.emplace(kSocksConnect, target_);
    handshake();
}

void TcpSession::handshake()
{
    switch (handshake_->advance(upstream_.get())) {
    case Socks5Handshake::Step::inProgress:
        return;
    case Socks5Handshake::Step::failed:
        FWD_LOG(host_.log(), warn, "tcp %s: %s", describe(target_).c_str(), handshake_->error().c_str());
        close(true, nullptr);
        return;
    case Socks5Handshake::Step::done:
        state_ = State::awaitingClient;
        // The application's handshake with the listener is next: it gets a time-out of its own.
        deadline_ = host_.now() + std::chrono::milliseconds(host_.config().connectTimeoutMs);
        // Lets the host release the held SYN; the accepted connection then arrives through attach.
        host_.proxyReady(this);
        return;
    }
}

// up_ moves application bytes to the proxy, down_ the reverse. The upstream socket has been
// watched since start; the client is watched only from here on.
bool TcpSession::beginRelay()
{
    up_.from = client_.get();
    up_.to = upstream_.get();
    down_.from = upstream_.get();
    down_.to = client_.get();
    if (!host_.watch(clientWatch_, kRelayEvents)) {
        close(true, "cannot watch the connection");
        return false;
    }
    state_ = State::relaying;
    lastActivity_ = host_.now();
    FWD_LOG(host_.log(), debug, "tcp %s: relaying", describe(target_).c_str());
    return true;
}

bool TcpSession::pump(Direction &direction, bool &moved)
{
    for (;;) {
        bool progress = false;
        // Reading only while the pipe has room is what holds back a fast sender: its bytes stay in
        // the kernel socket buffer until TCP flow control slows it.
        if (!direction.eof && direction.inPipe < kPipeCapacity) {
            if (!direction.pipe.valid()) {
                // A pipe is taken from the pool only when there is something to read, and given
                // back once it is empty.
                direction.pipe = host_.pipes().acquire();
                if (!direction.pipe.valid()) {
                    FWD_LOG(host_.log(), error, "tcp %s: cannot make a relay pipe: %s", describe(target_).c_str(),
                        std::strerror(errno));
                    return false;
                }
            }
            ssize_t n = ::splice(direction.from, nullptr, direction.pipe.write.get(), nullptr,
                kPipeCapacity - direction.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                direction.inPipe += static_cast<std::size_t>(n);
                progress = true;
                // A fresh pipe starts at kInitialPipeSize; once that much is in flight it is
                // enlarged to kPipeCapacity, and grown keeps this from happening twice.
                if (!direction.pipe.grown && direction.inPipe >= kInitialPipeSize) {
                    ::fcntl(direction.pipe.write.get(), F_SETPIPE_SZ, int(kPipeCapacity));
                    direction.pipe.grown = true;
                }
            } else if (n == 0) {
                // splice returning 0 means the source has ended its sending side.
                direction.eof = true;
                progress = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                // Any error other than EAGAIN or EINTR is fatal; those two only mean nothing moved
                // from the source this time.
                return false;
            }
        }
        if (direction.inPipe > 0) {
            // Offers everything waiting in the pipe; what the destination cannot take stays there
            // until its next writable event.
            ssize_t n = ::splice(direction.pipe.read.get(), nullptr, direction.to, nullptr, direction.inPipe,
                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                direction.inPipe -= static_cast<std::size_t>(n);
                progress = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        // Half-close: once the source has ended and all its bytes are delivered, the destination
        // gets a FIN while the other direction keeps running; this is done once.
        if (direction.eof && direction.inPipe == 0 && !direction.shutDown) {
            ::shutdown(direction.to, SHUT_WR);
            direction.shutDown = true;
        }
        // The loop repeats while anything moved, so it returns only when reading and writing would
        // both block or are finished, as edge-triggered events require.
        if (!progress) {
            if (direction.inPipe == 0) {
                // Nothing waits to be written: the pipe goes back until data moves again.
                host_.pipes().release(direction.pipe);
            }
            return true;
        }
        moved = true;
    }
}

void TcpSession::relay(bool up, bool down)
{
    bool moved = false;
    // The || short-circuits: when the up direction fails, the session ends without pumping down.
    if ((up && !pump(up_, moved)) || (down && !pump(down_, moved))) {
        close(true, nullptr);
        return;
    }
    if (moved) {
        lastActivity_ = host_.now();
    }
    // Both sides have ended and every byte has been delivered: a normal close with no reset.
    if (up_.shutDown && down_.shutDown) {
        close(false, nullptr);
    }
}

void TcpSession::checkTimers(TcpSessionHost::Time now)
{
    if (closed_) {
        return;
    }
    // Before relaying only the deadline applies; the idle time-out counts from lastActivity_,
    // which moves when bytes move or the relay starts.
    if (state_ != State::relaying) {
        if (now >= deadline_) {
            if (state_ == State::awaitingClient) {
                FWD_LOG(host_.log(), debug, "tcp %s: the application did not complete its connection",
                    describe(target_).c_str());
            } else {
                FWD_LOG(host_.log(), warn, "tcp %s: the SOCKS5 server did not connect within %d ms",
                    describe(target_).c_str(), host_.config().connectTimeoutMs);
            }
            close(true, nullptr);
        }
        return;
    }
    if (now - lastActivity_ >= std::chrono::milliseconds(host_.config().tcpReadWriteTimeoutMs)) {
        FWD_LOG(host_.log(), debug, "tcp %s: idle time-out", describe(target_).c_str());
        close(true, nullptr);
    }
}

void TcpSession::close(bool abort, const char *reason)
{
    // Every path that ends the session comes here; calls after the first do nothing.
    if (closed_) {
        return;
    }
    closed_ = true;
    if (reason != nullptr) {
        FWD_LOG(host_.log(), warn, "tcp %s: %s", describe(target_).c_str(), reason);
    }
    if (abort && client_.valid()) {
        // The application learns of the failure at once instead of waiting on a dead flow.
        linger hard {1, 0};
        ::setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // Taken off the loop before closing: a child process forked meanwhile may hold the sockets
    // open a little longer, and the loop must not report them for a session that is gone.
    host_.unwatch(clientWatch_);
    host_.unwatch(upstreamWatch_);
    client_.reset();
    upstream_.reset();
    // Cleared so the watches no longer name a descriptor number that may be reused.
    clientWatch_.fd = -1;
    upstreamWatch_.fd = -1;
    dropPipes();
    // The host is told last, once the session holds no descriptors, watches or pipes.
    host_.tcpSessionClosed(this);
}

void TcpSession::dropPipes()
{
    // A pipe still holding bytes is not returned, since whoever took it next would read this
    // flow's leftover data.
    for (Direction *direction : {&up_, &down_}) {
        if (direction->inPipe == 0) {
            host_.pipes().release(direction->pipe);
        } else {
            direction->pipe = {};
            direction->inPipe = 0;
        }
    }
}

} // namespace kelvra::fwd
