/*
 * Returns the uid of the process at the other end of a unix stream socket, using the credentials
 * that SO_PEERCRED reports.
 */
#include "loopback_peer.h"

#include <sys/socket.h>

namespace morvane_vless_linux {

std::optional<uid_t> unixPeerOwner(int socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    // A short or failed read of the credentials gives nothing.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    if (credentials.pid == 0 && credentials.uid == static_cast<uid_t>(-1)) {
        return std::nullopt; // not connected
    }
    return credentials.uid;
}

} // namespace morvane_vless_linux
