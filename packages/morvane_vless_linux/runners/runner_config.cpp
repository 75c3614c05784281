/*
 * Rewrites a profile's Xray JSON configuration for the host's three uses, and sums the engine's
 * traffic counters. Text is read through parseBounded, which rejects malformed input and nesting
 * deeper than maximumDepth. readObject adds the object check and normalize; the proxy-only and
 * delay builders use it, but the sharing builder does not. Each builder then edits the parsed tree
 * in place and dumps it back to text, and ordered_json keeps members in their original order.
 * Errors come back in ConfigRewrite.error as fixed texts, never the parser's own message.
 * parseTrafficTotals is independent of the rest and works on the statistics text line by line.
 */
#include "runner_config.h"

#include "kelvra/xraycore/engine_config.h"

#include <charconv>
#include <vector>

namespace morvane_vless_linux {

namespace {

using Json = nlohmann::ordered_json;

// Deepest nesting parseBounded accepts. normalize recurses once per level, so for parsed text this
// also bounds its recursion.
constexpr int maximumDepth = 64;
constexpr const char *invalidProbeConfig = "Invalid XRay config JSON";
constexpr const char *invalidProxyOnlyConfig = "Invalid XRay config JSON";

// Moves the value under `from` to `to`, but an existing non-null `to` wins and the old value is
// dropped. Example: {"xHTTPSettings": {"a":1}, "xhttpSettings": {"b":2}} ends as {"xhttpSettings":
// {"b":2}}. A null `from` value is removed and never copied.
void moveAlias(Json &object, const char *from, const char *to)
{
    auto old = object.find(from);
    if (old == object.end()) {
        return;
    }
    // The value is taken out before the erase, which would otherwise destroy what `old` refers to.
    Json value = std::move(*old);
    object.erase(from);
    if (value.is_null()) {
        return;
    }
    auto current = object.find(to);
    if (current == object.end() || current->is_null()) {
        object[to] = std::move(value);
    }
}

// Applies the alias moves, the removal of "allowInsecure" and the lower-casing of "network" to
// this object, then recurses into every member and array element, so the rules hold at any depth.
// Only ASCII A-Z change, so "TCP" becomes "tcp"; a non-string "network" is left as it is.
Json normalize(Json value)
{
    if (value.is_object()) {
        moveAlias(value, "xHTTPSettings", "xhttpSettings");
        moveAlias(value, "httpUpgradeSettings", "httpupgradeSettings");
        moveAlias(value, "splitHTTPSettings", "splithttpSettings");
        value.erase("allowInsecure");
        if (auto network = value.find("network"); network != value.end() && network->is_string()) {
            std::string text = network->get<std::string>();
            for (char &c : text) {
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
            }
            *network = text;
        }
        // Members are normalized after this level's renames, so a moved alias value is normalized
        // under its new name.
        for (auto &[key, member] : value.items()) {
            (void)key;
            member = normalize(std::move(member));
        }
    } else if (value.is_array()) {
        for (auto &element : value) {
            element = normalize(std::move(element));
        }
    }
    return value;
}

// The text read as JSON within the nesting bound, or nothing.
std::optional<Json> parseBounded(std::string_view text)
{
    bool tooDeep = false;
    // With allow_exceptions false, a syntax error yields a discarded value instead of throwing.
    // The callback keeps every event and only records that the depth went past maximumDepth, so
    // the whole text is still read before it is rejected.
    Json parsed = Json::parse(
        text,
        [&tooDeep](int depth, Json::parse_event_t, Json &) {
            if (depth > maximumDepth) {
                tooDeep = true;
            }
            return true;
        },
        false);
    if (parsed.is_discarded() || tooDeep) {
        return std::nullopt;
    }
    return parsed;
}

// The configuration read as a JSON object, or the error's description. The reader's own message
// would quote the bytes around a fault, and those may be credentials: it is not passed on.
std::optional<Json> readObject(std::string_view text, const char *notObject, std::string &error)
{
    // Both failures of parseBounded, syntax and depth, get the same fixed message.
    auto parsed = parseBounded(text);
    if (!parsed) {
        error = "Invalid XRay config JSON: not readable as JSON";
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        error = notObject;
        return std::nullopt;
    }
    return normalize(std::move(*parsed));
}

// A copy of the array under `key`, or an empty array when the key is missing, is not an array, or
// holds any non-object element. A caller that writes the result back therefore replaces such an
// array wholesale.
Json arrayOfObjects(const Json &object, const char *key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return Json::array();
    }
    for (const auto &element : *found) {
        if (!element.is_object()) {
            return Json::array();
        }
    }
    return *found;
}

// Gives empty text for a missing or non-string member, so comparisons against "http" or a tag
// simply fail.
std::string textOf(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Any level other than "none", including a missing or non-string one, becomes engineLogLevel. This
// lowers "debug" and "warning" to the cap, while "none" stays as it is because it is already
// quieter than the cap.
void capLogLevel(Json &log)
{
    auto level = log.find("loglevel");
    if (level == log.end() || *level != "none") {
        log["loglevel"] = engineLogLevel;
    }
}

void listenLocallyOnly(Json &inbounds)
{
    for (auto &inbound : inbounds) {
        inbound["listen"] = localListenAddress;
    }
}

// No log files, no access log, and nothing above "error": at "warning" the engine names the
// destinations it failed to reach, at "info" and "debug" every destination.
void silenceLog(Json &configuration)
{
    // A missing or non-object "log" is replaced by a complete silent block. An existing object
    // keeps its other members, and only these four are set.
    auto log = configuration.find("log");
    if (log == configuration.end() || !log->is_object()) {
        configuration["log"]
            = Json {{"access", "none"}, {"error", ""}, {"dnsLog", false}, {"loglevel", engineLogLevel}};
        return;
    }
    (*log)["access"] = "none";
    (*log)["error"] = "";
    (*log)["dnsLog"] = false;
    capLogLevel(*log);
}

} // namespace

nlohmann::ordered_json normalizeXrayRuntimeConfig(nlohmann::ordered_json value)
{
    return normalize(std::move(value));
}

// Reads without normalize, so aliases and "allowInsecure" stay as written; only the API, the
// inbounds and the log level change.
std::string buildSharingConfig(std::string_view text)
{
    auto configuration = parseBounded(text);
    if (!configuration || !configuration->is_object()) {
        return std::string(text); // the engine refuses it itself
    }
    kelvra::xraycore::removeEngineApi(*configuration);
    // Sharing carries its traffic over the reverse tunnel it opens itself: a local proxy or port
    // forward would only serve whoever reaches it.
    configuration->erase("inbounds");
    // A missing or non-object log becomes just the capped level. An existing object keeps its
    // access and error settings, and only its level is capped.
    auto log = configuration->find("log");
    if (log == configuration->end() || !log->is_object()) {
        (*configuration)["log"] = Json {{"loglevel", engineLogLevel}};
    } else {
        capLogLevel(*log);
    }
    return configuration->dump();
}

// The log and counters are set first. The inbounds are then scanned and completed, and the stats
// API is wired only when no "api" object exists. listenLocallyOnly runs last over the array that
// is written back, so the profile's own inbounds and the added ones all end on loopback.
ConfigRewrite buildProxyOnlyConfig(std::string_view text)
{
    ConfigRewrite result;
    std::string error;
    auto read = readObject(text, invalidProxyOnlyConfig, error);
    if (!read) {
        result.error = error;
        return result;
    }
    Json configuration = std::move(*read);
    silenceLog(configuration);
    // An existing "stats" member is kept as it is, whatever its type.
    if (!configuration.contains("stats")) {
        configuration["stats"] = Json::object();
    }
    Json policy = configuration.contains("policy") && configuration["policy"].is_object() ? configuration["policy"]
                                                                                          : Json::object();
    Json system = policy.contains("system") && policy["system"].is_object() ? policy["system"] : Json::object();
    // Existing policy and system members are kept; only the two outbound counter flags are forced
    // on, so the engine counts the outbound traffic that parseTrafficTotals later sums.
    system["statsOutboundUplink"] = true;
    system["statsOutboundDownlink"] = true;
    policy["system"] = std::move(system);
    configuration["policy"] = std::move(policy);

    // An "inbounds" that is not an array, or that holds any non-object element, starts empty here
    // and is replaced by only what this function adds.
    Json inbounds = arrayOfObjects(configuration, "inbounds");
    bool hasHttp = false;
    bool hasSocks = false;
    // Only the first socks inbound's port is looked at; later socks inbounds set hasSocks but
    // never change the port.
    std::optional<int> firstSocksPort;
    for (const auto &inbound : inbounds) {
        const std::string protocol = textOf(inbound, "protocol");
        hasHttp = hasHttp || protocol == "http";
        if (protocol == "socks") {
            if (!hasSocks) {
                auto port = inbound.find("port");
                if (port != inbound.end() && port->is_number_integer()) {
                    const auto value = port->get<std::int64_t>();
                    // 65535 is excluded so that port + 1 below stays a valid port. With socks on
                    // 10808, the added HTTP proxy takes 10809; with 65535 or a non-integer port,
                    // it falls back to defaultHttpProxyPort.
                    if (value >= 0 && value < 65535) {
                        firstSocksPort = static_cast<int>(value);
                    }
                }
            }
            hasSocks = true;
        }
    }
    if (!hasHttp) {
        inbounds.push_back(Json {{"tag", "http_proxy"}, {"listen", localListenAddress},
            {"port", firstSocksPort ? *firstSocksPort + 1 : defaultHttpProxyPort}, {"protocol", "http"},
            {"settings", {{"allowTransparent", false}}},
            {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}}});
    }
    bool hasInProxyTag = false;
    for (const auto &inbound : inbounds) {
        hasInProxyTag = hasInProxyTag || textOf(inbound, "tag") == "in_proxy";
    }
    // A socks inbound is added only when none exists and no inbound is tagged "in_proxy"; such a
    // tagged inbound stands in for it whatever its protocol.
    if (!hasSocks && !hasInProxyTag) {
        inbounds.push_back(Json {{"tag", "socks"}, {"listen", localListenAddress}, {"port", defaultSocksProxyPort},
            {"protocol", "socks"}, {"settings", {{"auth", "noauth"}, {"udp", true}}}});
    }

