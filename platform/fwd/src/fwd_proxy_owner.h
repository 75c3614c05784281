#pragma once

// The SOCKS5 server the forwarder hands traffic to must be this user's own. On a loopback address
// any local user may have taken the port first (after the engine ended, or before it started): a
// connection whose other end another user holds is closed before a byte goes out. Addresses beyond
// loopback are servers elsewhere, whose sockets the kernel here does not know, and are not checked.

#include "kelvra/system/socket_owners.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::fwd {

class ProxyOwnerCheck {
public:
    explicit ProxyOwnerCheck(std::uint32_t socksAddress); // host byte order

    // Whether the connected socket's other end may receive traffic; `why` says why not.
    bool accepts(int connected, std::string *why);

private:
    bool loopback_;
    std::optional<TcpSocketOwners> owners_; // opened on first use
};

} // namespace kelvra::fwd
