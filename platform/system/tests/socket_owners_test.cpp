/*
 * Tests that kelvra::TcpSocketOwners reports the uid that owns a loopback TCP connection's other
 * end, and the uid of the listener behind a connection or a bound address. Each test first makes
 * its own listener on a loopback port the kernel picks, using listenOnLoopback. It then connects a
 * client with connectClient. Finally it compares what the class reports against geteuid(), or, in
 * the root-only test, against the uid a forked child has switched to. Both helpers return an
 * invalid UniqueFd when any step fails, so each test asserts validity before using a descriptor.
 */
#include "kelvra/system/socket_owners.h"
#include "kelvra/system/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kelvra::UniqueFd;

// A listener on 127.0.0.1, a port from the kernel.
UniqueFd listenOnLoopback(int *port)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero in this zero-initialised address, so bind takes a free port from the
    // kernel, and getsockname reads back which one it chose.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size in length on entry and writes the actual address length
    // back into it.
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener.get(), 8) != 0
        || ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // Any failed step gives an invalid descriptor and leaves *port as it was; the half-set-up
        // socket closes when listener leaves scope.
        return UniqueFd();
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// A client of the port: an IPv4 socket to 127.0.0.1, or a dual-stack IPv6 socket to ::ffff:127.0.0.1.
UniqueFd connectClient(int port, bool dualStack)
{
    if (!dualStack) {
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // On a failed connect the result is an invalid UniqueFd, and the unmoved client closes its
        // socket on return.
        return ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? std::move(client)
                                                                                                    : UniqueFd();
    }
    // This socket reaches the IPv4 listener through an IPv4-mapped address, so the two ends of one
    // connection are sockets of different families.
    UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? std::move(client)
                                                                                                : UniqueFd();
}

TEST(TcpSocketOwners, FindsTheOwnerOfIPv4AndDualStackClients)
{
    kelvra::TcpSocketOwners owners;
    ASSERT_TRUE(owners.valid());
    int port = 0;
    UniqueFd listener = listenOnLoopback(&port);
    ASSERT_TRUE(listener.valid());
    // Both client kinds use the same listener; each pass accepts its own connection, and both
    // descriptors of that pass close when it ends.
    for (const bool dualStack : {false, true}) {
        SCOPED_TRACE(dualStack ? "IPv6 socket to ::ffff:127.0.0.1" : "IPv4 socket to 127.0.0.1");
        UniqueFd client = connectClient(port, dualStack);
        ASSERT_TRUE(client.valid());
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
        // The peer lookup runs on the server's accepted end and is expected to find the client's
        // uid, which in this single process is the effective uid.
        EXPECT_EQ(owners.peerOwnerOf(accepted.get()), ::geteuid()) << "the client's owner, seen by the server";
    }
}

// Before the server accepts a connection the kernel names no owner for its end (uid 0); the listener
// behind it names the server's.
TEST(TcpSocketOwners, TheListenerBehindAConnectionNamesItsOwnerBeforeTheAccept)
{
    kelvra::TcpSocketOwners owners;
    int port = 0;
    UniqueFd listener = listenOnLoopback(&port);
    ASSERT_TRUE(listener.valid());
    UniqueFd client = connectClient(port, false);
    ASSERT_TRUE(client.valid());
    // The connection has not been accepted yet; the test expects its owner to be found through the
    // listener that holds it.
    EXPECT_EQ(owners.listenerOwnerBehind(client.get()), ::geteuid());
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The listener is looked up by address alone here, built the same way it was bound.
    EXPECT_EQ(owners.listenerOwnerOf(address), ::geteuid());
    // Once the listener is closed, the test expects the same address lookup to come back empty.
    listener.reset();
    EXPECT_EQ(owners.listenerOwnerOf(address), std::nullopt) << "nobody listens there any more";
}

// The owner found is the client's, not the asker's: a client of another uid is named as such.
TEST(TcpSocketOwners, NamesAnotherUsersDualStackClientAsThatUser)
{
    // Changing to another uid needs root, so other runs skip rather than fail.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The uid varies with the pid so concurrent runs rarely share one; pid 12345 gives 40000 +
    // 12345 = 52345.
    const uid_t other = 40000 + static_cast<uid_t>(::getpid() % 20000);
    kelvra::TcpSocketOwners owners;
    int port = 0;
    UniqueFd listener = listenOnLoopback(&port);
    ASSERT_TRUE(listener.valid());
    int connected[2];
    int looked[2];
    // The two pipes order the processes: the child writes to connected once its connect has
    // returned, then blocks on looked until the parent has done its lookup, so the client socket
    // stays open during the check.
    ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(looked, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        // The groups change before the uid, since after setresuid the child no longer has the
        // privilege to change them; exit status 2 marks this failure.
        if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) {
            ::_exit(2);
        }
        // The socket is created after the switch, so the kernel records other as its owner.
        UniqueFd client = connectClient(port, true);
        // Stays connected until the parent has looked.
        [[maybe_unused]] const auto wrote = ::write(connected[1], "x", 1);
        [[maybe_unused]] const auto read = ::read(looked[0], &byte, 1);
        ::_exit(client.valid() ? 0 : 1);
    }
    // The 10-second poll keeps the parent from blocking forever in accept if the child never
    // connects.
    pollfd waiting {listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the other user's client did not connect";
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte = 0;
    // Waiting for the child's byte ensures its connect has fully returned before the owner is
    // looked up.
    ASSERT_EQ(::read(connected[0], &byte, 1), 1);
    EXPECT_EQ(owners.peerOwnerOf(accepted.get()), other);
    // This byte releases the child, which then closes its client and exits.
    ASSERT_EQ(::write(looked[1], "x", 1), 1);
    for (int fd : {connected[0], connected[1], looked[0], looked[1]}) {
        ::close(fd);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 0 means the child both changed user and connected.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
