#pragma once

#include "kelvra/netext/network_settings.h"

#include <vector>

namespace kelvra::netext::testing {

// What the extension asks for at every start, with the given excluded routes.
inline TunnelNetworkSettings extensionSettings(std::vector<Ipv4Route> excluded)
{
    TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    settings.mtu = 1280;
    Ipv4Settings ipv4;
    ipv4.addresses = {"198.18.0.1"};
    ipv4.subnetMasks = {"255.255.255.0"};
    ipv4.includedRoutes = {{"0.0.0.0", "0.0.0.0", "198.18.0.1"}};
    ipv4.excludedRoutes = std::move(excluded);
    settings.ipv4 = ipv4;
    settings.dns = DnsSettings {{"1.1.1.1", "8.8.8.8"}, {""}};
    return settings;
}

} // namespace kelvra::netext::testing
