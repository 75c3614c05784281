/*
 * Runs a small SOCKS5 proxy for tests that handles only unauthenticated CONNECT and UDP ASSOCIATE
 * to IPv4 addresses. The constructor binds and listens, then an accept thread starts one worker
 * thread per client. Each worker runs serve through the greeting, method choice and request, then
 * hands off to relayConnect or relayUdp. Every client and upstream socket is recorded in open_
 * under mutex_, so stop can shut them down and unblock the recv, splice and accept calls waiting
 * on them. Counters record connects and associations, both in total and currently open.
 */
#include "kelvra/testing/socks5_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::testing {

namespace {

// Loops because recv may return fewer bytes than asked. End of stream (0) or any error other than
// EINTR returns false, while EINTR is retried; a length of 0 returns true at once.
bool readExactly(int fd, std::uint8_t *out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::recv(fd, out + done, length - done, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Uses the same loop for sending. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of SIGPIPE.
bool writeAll(int fd, const std::uint8_t *data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void reply(int fd, std::uint8_t code, const sockaddr_in &bound)
{
    std::uint8_t message[10] = {5, code, 0, 1};
    std::memcpy(message + 4, &bound.sin_addr.s_addr, 4);
    std::memcpy(message + 8, &bound.sin_port, 2);
    writeAll(fd, message, sizeof message);
}

// Moves bytes one way until end of stream, then passes the end on.
void spliceOneWay(int from, int to)
{
    // Data goes through a pipe because splice needs a pipe on one side. When the copy ends, the
    // destination is only half-closed, so its reader sees end of stream while the other direction
    // keeps flowing.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return;
    }
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
        // A result of n <= 0 means end of stream or an error on the source, and either one ends
        // the copy.
        ssize_t n = ::splice(from, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n <= 0) {
            break;
        }
        // Drains exactly what entered the pipe before reading more. A short write loops, and a
        // failed one sets n to -1 so the outer loop stops too.
        while (n > 0) {
            ssize_t m = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (m <= 0) {
                n = -1;
                break;
            }
            n -= m;
        }
        if (n < 0) {
            break;
        }
    }
    ::shutdown(to, SHUT_WR);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

} // namespace

Socks5Server::Socks5Server(Options options)
    : options_(std::move(options))
{
    // A relay writing to a peer that has gone must see EPIPE, not die.
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // A port of 0 lets the kernel choose one, and getsockname below reads the real port into
    // port_.
    address.sin_port = htons(options_.port);
    inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    // If bind, listen or getsockname fails, listener_ stays -1 and no accept thread starts.
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener_, 4096) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

Socks5Server::~Socks5Server()
{
    stop();
}

void Socks5Server::stop()
{
    // The exchange lets only the first call do the work, so the destructor's call after an
    // explicit stop returns here.
    if (stopping_.exchange(true)) {
        return;
    }
    // Shutting the listener down wakes the accept4 blocked in acceptLoop, which then returns; the
    // close waits until after the join.
    if (listener_ >= 0) {
        ::shutdown(listener_, SHUT_RDWR);
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    {
        std::lock_guard lock(mutex_);
        // Shutting down every tracked socket makes the workers' recv and splice calls return, so
        // their threads can finish.
        for (int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joins run outside the lock because finishing workers call untrack, which takes mutex_. The
    // accept thread is already joined, so no worker is added after the swap.
    std::list<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
}

void Socks5Server::track(int fd)
{
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    // The check runs under the lock. A socket tracked after stop has walked open_ is shut down
    // here, and one tracked before was in the list stop walked.
    if (stopping_) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void Socks5Server::untrack(int fd)
{
    std::lock_guard lock(mutex_);
    // Removes every entry equal to fd. Descriptor numbers repeat once closed, which is why workers
    // untrack before closing.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
}

void Socks5Server::acceptLoop()
{
    while (!stopping_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR, an aborted handshake or running out of descriptors keeps accepting. Any other
            // error, such as the one after stop's shutdown, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) {
                continue;
            }
            return;
        }
        // The socket is tracked before its worker exists, so stop reaches it even if serve has not
        // begun.
        track(fd);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            untrack(fd);
            ::close(fd);
        });
    }
}

void Socks5Server::serve(int fd)
{
    // The greeting is the version followed by the count of offered methods.
    std::uint8_t greeting[2];
    if (!readExactly(fd, greeting, 2) || greeting[0] != 5) {
        return;
    }
    // 255 holds the largest count one byte can give.
    std::uint8_t methods[255];
    if (!readExactly(fd, methods, greeting[1])) {
        return;
    }
    std::uint8_t choice[2] = {5, 0};
    // Only method 0, no authentication, is accepted. Without it the client gets 0xff, no
    // acceptable method, and the exchange ends.
    if (std::find(methods, methods + greeting[1], 0) == methods + greeting[1]) {
        choice[1] = 0xff;
        writeAll(fd, choice, 2);
        return;
    }
    writeAll(fd, choice, 2);
    std::uint8_t request[10];
    // The request header is version, command, reserved byte and address type.
    if (!readExactly(fd, request, 4) || request[0] != 5) {
        return;
    }
    // Only address type 1, IPv4, is handled. Others get status 8 (address type not supported)
    // before any address bytes are read.
    if (request[3] != 1) {
        reply(fd, 8, sockaddr_in {});
        return;
    }
    if (!readExactly(fd, request + 4, 6)) {
        return;
    }
    // Command 1 is CONNECT and 3 is UDP ASSOCIATE; any other gets status 7 (command not
    // supported).
    if (request[1] == 1) {
        relayConnect(fd, request);
    } else if (request[1] == 3) {
        relayUdp(fd);
    } else {
        reply(fd, 7, sockaddr_in {});
    }
}

void Socks5Server::relayConnect(int client, const std::uint8_t *request)
{
    // Counted even when the connection attempt fails.
    ++connects_;
    sockaddr_in target {};
    target.sin_family = AF_INET;
    std::memcpy(&target.sin_addr.s_addr, request + 4, 4);
    std::memcpy(&target.sin_port, request + 8, 2);
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(upstream, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        // A refused connection maps to SOCKS status 5, and any other failure to 4 (host
        // unreachable).
        reply(client, errno == ECONNREFUSED ? 5 : 4, sockaddr_in {});
        ::close(upstream);
        return;
    }
    // Disabling Nagle on both sockets lets small writes pass through without delay.
    int one = 1;
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    ::getsockname(upstream, reinterpret_cast<sockaddr *>(&bound), &length);
    reply(client, 0, bound);
    track(upstream);
    ++connectionsOpen_;
    // Each direction runs in its own thread and half-closes its destination at end of stream. The
    // join returns once both sides have ended or stop has shut the sockets down.
    std::thread back([client, upstream] { spliceOneWay(upstream, client); });
    spliceOneWay(client, upstream);
    back.join();
    --connectionsOpen_;
    untrack(upstream);
    ::close(upstream);
}

void Socks5Server::relayUdp(int client)
{
    // The relay socket binds to the same local address as the control connection, with port 0 so
    // the kernel picks a port.
    sockaddr_in local {};
    socklen_t length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr *>(&local), &length);
    int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Targets are reached from a separate socket bound to any address, so their replies arrive
    // there and not on the relay port.
    int outbound = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in relayAddress = local;
    relayAddress.sin_port = 0;
    sockaddr_in any {};
    any.sin_family = AF_INET;
    length = sizeof relayAddress;
    if (::bind(relay, reinterpret_cast<sockaddr *>(&relayAddress), sizeof relayAddress) != 0
        || ::getsockname(relay, reinterpret_cast<sockaddr *>(&relayAddress), &length) != 0
        || ::bind(outbound, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        reply(client, 1, sockaddr_in {});
        ::close(relay);
        ::close(outbound);
        return;
    }
    sockaddr_in announced = relayAddress;
    if (options_.unspecifiedUdpRelayAddress) {
        announced.sin_addr.s_addr = 0;
    }
    reply(client, 0, announced);
    ++associations_;
    ++associationsOpen_;
    sockaddr_in peer {};
    bool havePeer = false;
    // The buffer has room for the largest datagram plus the ten-byte UDP request header.
    std::vector<std::uint8_t> buffer(65536 + 10);
    pollfd fds[3] = {{client, POLLIN, 0}, {relay, POLLIN, 0}, {outbound, POLLIN, 0}};
    while (!stopping_) {
        // The 200 ms timeout lets the loop re-check stopping_.
        if (::poll(fds, 3, 200) < 0 && errno != EINTR) {
            break;
        }
        // The control connection is watched only to learn when it ends. Any data on it is thrown
        // away, and end of stream or an error closes the association.
        if (fds[0].revents != 0) {
            std::uint8_t discard[64];
            if (::recv(client, discard, sizeof discard, MSG_DONTWAIT) <= 0) {
                break;
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            sockaddr_in from {};
            socklen_t fromLength = sizeof from;
            ssize_t n
                = ::recvfrom(relay, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            // Only datagrams with the full header, fragment 0 and IPv4 type are forwarded; the
            // rest are dropped. The last valid sender becomes the peer for replies.
            if (n >= 10 && buffer[2] == 0 && buffer[3] == 1) {
                peer = from;
                havePeer = true;
                sockaddr_in target {};
                target.sin_family = AF_INET;
                std::memcpy(&target.sin_addr.s_addr, buffer.data() + 4, 4);
                std::memcpy(&target.sin_port, buffer.data() + 8, 2);
                ::sendto(outbound, buffer.data() + 10, static_cast<std::size_t>(n) - 10, 0,
                    reinterpret_cast<sockaddr *>(&target), sizeof target);
            }
        }
        if ((fds[2].revents & POLLIN) != 0) {
            sockaddr_in from {};
            socklen_t fromLength = sizeof from;
            // Replies are read in after the ten-byte slot, so the header can be written in front
            // without copying.
            ssize_t n = ::recvfrom(
                outbound, buffer.data() + 10, buffer.size() - 10, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            // Replies are dropped until a client datagram has set peer.
            if (n >= 0 && havePeer) {
                buffer[0] = buffer[1] = buffer[2] = 0;
                buffer[3] = 1;
                std::memcpy(buffer.data() + 4, &from.sin_addr.s_addr, 4);
                std::memcpy(buffer.data() + 8, &from.sin_port, 2);
                ::sendto(relay, buffer.data(), static_cast<std::size_t>(n) + 10, 0, reinterpret_cast<sockaddr *>(&peer),
                    sizeof peer);
            }
        }
    }
    --associationsOpen_;
    ::close(relay);
    ::close(outbound);
}

} // namespace kelvra::testing
