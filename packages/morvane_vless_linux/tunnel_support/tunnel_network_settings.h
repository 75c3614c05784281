#pragma once

// The tunnel's network settings and the provider's address helpers: all IPv4 traffic into the
// tunnel except the bypass subnets (and the extension's own, which takes the proxy server's
// connection outside), no IPv6, DNS through the tunnel to the configured resolvers.

#include "kelvra/netext/network_settings.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane_vless_linux {

inline constexpr const char *tunnelLocalAddress = "198.18.0.1";
inline constexpr const char *tunnelSubnetMask = "255.255.255.0";
inline constexpr const char *tunnelRemoteAddress = "127.0.0.1";
inline constexpr int tunnelMtu = 1280;

// The tunnel's DNS servers (a deployment setting; 1.1.1.1 and 8.8.8.8 in the product).
std::vector<std::string> tunnelDefaultDNSServers();

// Sorted distinct IPv4 address texts of a name; empty (with its log lines) when it does not resolve.
using IPv4Resolution = std::function<std::vector<std::string>(const std::string &host)>;
std::vector<std::string> resolveIPv4Addresses(const std::string &host);

bool isIPv4Literal(const std::string &text);
bool isIPv6Literal(const std::string &text);
std::optional<std::string> subnetMask(long prefixLength);
std::optional<kelvra::netext::Ipv4Route> ipv4Route(const std::string &cidr);

std::vector<kelvra::netext::Ipv4Route> buildIPv4ExcludedRoutes(const std::optional<std::string> &serverAddress,
    const std::vector<std::string> &bypassSubnets, const IPv4Resolution &resolve);

// The whole settings of a start, with their log lines. The summary line counts the server's
// routes, but the settings leave them out: the extension's own traffic needs none.
kelvra::netext::TunnelNetworkSettings buildTunnelNetworkSettings(const std::optional<std::string> &serverAddress,
    const std::vector<std::string> &bypassSubnets, const std::vector<std::string> &appDnsSnapshot,
    const IPv4Resolution &resolve, const std::vector<std::string> &dnsServers = tunnelDefaultDNSServers());

// The rewriting's resolver: a literal unchanged, else the first sorted address, else nothing.
std::optional<std::string> resolveIPv4ForConfig(const std::string &host, const IPv4Resolution &resolve);

std::string joined(const std::vector<std::string> &items, const std::string &separator);

} // namespace morvane_vless_linux
