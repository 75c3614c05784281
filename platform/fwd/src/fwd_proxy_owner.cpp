#include "fwd_proxy_owner.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// Whether an IPv4 address (network order) is one of this host's interfaces' addresses; true when
// they cannot be read, so the address is checked.
bool isAddressOfThisHost(in_addr_t address)
{
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return true;
    }
    bool found = false;
    for (const ifaddrs *entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr == address;
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

// Whether the other end of the connected IPv4 socket is on this host: a loopback address, 0.0.0.0
// (which the kernel carries to loopback), or an address of one of its interfaces. The connection's
// own end says nothing here: one to a secondary address of an interface leaves from its primary.
// Unknown ends count as this host's, so they are checked.
bool otherEndIsOnThisHost(int connected)
{
    sockaddr_in local {};
    sockaddr_in remote {};
    if (!TcpSocketOwners::endsOf(connected, local, remote)) {
        return true;
    }
    const std::uint32_t peer = ntohl(remote.sin_addr.s_addr);
    return (peer >> 24) == 127 || peer == INADDR_ANY || remote.sin_addr.s_addr == local.sin_addr.s_addr
        || isAddressOfThisHost(remote.sin_addr.s_addr);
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
