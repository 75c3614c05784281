/*
 * Converts tunnel network settings to JSON and back. toJson always writes tunnelRemoteAddress and
 * adds the mtu, ipv4 and dns parts only when those optionals are set. networkSettingsFromJson
 * reads each part through the anonymous helpers and returns nullopt as soon as any field has the
 * wrong type or breaks a size limit, so it never returns half-read settings. When an optional key
 * is absent, the matching field stays unset or its list stays empty.
 */
#include "kelvra/netext/network_settings.h"

#include <limits>

namespace kelvra::netext {

namespace {

using Json = nlohmann::json;

// Maximum number of elements in any array read by readTextList or readRoutes. A longer array fails
// the whole parse; it is not truncated.
constexpr std::size_t maxListSize = 4096;
// Maximum size() of every string read through readText or readTextList.
constexpr std::size_t maxTextSize = 256;

// The gateway key is written only when a gateway is set, which is why readRoutes treats a missing
// gateway as none.
Json routeToJson(const Ipv4Route &route)
{
    Json json = {{"destination", route.destination}, {"subnetMask", route.subnetMask}};
    if (route.gateway) {
        json["gateway"] = *route.gateway;
    }
    return json;
}

// Fails when the key is missing, is not a string, or is longer than maxTextSize. The value is
// copied into out before the size check, so on failure out may still hold the over-long text;
// callers throw it away.
bool readText(const Json &json, const char *key, std::string &out)
{
    if (!json.contains(key) || !json[key].is_string()) {
        return false;
    }
    out = json[key].get<std::string>();
    return out.size() <= maxTextSize;
}

// A missing key counts as success and leaves out unchanged, so optional lists stay empty. Items
// are appended without clearing out first, so a failure leaves partial results: for ["a", 5], "a"
// is pushed and then false is returned.
bool readTextList(const Json &json, const char *key, std::vector<std::string> &out)
{
    if (!json.contains(key)) {
        return true;
    }
    const Json &list = json[key];
    if (!list.is_array() || list.size() > maxListSize) {
        return false;
    }
    for (const Json &item : list) {
        if (!item.is_string() || item.get_ref<const std::string &>().size() > maxTextSize) {
            return false;
        }
        out.push_back(item.get<std::string>());
    }
    return true;
}

// Same contract as readTextList. Each element must be an object with string destination and
// subnetMask fields; a gateway may be absent, but if present it must be a valid string.
bool readRoutes(const Json &json, const char *key, std::vector<Ipv4Route> &out)
{
    if (!json.contains(key)) {
        return true;
    }
    const Json &list = json[key];
    if (!list.is_array() || list.size() > maxListSize) {
        return false;
    }
    for (const Json &item : list) {
        if (!item.is_object()) {
            return false;
        }
        Ipv4Route route;
        if (!readText(item, "destination", route.destination) || !readText(item, "subnetMask", route.subnetMask)) {
            return false;
        }
        // The presence check comes first so that a missing gateway is allowed while a malformed
        // one, such as a number, rejects the route.
        if (item.contains("gateway")) {
            std::string gateway;
            if (!readText(item, "gateway", gateway)) {
                return false;
            }
            route.gateway = gateway;
        }
        out.push_back(std::move(route));
    }
    return true;
}

} // namespace

// The ipv4 route lists are always written as arrays, even when empty, so the reader sees the same
// list keys each time.
nlohmann::json toJson(const TunnelNetworkSettings &settings)
{
    Json json = {{"tunnelRemoteAddress", settings.tunnelRemoteAddress}};
    if (settings.mtu) {
        json["mtu"] = *settings.mtu;
    }
    if (settings.ipv4) {
        Json included = Json::array();
        Json excluded = Json::array();
        for (const auto &route : settings.ipv4->includedRoutes) {
            included.push_back(routeToJson(route));
        }
        for (const auto &route : settings.ipv4->excludedRoutes) {
            excluded.push_back(routeToJson(route));
        }
        json["ipv4"] = {{"addresses", settings.ipv4->addresses}, {"subnetMasks", settings.ipv4->subnetMasks},
            {"includedRoutes", included}, {"excludedRoutes", excluded}};
    }
    if (settings.dns) {
        json["dns"] = {{"servers", settings.dns->servers}, {"matchDomains", settings.dns->matchDomains}};
    }
    return json;
}

// Returns nullopt for a non-object, for a missing or invalid tunnelRemoteAddress, or for any
// malformed optional part.
std::optional<TunnelNetworkSettings> networkSettingsFromJson(const nlohmann::json &json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    TunnelNetworkSettings settings;
    if (!readText(json, "tunnelRemoteAddress", settings.tunnelRemoteAddress)) {
        return std::nullopt;
    }
    if (json.contains("mtu")) {
        // Anything that does not fit an int is refused here rather than cut down to one.
        const Json &mtu = json["mtu"];
        // Floats such as 1500.0 fail is_number_integer. An unsigned value such as 3000000000 fails
        // the upper bound, and signed values are checked against both bounds.
        if (!mtu.is_number_integer()
            || (mtu.is_number_unsigned() && mtu.get<std::uint64_t>() > std::uint64_t {std::numeric_limits<int>::max()})
            || (!mtu.is_number_unsigned()
                && (mtu.get<std::int64_t>() < std::numeric_limits<int>::min()
                    || mtu.get<std::int64_t>() > std::numeric_limits<int>::max()))) {
            return std::nullopt;
        }
        // The value has passed the checks, so it fits in an int and reading it as int64 and
        // casting it is exact. Unsigned values reach this line only when they are at most INT_MAX.
        settings.mtu = static_cast<int>(mtu.get<std::int64_t>());
    }
    if (json.contains("ipv4")) {
        const Json &ipv4 = json["ipv4"];
        if (!ipv4.is_object()) {
            return std::nullopt;
        }
        // Parsed into a local and moved in only after all four lists succeed, so settings.ipv4 is
        // never left holding a partial section.
        Ipv4Settings parsed;
        if (!readTextList(ipv4, "addresses", parsed.addresses) || !readTextList(ipv4, "subnetMasks", parsed.subnetMasks)
            || !readRoutes(ipv4, "includedRoutes", parsed.includedRoutes)
            || !readRoutes(ipv4, "excludedRoutes", parsed.excludedRoutes)) {
            return std::nullopt;
        }
        settings.ipv4 = std::move(parsed);
    }
    if (json.contains("dns")) {
        const Json &dns = json["dns"];
        if (!dns.is_object()) {
            return std::nullopt;
        }
        // Built the same way as ipv4: settings.dns is assigned only after both lists have been
        // read.
        DnsSettings parsed;
        if (!readTextList(dns, "servers", parsed.servers) || !readTextList(dns, "matchDomains", parsed.matchDomains)) {
            return std::nullopt;
        }
        settings.dns = std::move(parsed);
    }
    return settings;
}

} // namespace kelvra::netext