    // An existing "api" object is taken as already wired, and the routing, the api inbound and the
    // api outbound are then left untouched.
    const bool wiredForStats = configuration.contains("api") && configuration["api"].is_object();
    if (!wiredForStats) {
        configuration["api"] = Json {{"tag", "api"}, {"services", {"StatsService"}}};
        Json routing = configuration.contains("routing") && configuration["routing"].is_object()
            ? configuration["routing"]
            : Json {{"domainStrategy", "AsIs"}};
        Json rules = arrayOfObjects(routing, "rules");
        // The api rule goes first, so traffic from the api inbound reaches the api outbound before
        // any profile rule can route it elsewhere.
        rules.insert(rules.begin(), Json {{"type", "field"}, {"inboundTag", {"api"}}, {"outboundTag", "api"}});
        routing["rules"] = std::move(rules);
        configuration["routing"] = std::move(routing);
        // With the rule above, this loopback dokodemo-door inbound carries requests to the
        // StatsService on defaultStatsApiPort.
        inbounds.push_back(Json {{"tag", "api"}, {"listen", localListenAddress}, {"port", defaultStatsApiPort},
            {"protocol", "dokodemo-door"}, {"settings", {{"address", localListenAddress}}}});
        Json outbounds = arrayOfObjects(configuration, "outbounds");
        bool hasApiOutbound = false;
        for (const auto &outbound : outbounds) {
            hasApiOutbound = hasApiOutbound || textOf(outbound, "tag") == "api";
        }
        // Outbounds are written back only when the api outbound was missing; otherwise the
        // original array stays in place unchanged.
        if (!hasApiOutbound) {
            outbounds.push_back(Json {{"tag", "api"}, {"protocol", "freedom"}, {"settings", Json::object()}});
            configuration["outbounds"] = std::move(outbounds);
        }
    }
    listenLocallyOnly(inbounds);
    configuration["inbounds"] = std::move(inbounds);
    result.config = configuration.dump();
    return result;
}

