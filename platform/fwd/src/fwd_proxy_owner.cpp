#include "fwd_proxy_owner.h"

#include <unistd.h>

namespace kelvra::fwd {

ProxyOwnerCheck::ProxyOwnerCheck(std::uint32_t socksAddress)
    : loopback_((socksAddress >> 24) == 127)
{
}

bool ProxyOwnerCheck::accepts(int connected, std::string *why)
{
    if (!loopback_) {
        return true;
    }
    if (!owners_) {
        owners_.emplace();
    }
    const auto owner = owners_->listenerOwnerBehind(connected);
    const uid_t self = ::geteuid();
    if (owner == self) {
        return true;
    }
    if (why) {
        *why = owner ? "the SOCKS5 server's socket belongs to uid " + std::to_string(*owner) + ", not to uid "
                + std::to_string(self) + ": nothing sent"
                     : std::string("the SOCKS5 server's owner cannot be found: nothing sent");
    }
    return false;
}

} // namespace kelvra::fwd
