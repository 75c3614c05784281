#include "fwd_proxy_owner.h"

#include <netinet/in.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// Whether both ends of the connected IPv4 socket are on this host: the kernel answers a loopback
// address (and 0.0.0.0) from 127/8, and gives a connection to another address of this host that
// address as its own end as well. Unknown ends count as this host's, so they are checked.
bool otherEndIsOnThisHost(int connected)
{
    sockaddr_in local {};
    sockaddr_in remote {};
    if (!TcpSocketOwners::endsOf(connected, local, remote)) {
        return true;
    }
    const std::uint32_t peer = ntohl(remote.sin_addr.s_addr);
    return (peer >> 24) == 127 || remote.sin_addr.s_addr == local.sin_addr.s_addr;
}

} // namespace

bool ProxyOwnerCheck::accepts(int connected, std::string *why)
{
    if (!otherEndIsOnThisHost(connected)) {
        return true;
    }
    if (!owners_ || !owners_->valid()) {
        owners_.emplace();
    }
    const auto owner = owners_->listenerOwnerBehind(connected);
    const uid_t self = ::geteuid();
    if (owner == self) {
        return true;
    }
    if (!owner) {
        owners_.reset();
    }
    if (why) {
        *why = owner ? "the SOCKS5 server's socket belongs to uid " + std::to_string(*owner) + ", not to uid "
                + std::to_string(self) + ": nothing sent"
                     : std::string("the SOCKS5 server's owner cannot be found: nothing sent");
    }
    return false;
}

} // namespace kelvra::fwd
