/*
 * Reads, without running it, what the adapter needs from a parsed Xray configuration: the first
 * inbound it can connect to locally, the proxy inbound for delay requests, and the statistics
 * API's address. summarizeConfiguration walks the inbounds once, turning each into an endpoint
 * through inboundEndpoint, which drops bad ports and listen values that are not IP literals. It
 * then looks for the API either in api.listen or in a dokodemo-door inbound that
 * statsApiInboundTags ties to it. Missing or malformed parts give empty optionals, not errors.
 */
#include "config_inspection.h"

#include "kelvra/xraycore/stats_api_routing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <set>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

// Parses a leading decimal number; text after it is allowed only when it starts with '-', so the
// range "10000-10010" gives 10000, while "80x", "" or an overflowing number give nothing. Callers
// check the 1 to 65535 range themselves.
std::optional<int> portNumber(std::string_view text)
{
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || (end != text.data() + text.size() && *end != '-')) {
        return std::nullopt;
    }
    return port;
}

// A listen address as an address to connect to: the wildcard becomes loopback; names and socket
// paths give none.
std::optional<std::string> connectableHost(std::string host)
{
    // A bracketed IPv6 host such as "[::1]" is unwrapped to "::1" before parsing.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // An absent listen or the IPv4 wildcard listens on every interface, so IPv4 loopback reaches
    // it; the IPv6 wildcard maps to ::1 the same way.
    if (host.empty() || host == "0.0.0.0") {
        return "127.0.0.1";
    }
    if (host == "::") {
        return "::1";
    }
    unsigned char buffer[16];
    // Only literals inet_pton accepts pass through unchanged; host names and unix socket paths
    // give nothing.
    if (::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1) {
        return host;
    }
    return std::nullopt;
}

// The port may be a JSON integer or a string, a range included; a missing or null listen counts as
// the wildcard.
std::optional<LocalEndpoint> inboundEndpoint(const Json &inbound)
{
    if (!inbound.is_object() || !inbound.contains("port")) {
        return std::nullopt;
    }
    const Json &portValue = inbound["port"];
    std::optional<int> port;
    if (portValue.is_number_integer()) {
        port = portValue.get<int>();
    } else if (portValue.is_string()) {
        port = portNumber(portValue.get<std::string>());
    }
    // Ports outside 1 to 65535 give no endpoint, for example 0 or 70000.
    if (!port || *port <= 0 || *port > 65535) {
        return std::nullopt;
    }
    std::string listen;
    if (inbound.contains("listen") && !inbound["listen"].is_null()) {
        if (!inbound["listen"].is_string()) {
            return std::nullopt;
        }
        listen = inbound["listen"].get<std::string>();
    }
    auto host = connectableHost(listen);
    if (!host) {
        return std::nullopt;
    }
    return LocalEndpoint {*host, *port};
}

std::optional<LocalEndpoint> statsApiEndpoint(const Json &config, const Json &inbounds)
{
    if (!config.contains("api") || !config["api"].is_object()) {
        return std::nullopt;
    }
    const Json &api = config["api"];
    if (api.contains("listen") && api["listen"].is_string()) {
        const std::string listen = api["listen"].get<std::string>();
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        auto host = connectableHost(listen.substr(0, colon));
        auto port = portNumber(listen.substr(colon + 1));
        // A listen with no port, a host name or an out-of-range port gives no API endpoint; the
        // inbound search below is not tried then.
        if (!host || !port || *port <= 0 || *port > 65535) {
            return std::nullopt;
        }
        return LocalEndpoint {*host, *port};
    }
    // Otherwise the API is reached through the first dokodemo-door inbound whose tag is in this
    // set and whose endpoint is connectable; inbounds later in the list are ignored once one
    // qualifies.
    const std::set<std::string> tags = statsApiInboundTags(config);
    for (const Json &inbound : inbounds) {
        if (inbound.is_object() && inbound.value("protocol", Json()) == "dokodemo-door" && inbound.contains("tag")
            && inbound["tag"].is_string() && tags.count(inbound["tag"].get<std::string>()) != 0) {
            if (auto endpoint = inboundEndpoint(inbound)) {
                return endpoint;
            }
        }
    }
    return std::nullopt;
}

// Only the first entry of settings.accounts is read, and a missing user or pass becomes empty; an
// inbound with no accounts gives empty credentials.
ProxyEndpoint proxyOf(const Json &inbound, ProxyEndpoint::Kind kind, const LocalEndpoint &endpoint)
{
    ProxyEndpoint proxy {kind, endpoint, {}, {}};
    const Json settings = inbound.value("settings", Json::object());
    if (settings.is_object() && settings.contains("accounts") && settings["accounts"].is_array()
        && !settings["accounts"].empty() && settings["accounts"][0].is_object()) {
        const Json &account = settings["accounts"][0];
        proxy.user = account.value("user", std::string());
        proxy.password = account.value("pass", std::string());
    }
    return proxy;
}

} // namespace

ConfigurationSummary summarizeConfiguration(const Json &configuration)
{
    ConfigurationSummary summary;
    if (!configuration.is_object()) {
        return summary;
    }
    Json inbounds = Json::array();
    // An absent or non-array "inbounds" is treated as an empty list.
    if (configuration.contains("inbounds") && configuration["inbounds"].is_array()) {
        inbounds = configuration["inbounds"];
    }
    std::optional<ProxyEndpoint> firstHttp;
    for (const Json &inbound : inbounds) {
        auto endpoint = inboundEndpoint(inbound);
        if (!endpoint) {
            continue;
        }
        // The first connectable inbound of any protocol becomes the readiness target, whether or
        // not it is socks or http.
        if (!summary.firstLocalInbound) {
            summary.firstLocalInbound = endpoint;
        }
        const Json protocol = inbound.value("protocol", Json());
        // A socks inbound anywhere in the list wins over an earlier http one; the first http
        // inbound is kept aside and used only when no socks inbound qualifies.
        if (protocol == "socks" && !summary.delayProxy) {
            summary.delayProxy = proxyOf(inbound, ProxyEndpoint::Kind::socks, *endpoint);
        } else if (protocol == "http" && !firstHttp) {
            firstHttp = proxyOf(inbound, ProxyEndpoint::Kind::http, *endpoint);
        }
    }
    if (!summary.delayProxy) {
        summary.delayProxy = firstHttp;
    }
    summary.statsApi = statsApiEndpoint(configuration, inbounds);
    return summary;
}

} // namespace kelvra::xraycore
