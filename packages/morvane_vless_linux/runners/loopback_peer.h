#pragma once

// Who owns the socket at the other end of a local connection. For TCP on loopback the kernel's
// socket diagnostics answer (an exact lookup any user may make); for unix stream sockets the peer's
// credentials as the kernel recorded them.

#include <netinet/in.h>
#include <optional>
#include <sys/types.h>

namespace morvane_vless_linux {

class TcpSocketOwners {
public:
    TcpSocketOwners(); // opens the diagnostics socket; valid() tells whether that worked
    ~TcpSocketOwners();
    TcpSocketOwners(const TcpSocketOwners &) = delete;
    TcpSocketOwners &operator=(const TcpSocketOwners &) = delete;

    bool valid() const { return socket_ >= 0; }

    // The uid of the IPv4 TCP socket on this host whose own address is `socketEnd` and whose peer is
    // `peerEnd`; nothing when no such socket is found, it is not a whole connected socket (a
    // half-open or closing one names no owner) or the kernel does not answer.
    std::optional<uid_t> ownerOf(const sockaddr_in &socketEnd, const sockaddr_in &peerEnd);

private:
    enum class Answer { owner, settling, unknown };
    Answer lookUp(const sockaddr_in &socketEnd, const sockaddr_in &peerEnd, uid_t *owner);

    int socket_ = -1;
    unsigned sequence_ = 0;
};

// The uid of the process that made the unix stream socket at the other end of `socket`; nothing
// when the kernel does not say.
std::optional<uid_t> unixPeerOwner(int socket);

} // namespace morvane_vless_linux
