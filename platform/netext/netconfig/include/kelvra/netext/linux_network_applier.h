#pragma once

// The NetworkApplier of this machine: a TUN device, uid-keyed policy routing over rtnetlink, and
// DNS through systemd-resolved or resolv.conf, every change recorded in a state file first.
// It works in the network namespace of the thread that calls it. Destroying it undoes what it
// applied, as clear() does; a crash leaves the state file for revertLeftovers() at the next start,
// and the first apply() of a fresh applier reverts such leftovers itself.

#include "kelvra/netext/network_applier.h"
#include "kelvra/netext/types.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvra::netext {

struct NetworkApplierOptions {
    enum class Resolved {
        automatic, // use systemd-resolved when it owns its bus name, else resolv.conf
        on, // always resolved; applying fails when it cannot be reached
        off, // always resolv.conf
    };

    std::filesystem::path stateFile; // required, e.g. <state dir>/network-state.json (made 0600)
    std::filesystem::path resolvConfPath = "/etc/resolv.conf";
    std::string tunName = tunnelDeviceName; // at most 15 characters
    std::uint32_t routingTable = 51871; // the tunnel table; not main, local, default or 0
    std::uint32_t firstRulePriority = 31800;
    std::uint32_t lastRulePriority = 31899; // before main's 32766
    Resolved resolved = Resolved::automatic;
    std::string resolvedBusAddress; // empty: the system bus; tests give a private bus
    // How long a change of the network that could not be followed waits to be tried again.
    std::chrono::milliseconds retryAfter = std::chrono::seconds(1);
    // A clear removes the routing into the device first, then waits until the extension has read
    // what was routed in before (and answered it, so the queues stay empty for the settle time),
    // at most the limit, and only then removes the device's address and the device.
    std::chrono::milliseconds queueDrainLimit {300};
    std::chrono::milliseconds queueDrainSettle {20};
};

std::unique_ptr<NetworkApplier> makeLinuxNetworkApplier(NetworkApplierOptions options);

} // namespace kelvra::netext
