#pragma once

// Rewrites a proxy-core configuration for use behind the packet tunnel: no log files, IPv4-only
// DNS with the server's domain pinned, a local SOCKS inbound with UDP for the forwarder, a tagged
// proxy outbound that the local inbound is forced to, and QUIC blocked so browsers use TCP.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace morvane_vless_linux {

struct TunnelPreparedConfig {
    std::string data;
    std::vector<std::string> logMessages;
    bool proxyUsesXhttp = false;
};

struct TunnelParsedConfig {
    std::int64_t inboundPort = 0;
    std::optional<std::string> serverAddress;
    std::optional<std::int64_t> serverPort;
    bool operator==(const TunnelParsedConfig &) const = default;
};

namespace TunnelXrayConfigPreparer {

using Json = nlohmann::ordered_json;
using ResolveIPv4 = std::function<std::optional<std::string>(const std::string &host)>;

std::optional<TunnelPreparedConfig> prepare(const std::string &jsonData, const ResolveIPv4 &resolveIPv4);
std::optional<TunnelParsedConfig> parseConfig(const std::string &jsonData);
std::optional<std::int64_t> firstLocalInboundPort(const Json &configJSON);
std::optional<std::string> parseServerAddress(const Json &configJSON);
std::optional<std::int64_t> parseServerPort(const Json &configJSON);

} // namespace TunnelXrayConfigPreparer

} // namespace morvane_vless_linux