ConfigRewrite buildDelayConfig(std::string_view text, int proxyPort)
{
    ConfigRewrite result;
    std::string error;
    auto read = readObject(text, invalidProbeConfig, error);
    if (!read) {
        result.error = error;
        return result;
    }
    Json configuration = std::move(*read);
    // The probe reads no counters: an API would only serve whoever reaches its port.
    kelvra::xraycore::removeEngineApi(configuration);
    // The probe's own HTTP proxy is the one inbound that runs: the profile's other local proxies and
    // port forwards would serve whoever reaches them while the probe lasts.
    Json probeInbound {{"tag", "socks"}};
    // The profile's first http or socks inbound becomes the probe's template, so its tag and
    // members such as sniffing survive. With none found, the probe starts as a bare inbound tagged
    // "socks".
    for (const auto &inbound : arrayOfObjects(configuration, "inbounds")) {
        const std::string protocol = kelvra::xraycore::protocolOf(inbound).value_or("");
        if (protocol == "http" || protocol == "socks") {
            probeInbound = inbound;
            break;
        }
    }
    probeInbound["protocol"] = "http";
    probeInbound["port"] = proxyPort;
    probeInbound["listen"] = localListenAddress;
    // Emptying settings drops any accounts or options the template carried, so the probe proxy
    // takes no authentication.
    probeInbound["settings"] = Json::object();
    silenceLog(configuration);
    // Replacing the array drops every other inbound of the profile.
    configuration["inbounds"] = Json::array({std::move(probeInbound)});
    result.config = configuration.dump();
    return result;
}

