#pragma once

// What the tunnel service needs from the machine's network: the TUN device, the policy routing,
// the DNS change, and the undoing of all of it. The service holds one applier per session.

#include "kelvra/netext/network_settings.h"
#include "kelvra/system/unique_fd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvra::netext {

class NetworkApplier {
public:
    struct Result {
        int tunFd = -1; // a descriptor of the TUN device the caller owns (close it), or -1 on failure
        int errorCode = 0; // an errno value on failure
        std::string error; // a readable description on failure
        // The device's further queues (tunFd is its first), the caller's too.
        std::vector<UniqueFd> furtherQueues;
        bool ok() const { return tunFd >= 0; }
    };

    virtual ~NetworkApplier() = default;

    // Applies the settings for the extension running as extensionUid. The first call creates the
    // TUN device; later calls replace the routes, rules and DNS. On failure whatever this call
    // applied is undone before it returns.
    virtual Result apply(const TunnelNetworkSettings &settings, uid_t extensionUid) = 0;

    // Undoes everything applied (routes, rules, table, DNS, TUN device). Idempotent; never fails.
    virtual void clear() = 0;

    // The name of the TUN device while it exists, else empty.
    virtual std::string interfaceName() const { return {}; }

    // Undoes whatever an earlier run recorded in its state file and did not undo (after a crash).
    virtual void revertLeftovers() = 0;
};

} // namespace kelvra::netext
