#pragma once

// Who owns the socket at the other end of a local connection. For TCP on loopback the kernel's
// socket diagnostics answer (kelvra::TcpSocketOwners); for unix stream sockets the peer's
// credentials as the kernel recorded them.

#include "kelvra/system/socket_owners.h"

#include <optional>
#include <sys/types.h>

namespace morvane_vless_linux {

using kelvra::TcpSocketOwners;

// The uid of the process that made the unix stream socket at the other end of `socket`; nothing
// when the kernel does not say.
std::optional<uid_t> unixPeerOwner(int socket);

} // namespace morvane_vless_linux