// Lines are split on '\n', and a line counts only if the text after its last ">>>" is a whole
// integer once spaces, tabs and one leading '+' are trimmed. Example: "proxy>>>uplink>>> +1200"
// adds 1200 to upload, while a line with "12kb" or naming neither direction adds nothing.
// Non-empty text with no counted line gives (0, 0), not nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> parseTrafficTotals(std::string_view stats)
{
    if (stats.empty()) {
        return std::nullopt;
    }
    std::int64_t upload = 0;
    std::int64_t download = 0;
    while (!stats.empty()) {
        const auto end = stats.find('\n');
        const std::string_view line = stats.substr(0, end);
        stats = end == std::string_view::npos ? std::string_view() : stats.substr(end + 1);
        const auto separator = line.rfind(">>>");
        if (separator == std::string_view::npos) {
            continue;
        }
        std::string_view field = line.substr(separator + 3);
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) {
            field.remove_prefix(1);
        }
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) {
            field.remove_suffix(1);
        }
        if (!field.empty() && field.front() == '+') {
            field.remove_prefix(1);
        }
        std::int64_t value = 0;
        // from_chars must consume the whole field; a value out of the int64 range returns an
        // error, and the line is skipped.
        const auto [rest, failure] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (field.empty() || failure != std::errc() || rest != field.data() + field.size()) {
            continue;
        }
        // The name is matched anywhere in the line, with uplink tested first, so a line containing
        // both counts as upload.
        if (line.find("uplink") != std::string_view::npos) {
            upload += value;
        } else if (line.find("downlink") != std::string_view::npos) {
            download += value;
        }
    }
    return std::pair {upload, download};
}

} // namespace morvane_vless_linux
