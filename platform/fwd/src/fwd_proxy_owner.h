#pragma once

// The SOCKS5 server the forwarder hands traffic to must be this user's own. When the server's end
// is on this host (a loopback address, 0.0.0.0, which the kernel carries to loopback, or any other
// address of this host) any local user may have taken the port first (after the engine ended, or
// before it started): a connection whose other end another user holds is closed before a byte goes
// out. A server elsewhere, whose sockets the kernel here does not know, is not checked.

#include "kelvra/system/socket_owners.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::fwd {

class ProxyOwnerCheck {
public:
    // Whether the connected socket's other end may receive traffic; `why` says why not.
    bool accepts(int connected, std::string *why);

private:
    // The lookup's socket, opened on first use and opened afresh after a failed lookup (a socket
    // that could not be made, for want of descriptors, or one the kernel stopped answering).
    std::optional<TcpSocketOwners> owners_;
};

} // namespace kelvra::fwd
