#pragma once

// The tunnel's network settings, as the extension asks for them and the service applies them.
// IPv4 only: IPv6 stays as it is, outside the tunnel.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::netext {

struct Ipv4Route {
    std::string destination; // dotted quad, e.g. "0.0.0.0"
    std::string subnetMask; // dotted mask, e.g. "0.0.0.0"
    std::optional<std::string> gateway; // dotted quad, when the route names one

    bool operator==(const Ipv4Route &) const = default;
};

struct Ipv4Settings {
    std::vector<std::string> addresses; // interface addresses
    std::vector<std::string> subnetMasks; // one per address
    std::vector<Ipv4Route> includedRoutes;
    std::vector<Ipv4Route> excludedRoutes;

    bool operator==(const Ipv4Settings &) const = default;
};

struct DnsSettings {
    std::vector<std::string> servers;
    std::vector<std::string> matchDomains; // one empty text: the servers answer every name

    bool operator==(const DnsSettings &) const = default;
};

struct TunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<int> mtu;
    std::optional<Ipv4Settings> ipv4;
    std::optional<DnsSettings> dns;

    bool operator==(const TunnelNetworkSettings &) const = default;
};

// Wire form between the extension and the service. Decoding checks types and sizes only;
// the service still parses every address strictly before applying it.
nlohmann::json toJson(const TunnelNetworkSettings &settings);
[[nodiscard]] std::optional<TunnelNetworkSettings> networkSettingsFromJson(const nlohmann::json &json);

} // namespace kelvra::netext
