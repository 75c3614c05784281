/*
 * Validates requested tunnel settings as text before they are applied. A private parser turns a
 * dotted quad into a 32-bit value, and the address and mask checks build on it.
 * checkNetworkSettings checks the remote address, the MTU, the IPv4 addresses and routes, then
 * DNS, and returns the message of the first failure.
 */
#include "settings_check.h"

#include <arpa/inet.h>
#include <cstdint>

namespace kelvra::netext {

namespace {

std::optional<std::uint32_t> parseIpv4(const std::string &text)
{
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        unsigned part = 0;
        // At most three digits per part: "1234" stops after 123 and then fails because the next
        // character is not a dot.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            part = part * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t length = i - start;
        // Refuses an empty part, a value over 255 and a leading zero such as "01"; a lone "0"
        // passes.
        if (length == 0 || part > 255 || (length > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

bool isStrictIpv4(const std::string &text)
{
    return parseIpv4(text).has_value();
}

bool isStrictSubnetMask(const std::string &text)
{
    auto mask = parseIpv4(text);
    if (!mask) {
        return false;
    }
    const std::uint32_t inverted = ~*mask;
    return (inverted & (inverted + 1)) == 0;
}

std::optional<std::string> checkNetworkSettings(const TunnelNetworkSettings &settings)
{
    // Only the remote address's length is checked, not its form.
    if (settings.tunnelRemoteAddress.size() > 253) {
        return "invalid tunnel remote address";
    }
    if (settings.mtu && (*settings.mtu < 576 || *settings.mtu > 65535)) {
        return "MTU " + std::to_string(*settings.mtu) + " is out of range (576-65535)";
    }
    if (settings.ipv4) {
        const Ipv4Settings &ipv4 = *settings.ipv4;
        // Addresses and masks pair by index, so their counts must match, and at least one address
        // is required.
        if (ipv4.addresses.empty() || ipv4.addresses.size() != ipv4.subnetMasks.size()) {
            return "the IPv4 settings need one subnet mask per address";
        }
        for (std::size_t i = 0; i < ipv4.addresses.size(); ++i) {
            if (!isStrictIpv4(ipv4.addresses[i]))
                return "invalid IPv4 address: " + ipv4.addresses[i];
            if (!isStrictSubnetMask(ipv4.subnetMasks[i]))
                return "invalid subnet mask: " + ipv4.subnetMasks[i];
        }
        for (const auto *routes : {&ipv4.includedRoutes, &ipv4.excludedRoutes}) {
            for (const Ipv4Route &route : *routes) {
                if (!isStrictIpv4(route.destination))
                    return "invalid route destination: " + route.destination;
                if (!isStrictSubnetMask(route.subnetMask))
                    return "invalid route mask: " + route.subnetMask;
                if (route.gateway && !isStrictIpv4(*route.gateway))
                    return "invalid route gateway: " + *route.gateway;
            }
        }
    }
    if (settings.dns) {
        for (const std::string &server : settings.dns->servers) {
            if (!isStrictIpv4(server))
                return "invalid DNS server (IPv4 only): " + server;
        }
        for (const std::string &domain : settings.dns->matchDomains) {
            for (const char c : domain) {
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                    || c == '-' || c == '_';
                if (!ok)
                    return "invalid DNS match domain: " + domain;
            }
        }
    }
    return std::nullopt;
}

} // namespace kelvra::netext
