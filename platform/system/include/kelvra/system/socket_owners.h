#pragma once

// Who owns the socket at the other end of a local TCP connection, from the kernel's socket
// diagnostics (an exact lookup any user may make). A connection between IPv4 addresses may be held
// at either end by an IPv4 socket or by an IPv6 socket with IPv4-mapped addresses (a dual-stack
// client or server): both are found.

#include <netinet/in.h>
#include <optional>
#include <sys/types.h>

namespace kelvra {

class TcpSocketOwners {
public:
    TcpSocketOwners(); // opens the diagnostics socket; valid() tells whether that worked
    ~TcpSocketOwners();
    TcpSocketOwners(const TcpSocketOwners &) = delete;
    TcpSocketOwners &operator=(const TcpSocketOwners &) = delete;

    bool valid() const { return socket_ >= 0; }

    // The uid of the TCP socket on this host whose own address is `socketEnd` and whose peer is
    // `peerEnd`; nothing when no such socket is found, it is not a whole connected socket (a
    // half-open or closing one names no owner) or the kernel does not answer.
    std::optional<uid_t> ownerOf(const sockaddr_in &socketEnd, const sockaddr_in &peerEnd);

    // The two IPv4 ends of the connected socket `connected`; false when it has not both.
    static bool endsOf(int connected, sockaddr_in &local, sockaddr_in &remote);

    // The uid of the socket at the other end of the connected IPv4 TCP socket `connected`.
    std::optional<uid_t> peerOwnerOf(int connected);

    // The uid of the listening socket a connection to `address` reaches (bound to it or to every
    // address, IPv4 or dual-stack IPv6); nothing when none listens there.
    std::optional<uid_t> listenerOwnerOf(const sockaddr_in &address);

    // The same listening socket with its inode (what /proc/<pid>/fd names it by).
    struct Listener {
        uid_t owner = 0;
        ino_t inode = 0;
    };
    std::optional<Listener> listenerAt(const sockaddr_in &address);

    // The uid of the listening socket behind the connected IPv4 TCP socket `connected`: the owner of
    // the server end even before the server has accepted it (until then the kernel names no owner
    // for the connection itself). A listener cannot be replaced under a live connection: closing it
    // resets the connections it queued.
    std::optional<uid_t> listenerOwnerBehind(int connected);

private:
    enum class Answer { owner, settling, unknown };
    Answer lookUp(int family, const sockaddr_in &socketEnd, const sockaddr_in &peerEnd, uid_t *owner,
        bool listener = false, ino_t *inode = nullptr);

    int socket_ = -1;
    unsigned sequence_ = 0;
};

} // namespace kelvra
