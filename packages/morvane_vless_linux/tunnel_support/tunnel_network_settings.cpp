/*
 * Builds the packet tunnel's network settings and the string, address and route helpers they need.
 * Bypass subnets given as CIDR text are parsed into IPv4 routes with dotted masks. The server's
 * name is resolved to IPv4 host routes, which are counted and logged but trimmed from the
 * settings. The settings themselves carry one local IPv4 address, a default route into the tunnel
 * and the given DNS servers.
 */
#include "tunnel_network_settings.h"

#include "kelvra/deployment_settings.h"
#include "tunnel_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <netdb.h>
#include <set>

namespace morvane_vless_linux {

using kelvra::netext::Ipv4Route;

// The separator goes only between items, so an empty list gives an empty string and one item comes
// back unchanged.
std::string joined(const std::vector<std::string> &items, const std::string &separator)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

std::vector<std::string> tunnelDefaultDNSServers()
{
    return {kelvra::deployment::tunnelDnsServers.begin(), kelvra::deployment::tunnelDnsServers.end()};
}

// inet_pton returns 1 only for a complete address of the family; 0 and -1 both count as false.
bool isIPv4Literal(const std::string &text)
{
    in_addr address {};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6Literal(const std::string &text)
{
    in6_addr address {};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<std::string> subnetMask(long prefixLength)
{
    if (prefixLength < 0 || prefixLength > 32) {
        return std::nullopt;
    }
    const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t {0} << (32 - prefixLength);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "."
        + std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

std::optional<Ipv4Route> ipv4Route(const std::string &cidr)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= cidr.size()) {
        const auto slash = cidr.find('/', start);
        const std::string piece = cidr.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::optional<std::string> mask;
    if (pieces.size() == 2) {
        std::string_view prefix = pieces[1];
        if (!prefix.empty() && prefix.front() == '+') {
            prefix.remove_prefix(1);
        }
        long value = 0;
        auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
        if (ec == std::errc() && end == prefix.data() + prefix.size() && !prefix.empty()) {
            mask = subnetMask(value);
        }
    }
    if (!mask) {
        errorLog("Ignoring invalid IPv4 bypass subnet: " + cidr);
        return std::nullopt;
    }
    // pieces[0] exists here, since a mask is set only when there are two pieces.
    if (!isIPv4Literal(pieces[0])) {
        errorLog("Ignoring non-IPv4 bypass subnet: " + cidr);
        return std::nullopt;
    }
    return Ipv4Route {pieces[0], *mask, std::nullopt};
}

// The std::set drops duplicates and returns addresses in string order rather than resolver order.
// A failed lookup is logged to both logs and gives an empty list.
std::vector<std::string> resolveIPv4Addresses(const std::string &host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *results = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (status != 0) {
        const std::string reason = ::gai_strerror(status);
        debugLog("Failed to resolve " + host + ": " + reason);
        errorLog("Failed to resolve " + host + ": " + reason);
        return {};
    }
    std::set<std::string> texts;
    for (addrinfo *entry = results; entry != nullptr; entry = entry->ai_next) {
        // Sized for IPv6 text so both branches fit.
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_addr, text, sizeof text);
        } else if (entry->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(entry->ai_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        texts.insert(text);
    }
    ::freeaddrinfo(results);
    return {texts.begin(), texts.end()};
}

// A literal is returned without a lookup; otherwise the resolver's first answer is used, and none
// gives nullopt.
std::optional<std::string> resolveIPv4ForConfig(const std::string &host, const IPv4Resolution &resolve)
{
    if (isIPv4Literal(host)) {
        return host;
    }
    auto addresses = resolve(host);
    if (addresses.empty()) {
        return std::nullopt;
    }
    return addresses.front();
}

namespace {

// The excluded routes with their log lines; serverRoutes counts the server's, which come last.
std::vector<Ipv4Route> excludedRoutes(const std::optional<std::string> &serverAddress,
    const std::vector<std::string> &bypassSubnets, const IPv4Resolution &resolve, std::size_t &serverRoutes)
{
    // Reset first so that every early return still reports zero server routes.
    serverRoutes = 0;
    std::vector<Ipv4Route> routes;
    for (const std::string &subnet : bypassSubnets) {
        if (auto route = ipv4Route(subnet)) {
            routes.push_back(*route);
        }
    }
    debugAndInfo("DNS route exclusions disabled; using Packet Tunnel DNS settings");
    if (!serverAddress) {
        return routes;
    }
    std::vector<std::string> addresses;
    // A literal is used as it is; for a name, non-IPv4 answers are dropped and the set removes
    // duplicates.
    if (isIPv4Literal(*serverAddress)) {
        addresses = {*serverAddress};
    } else {
        std::set<std::string> distinct;
        for (std::string &address : resolve(*serverAddress)) {
            if (isIPv4Literal(address)) {
                distinct.insert(address);
            }
        }
        addresses.assign(distinct.begin(), distinct.end());
    }
    for (const std::string &address : addresses) {
        // Each server address becomes a single-host route with mask 255.255.255.255.
        routes.push_back(Ipv4Route {address, "255.255.255.255", std::nullopt});
    }
    // These routes were appended last, so the caller can trim exactly this many from the end.
    serverRoutes = addresses.size();
    if (!addresses.empty()) {
        debugLog("Excluded IPv4 server route(s): " + joined(addresses, ","));
        infoLog("Excluded " + std::to_string(addresses.size())
            + " IPv4 server route(s) from VPN: " + joined(addresses, ","));
    } else {
        debugLog("No IPv4 address resolved for outbound server " + *serverAddress);
        errorLog("No IPv4 address resolved for outbound server " + *serverAddress);
    }
    return routes;
}

} // namespace

// Unlike buildTunnelNetworkSettings, this keeps the server's host routes at the end of the list.
std::vector<Ipv4Route> buildIPv4ExcludedRoutes(const std::optional<std::string> &serverAddress,
    const std::vector<std::string> &bypassSubnets, const IPv4Resolution &resolve)
{
    std::size_t serverRoutes = 0;
    return excludedRoutes(serverAddress, bypassSubnets, resolve, serverRoutes);
}

kelvra::netext::TunnelNetworkSettings buildTunnelNetworkSettings(const std::optional<std::string> &serverAddress,
    const std::vector<std::string> &bypassSubnets, const std::vector<std::string> &appDnsSnapshot,
    const IPv4Resolution &resolve, const std::vector<std::string> &servers)
{
    kelvra::netext::TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = tunnelRemoteAddress;
    settings.mtu = tunnelMtu;
    debugLog("Configured packet tunnel MTU=" + std::to_string(tunnelMtu));

    kelvra::netext::Ipv4Settings ipv4;
    ipv4.addresses = {tunnelLocalAddress};
    ipv4.subnetMasks = {tunnelSubnetMask};
    ipv4.includedRoutes = {Ipv4Route {"0.0.0.0", "0.0.0.0", std::string(tunnelLocalAddress)}};
    std::size_t serverRoutes = 0;
    ipv4.excludedRoutes = excludedRoutes(serverAddress, bypassSubnets, resolve, serverRoutes);
    debugAndInfo(std::string("IPv4 settings local=") + tunnelLocalAddress + "/24 gateway=" + tunnelLocalAddress
        + " remoteLabel=" + tunnelRemoteAddress + " subnetMask=" + tunnelSubnetMask
        + " includedRoutes=default excludedRoutes=" + std::to_string(ipv4.excludedRoutes.size()));
    // The server's routes are counted but not handed to the service: the extension's own
    // connections (the engine's to the server) leave outside the tunnel by its user already, and
    // an exclusion for every user would let a resolver that answers the server's name with
    // another site's address take all traffic to that site out of the tunnel.
    ipv4.excludedRoutes.resize(ipv4.excludedRoutes.size() - serverRoutes);
    settings.ipv4 = ipv4;

    debugAndInfo("IPv6 tunnel routing disabled; using IPv4-only packet tunnel");

    settings.dns = kelvra::netext::DnsSettings {servers, {""}};
    // appDnsSnapshot appears only in this debug line and does not change the settings.
    debugLog("Packet tunnel DNS servers=" + joined(servers, ",") + " matchDomains=default appSnapshot="
        + (appDnsSnapshot.empty() ? std::string("none") : joined(appDnsSnapshot, ",")));
    infoLog("Packet tunnel DNS servers=" + joined(servers, ",") + " matchDomains=default");
    return settings;
}

} // namespace morvane_vless_linux
