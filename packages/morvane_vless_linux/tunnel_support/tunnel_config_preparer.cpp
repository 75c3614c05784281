/*
 * Reads an Xray-style JSON configuration, refusing any over 1 MiB or nested deeper than 64 levels,
 * and either extracts the local inbound port and the server address and port (parseConfig) or
 * rewrites the configuration for the packet tunnel (prepare). prepare edits one Json in a fixed
 * order: log, DNS, routing strategy, engine API removal, local inbounds, the proxy outbound with
 * its optional IPv4 dial, the force-proxy rule, then the blackhole outbound and the UDP/443 rule.
 * Each step copies a section out with objectOrEmpty or objectList, edits the copy and writes it
 * back, so a missing or wrongly typed section is treated as empty. Every change it makes is
 * recorded as a message in the result.
 */
#include "tunnel_config_preparer.h"

#include "kelvra/xraycore/engine_config.h"
#include "tunnel_network_settings.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace morvane_vless_linux::TunnelXrayConfigPreparer {

namespace {

using kelvra::xraycore::protocolOf;

// Bounds on what the extension reads: a configuration is small.
constexpr std::size_t maxConfigBytes = 1 << 20;
// Nesting limit checked by depthOf after parsing.
constexpr int maxDepth = 64;

const Json &sniffingObject()
{
    // Built once; each inbound receives its own copy on assignment.
    static const Json value = {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}};
    return value;
}

Json socksSettingsObject()
{
    return Json {{"auth", "noauth"}, {"udp", true}};
}

bool isInteger(const Json &value)
{
    return value.is_number_integer();
}

// Counts scalar leaves as a level too: {"a":[1]} gives 2. Once past maxDepth it stops descending
// and returns a value above the limit, so a deep document is refused without walking all of it.
int depthOf(const Json &value, int depth = 0)
{
    if (depth > maxDepth) {
        return depth;
    }
    int deepest = depth;
    if (value.is_structured()) {
        for (const auto &child : value) {
            deepest = std::max(deepest, depthOf(child, depth + 1));
            if (deepest > maxDepth) {
                break;
            }
        }
    }
    return deepest;
}

// A section read as a list of objects; nothing when it is anything else.
std::optional<std::vector<Json>> objectList(const Json &object, const char *key)
{
    auto it = object.find(key);
    // A single non-object item makes the whole result nullopt, not a shortened list.
    if (it == object.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<Json> items;
    for (const Json &item : *it) {
        if (!item.is_object()) {
            return std::nullopt;
        }
        items.push_back(item);
    }
    return items;
}

// Returns a copy: a missing or non-object section gives an empty object, and edits to it reach the
// configuration only when written back.
Json objectOrEmpty(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it != object.end() && it->is_object()) {
        return *it;
    }
    return Json::object();
}

std::optional<std::string> textOf(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return std::nullopt;
}

// Keeps preferred when no item has that tag, otherwise tries preferred-1, preferred-2 and so on;
// with "socks" and "socks-1" taken it returns "socks-2".
std::string uniqueTag(const std::vector<Json> &items, const std::string &preferred)
{
    std::set<std::string> tags;
    for (const Json &item : items) {
        if (auto tag = textOf(item, "tag")) {
            tags.insert(*tag);
        }
    }
    if (!tags.contains(preferred)) {
        return preferred;
    }
    for (int n = 1;; ++n) {
        std::string candidate = preferred + "-" + std::to_string(n);
        if (!tags.contains(candidate)) {
            return candidate;
        }
    }
}

// Only integer ports count as taken, so a port written as text is not seen; with 10807 and 10808
// in use, 10807 becomes 10809.
std::int64_t nextAvailablePort(std::int64_t preferred, const std::vector<Json> &inbounds)
{
    std::set<std::int64_t> ports;
    for (const Json &inbound : inbounds) {
        auto it = inbound.find("port");
        if (it != inbound.end() && isInteger(*it)) {
            ports.insert(it->get<std::int64_t>());
        }
    }
    while (ports.contains(preferred)) {
        ++preferred;
    }
    return preferred;
}

bool isProxyCandidate(const Json &outbound)
{
    // A "proxy" tag wins whatever the protocol; otherwise any protocol but freedom and blackhole
    // qualifies, including none at all.
    if (textOf(outbound, "tag") == std::optional<std::string>("proxy")) {
        return true;
    }
    auto protocol = protocolOf(outbound);
    return !protocol || (*protocol != "freedom" && *protocol != "blackhole");
}

// The first non-empty text (or integer) of vnext[0].key, servers[0].key, settings.key.
template <typename T> std::optional<T> serverField(const Json &outbound, const char *key)
{
    const Json settings = objectOrEmpty(outbound, "settings");
    auto pick = [&](const Json &holder) -> std::optional<T> {
        auto it = holder.find(key);
        if (it == holder.end()) {
            return std::nullopt;
        }
        // The branch is chosen at compile time: text keys must be non-empty strings, numeric keys
        // must be JSON integers.
        if constexpr (std::is_same_v<T, std::string>) {
            if (it->is_string() && !it->get<std::string>().empty()) {
                return it->get<std::string>();
            }
        } else {
            if (isInteger(*it)) {
                return it->get<std::int64_t>();
            }
        }
        return std::nullopt;
    };
    // Only the first element of each list is consulted; later servers are never read.
    for (const char *list : {"vnext", "servers"}) {
        auto it = settings.find(list);
        if (it != settings.end() && it->is_array() && !it->empty() && it->front().is_object()) {
            if (auto value = pick(it->front())) {
                return value;
            }
        }
    }
    return pick(settings);
}

// Each key is looked up on its own, so the address and the port can come from two different
// candidate outbounds when the first lacks one of them.
template <typename T> std::optional<T> walkCandidates(const Json &configJSON, const char *key)
{
    auto outbounds = objectList(configJSON, "outbounds");
    if (!outbounds) {
        return std::nullopt;
    }
    for (const Json &outbound : *outbounds) {
        if (isProxyCandidate(outbound)) {
            if (auto value = serverField<T>(outbound, key)) {
                return value;
            }
        }
    }
    return std::nullopt;
}

void normalizeStreamSettingsAliases(Json &streamSettings, std::vector<std::string> &messages)
{
    if (auto network = textOf(streamSettings, "network")) {
        std::string lower = *network;
        // A mixed-case network such as "WS" is rewritten to "ws" without a message.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != *network) {
            streamSettings["network"] = lower;
        }
    }
    struct Alias {
        const char *old;
        const char *current;
        const char *message;
    };
    static constexpr Alias aliases[] = {
        {"xHTTPSettings", "xhttpSettings", "Normalized xHTTPSettings to xhttpSettings for Xray XHTTP transport"},
        {"httpUpgradeSettings", "httpupgradeSettings",
            "Normalized httpUpgradeSettings to httpupgradeSettings for Xray HTTPUpgrade transport"},
        {"splitHTTPSettings", "splithttpSettings",
            "Normalized splitHTTPSettings to splithttpSettings for Xray SplitHTTP transport"},
    };
    // The old key is always removed; its value moves only when the current key is absent, so an
    // existing current key wins and the old value is dropped without a message.
    for (const Alias &alias : aliases) {
        auto it = streamSettings.find(alias.old);
        if (it == streamSettings.end()) {
            continue;
        }
        Json value = *it;
        streamSettings.erase(alias.old);
        if (!streamSettings.contains(alias.current)) {
            streamSettings[alias.current] = value;
            messages.push_back(alias.message);
        }
    }
    auto tls = streamSettings.find("tlsSettings");
    if (tls != streamSettings.end() && tls->is_object() && tls->contains("allowInsecure")) {
        tls->erase("allowInsecure");
        messages.push_back("Removed deprecated tlsSettings.allowInsecure for Xray 26.x");
    }
}

bool shouldResolve(const std::string &address)
{
    // Empty text and IPv4 or IPv6 literals are left as they are; only names need resolving.
    return !address.empty() && !isIPv4Literal(address) && !isIPv6Literal(address);
}

// Sets queryStrategy as well, so adding a host cannot leave another strategy in place.
void upsertXrayDNSHost(Json &config, const std::string &host, const std::string &address)
{
    Json dns = objectOrEmpty(config, "dns");
    Json hosts = objectOrEmpty(dns, "hosts");
    hosts[host] = address;
    dns["hosts"] = hosts;
    dns["queryStrategy"] = "UseIPv4";
    config["dns"] = dns;
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The object holding the server address that parseServerAddress reads from the outbound: the
// first of vnext[0], servers[0] and settings with a non-empty text "address".
Json *serverAddressHolder(Json &outbound)
{
    // Unlike serverField, a missing or non-object settings yields no holder at all.
    auto settings = outbound.find("settings");
    if (settings == outbound.end() || !settings->is_object()) {
        return nullptr;
    }
    auto holds = [](const Json &holder) {
        auto it = holder.find("address");
        return it != holder.end() && it->is_string() && !it->get<std::string>().empty();
    };
    for (const char *list : {"vnext", "servers"}) {
        auto it = settings->find(list);
        if (it != settings->end() && it->is_array() && !it->empty() && it->front().is_object() && holds(it->front())) {
            return &it->front();
        }
    }
    return holds(*settings) ? &*settings : nullptr;
}

bool hasHostHeader(const Json &headers)
{
    if (!headers.is_object()) {
        return false;
    }
    for (const auto &item : headers.items()) {
        if (lowerCase(item.key()) == "host") {
            return true;
        }
    }
    return false;
}

// The engine would look the server's name up for every connection it makes (its DNS hosts do not
// reach an outbound), over IPv6 too: the outbound dials the address resolved for it instead. What
// the name gave the connection is kept: the TLS server name (the engine takes the dialled name when
// none is set) and the WebSocket Host header (the dialled name and port when none is set). HTTP/2
// sends its own host list, whatever is dialled.
void dialResolvedAddress(
    Json &config, Json &outbound, Json &stream, const std::string &name, const std::string &address)
{
    // Without a holder nothing changes, not even the TLS or Host settings.
    Json *holder = serverAddressHolder(outbound);
    if (holder == nullptr) {
        return;
    }
    // The port only feeds the Host header written at the end.
    const auto port = serverField<std::int64_t>(outbound, "port");
    (*holder)["address"] = address;
    // TLS only: a missing or null tlsSettings is created with serverName, a null or empty
    // serverName is filled, and a non-object tlsSettings is left untouched.
    if (lowerCase(textOf(stream, "security").value_or("")) == "tls") {
        auto tls = stream.find("tlsSettings");
        if (tls == stream.end() || tls->is_null()) {
            stream["tlsSettings"] = Json {{"serverName", name}};
        } else if (tls->is_object()) {
            auto serverName = tls->find("serverName");
            if (serverName == tls->end() || serverName->is_null()
                || (serverName->is_string() && serverName->get<std::string>().empty())) {
                (*tls)["serverName"] = name;
            }
        }
    }
    // A missing network counts as tcp, which gets no Host header.
    const std::string network = lowerCase(textOf(stream, "network").value_or("tcp"));
    if (network != "ws" && network != "websocket") {
        return;
    }
    auto ws = stream.find("wsSettings");
    if (ws == stream.end() || ws->is_null()) {
        // The transport section's settings apply where the stream has none: they stay.
        const Json shared = objectOrEmpty(objectOrEmpty(config, "transport"), "wsSettings");
        stream["wsSettings"] = shared;
        ws = stream.find("wsSettings");
    }
    if (!ws->is_object()) {
        return;
    }
    // Xray's "host" becomes the Host header when the configuration is adapted for the engine.
    auto xrayHost = ws->find("host");
    const bool hostGiven = xrayHost != ws->end() && xrayHost->is_string() && !xrayHost->get<std::string>().empty();
    auto headers = ws->find("headers");
    // Nothing is added when a host is given, when headers is some non-object, or when a Host
    // header exists in any letter case.
    if (hostGiven || (headers != ws->end() && !headers->is_null() && !headers->is_object())
        || (headers != ws->end() && hasHostHeader(*headers))) {
        return;
    }
    if (headers == ws->end() || headers->is_null()) {
        (*ws)["headers"] = Json::object();
    }
    (*ws)["headers"]["Host"] = port ? name + ":" + std::to_string(*port) : name;
}

std::vector<Json> rulesOf(const Json &routing)
{
    return objectList(routing, "rules").value_or(std::vector<Json> {});
}

// Empty arrays and empty strings are not conditions; a key with any other value, numbers and
// objects included, is.
bool hasSpecificRoutingCondition(const Json &rule)
{
    static constexpr const char *keys[]
        = {"domain", "ip", "port", "network", "protocol", "source", "sourcePort", "user", "attrs"};
    for (const char *key : keys) {
        auto it = rule.find(key);
        if (it == rule.end()) {
            continue;
        }
        if ((it->is_array() || it->is_string()) && it->empty()) {
            continue;
        }
        if (it->is_string() && it->get<std::string>().empty()) {
            continue;
        }
        return true;
    }
    return false;
}

// Tags are taken by value and sorted, so the match ignores order: an existing field rule to the
// same outbound with the same tag set means nothing is added. A rule whose inboundTag holds a
// non-text item counts as having no tags.
bool ensureForceProxyRule(Json &config, std::vector<std::string> tags, const std::string &outboundTag)
{
    if (tags.empty()) {
        return false;
    }
    Json routing = objectOrEmpty(config, "routing");
    std::vector<Json> rules = rulesOf(routing);
    std::sort(tags.begin(), tags.end());
    for (const Json &rule : rules) {
        if (textOf(rule, "type") != std::optional<std::string>("field")
            || textOf(rule, "outboundTag") != std::optional<std::string>(outboundTag)) {
            continue;
        }
        std::vector<std::string> ruleTags;
        auto it = rule.find("inboundTag");
        if (it != rule.end() && it->is_array()) {
            bool allTexts = true;
            for (const Json &tag : *it) {
                if (!tag.is_string()) {
                    allTexts = false;
                    break;
                }
                ruleTags.push_back(tag.get<std::string>());
            }
            if (!allTexts) {
                ruleTags.clear();
            }
        }
        std::sort(ruleTags.begin(), ruleTags.end());
        if (ruleTags == tags) {
            return false;
        }
    }
    std::size_t index = rules.size();
    // The new rule goes before the first rule without a specific condition, since rules are tried
    // in order and a catch-all would match first; e.g. [domain rule, catch-all] puts it at index
    // 1, and with no catch-all it is appended.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!hasSpecificRoutingCondition(rules[i])) {
            index = i;
            break;
        }
    }
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(index),
        Json {{"type", "field"}, {"inboundTag", tags}, {"outboundTag", outboundTag}});
    routing["rules"] = rules;
    config["routing"] = routing;
    return true;
}

std::string ensureBlackholeOutbound(Json &config)
{
    std::vector<Json> outbounds = objectList(config, "outbounds").value_or(std::vector<Json> {});
    // The first tagged blackhole outbound. A rule pointing at an empty tag makes the core refuse
    // the whole configuration, so a blackhole tagged "" counts as untagged; and an untagged one is
    // passed over for a later tagged one, so the outbound this step adds is found again next time.
    for (const Json &outbound : outbounds) {
        if (protocolOf(outbound) == std::optional<std::string>("blackhole")) {
            if (auto tag = textOf(outbound, "tag"); tag && !tag->empty()) {
                return *tag;
            }
        }
    }
    // The added outbound carries a tag no other outbound uses, so the loop above finds it next
    // time.
    const std::string tag = uniqueTag(outbounds, "blackhole");
    outbounds.push_back(Json {{"tag", tag}, {"protocol", "blackhole"}, {"settings", Json::object()}});
    config["outbounds"] = outbounds;
    return tag;
}

bool ensureUdp443BlockRule(Json &config, const std::string &outboundTag)
{
    Json routing = objectOrEmpty(config, "routing");
    std::vector<Json> rules = rulesOf(routing);
    // A rule counts as present when it is a field rule for udp, port 443 as text or integer, to
    // this outbound.
    for (const Json &rule : rules) {
        auto port = rule.find("port");
        const bool port443 = port != rule.end()
            && ((port->is_string() && port->get<std::string>() == "443")
                || (port->is_number_integer() && port->get<std::int64_t>() == 443));
        if (textOf(rule, "type") == std::optional<std::string>("field")
            && textOf(rule, "network") == std::optional<std::string>("udp") && port443
            && textOf(rule, "outboundTag") == std::optional<std::string>(outboundTag)) {
            return false;
        }
    }
    // Inserted at the front so it takes effect before any other rule.
    rules.insert(
        rules.begin(), Json {{"type", "field"}, {"network", "udp"}, {"port", "443"}, {"outboundTag", outboundTag}});
    routing["rules"] = rules;
    config["routing"] = routing;
    return true;
}

// The size is checked before parsing; parse runs without exceptions (third argument false) and
// returns a discarded value on error.
std::optional<Json> parseObject(const std::string &jsonData)
{
    if (jsonData.size() > maxConfigBytes) {
        return std::nullopt;
    }
    Json config = Json::parse(jsonData, nullptr, false);
    if (config.is_discarded() || !config.is_object() || depthOf(config) > maxDepth) {
        return std::nullopt;
    }
    return config;
}

} // namespace

// socks is searched first across all inbounds, so a socks inbound listed after an http one still
// wins.
std::optional<std::int64_t> firstLocalInboundPort(const Json &configJSON)
{
    auto inbounds = objectList(configJSON, "inbounds");
    if (!inbounds) {
        return std::nullopt;
    }
    for (const char *protocol : {"socks", "http"}) {
        for (const Json &inbound : *inbounds) {
            auto port = inbound.find("port");
            if (protocolOf(inbound) == std::optional<std::string>(protocol) && port != inbound.end()
                && isInteger(*port)) {
                return port->get<std::int64_t>();
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> parseServerAddress(const Json &configJSON)
{
    return walkCandidates<std::string>(configJSON, "address");
}

std::optional<std::int64_t> parseServerPort(const Json &configJSON)
{
    return walkCandidates<std::int64_t>(configJSON, "port");
}

// A valid object without a local socks or http port is refused; the server address and port may
// each be missing.
std::optional<TunnelParsedConfig> parseConfig(const std::string &jsonData)
{
    auto config = parseObject(jsonData);
    if (!config) {
        return std::nullopt;
    }
    auto port = firstLocalInboundPort(*config);
    if (!port) {
        return std::nullopt;
    }
    return TunnelParsedConfig {*port, parseServerAddress(*config), parseServerPort(*config)};
}

// resolveIPv4 is called at most once, for the chosen proxy's address when it is a name.
std::optional<TunnelPreparedConfig> prepare(const std::string &jsonData, const ResolveIPv4 &resolveIPv4)
{
    auto parsed = parseObject(jsonData);
    if (!parsed) {
        return std::nullopt;
    }
    Json config = std::move(*parsed);
    std::vector<std::string> messages;

    // Log: no files. The engine's access log is off rather than empty: an empty path makes the
    // engine print every visited destination, which would then reach the journal. Nothing above
    // "error" either: at "warning" the engine names each destination it failed to reach, at
    // "info" and "debug" every one.
    Json log = objectOrEmpty(config, "log");
    log["access"] = "none";
    log["error"] = "";
    log["loglevel"] = "error";
    log["dnsLog"] = false;
    config["log"] = log;
    messages.push_back("Disabled XRay file log outputs for packet tunnel");

    // DNS: IPv4 only.
    Json dns = objectOrEmpty(config, "dns");
    // The previous value only decides which message is recorded.
    auto previous = textOf(dns, "queryStrategy");
    dns["queryStrategy"] = "UseIPv4";
    config["dns"] = dns;
    if (!previous) {
        messages.push_back("Added Xray DNS queryStrategy=UseIPv4 for packet tunnel");
    } else if (*previous != "UseIPv4") {
        messages.push_back("Changed Xray DNS queryStrategy from " + *previous + " to UseIPv4 for packet tunnel");
    }

    Json routing = objectOrEmpty(config, "routing");
    routing["domainStrategy"] = "AsIs";
    config["routing"] = routing;

    // The engine's API serves every local user who reaches its port, and can add and remove the
    // engine's inbounds: the tunnel runs none (its traffic counters come from the forwarder).
    if (const auto removed = kelvra::xraycore::removeEngineApi(config); !removed.empty()) {
        messages.push_back("Removed " + joined(removed, ", ") + " for packet tunnel");
    }

    // Local inbounds.
    std::vector<Json> inbounds = objectList(config, "inbounds").value_or(std::vector<Json> {});
    std::optional<std::string> socksTag;
    std::optional<std::string> httpTag;
    bool sawSocks = false;
    bool socksChanged = false;
    for (Json &inbound : inbounds) {
        const auto protocol = protocolOf(inbound);
        if (protocol != std::optional<std::string>("socks") && protocol != std::optional<std::string>("http")) {
            continue;
        }
        std::string tag;
        // An empty tag counts as untagged.
        if (auto existing = textOf(inbound, "tag"); existing && !existing->empty()) {
            tag = *existing;
        } else {
            // Tags given earlier in this loop are already stored in inbounds, so uniqueTag sees
            // them and two untagged socks inbounds become "socks" and "socks-1".
            tag = uniqueTag(inbounds, *protocol);
            inbound["tag"] = tag;
            messages.push_back("Tagged local " + *protocol + " inbound as " + tag + " for packet tunnel routing");
        }
        inbound["listen"] = "127.0.0.1";
        inbound["sniffing"] = sniffingObject();
        if (*protocol == "http" && !httpTag) {
            httpTag = tag;
        }
        if (*protocol == "socks") {
            if (!socksTag) {
                socksTag = tag;
            }
            sawSocks = true;
            // Settings are rebuilt from scratch and only an integer userLevel carries over:
            // {"auth":"password","userLevel":1} becomes
            // {"auth":"noauth","udp":true,"userLevel":1}, which marks socksChanged.
            const Json old = objectOrEmpty(inbound, "settings");
            Json settings = socksSettingsObject();
            auto level = old.find("userLevel");
            if (level != old.end() && isInteger(*level)) {
                settings["userLevel"] = *level;
            }
            if (Json(old) != settings) {
                socksChanged = true;
            }
            inbound["settings"] = settings;
        }
    }
    if (sawSocks) {
        if (socksChanged) {
            messages.push_back("Enabled UDP/noauth on local SOCKS inbound for packet tunnel");
        }
    } else {
        // Without any socks inbound one is placed first in the list, on the first integer port
        // from 10807 upward that no inbound uses.
        const std::string tag = uniqueTag(inbounds, "socks");
        const std::int64_t port = nextAvailablePort(10807, inbounds);
        inbounds.insert(inbounds.begin(),
            Json {{"tag", tag}, {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"},
                {"settings", socksSettingsObject()}, {"sniffing", sniffingObject()}});
        messages.push_back("Injected local SOCKS inbound for packet tunnel on port " + std::to_string(port));
        socksTag = tag;
    }
    config["inbounds"] = inbounds;
    // At most one tag goes to the force-proxy rule: the first socks inbound's, else the first http
    // one's.
    std::vector<std::string> localTags;
    if (socksTag) {
        localTags.push_back(*socksTag);
    } else if (httpTag) {
        localTags.push_back(*httpTag);
    }

    // Proxy outbound.
    bool proxyUsesXhttp = false;
    std::optional<std::string> proxyTag;
    if (auto outbounds = objectList(config, "outbounds")) {
        // Only the first proxy candidate is prepared; any other outbound is written back
        // unchanged.
        auto proxy = std::find_if(outbounds->begin(), outbounds->end(), isProxyCandidate);
        if (proxy != outbounds->end()) {
            if (auto existing = textOf(*proxy, "tag"); existing && !existing->empty()) {
                proxyTag = *existing;
            } else {
                proxyTag = uniqueTag(*outbounds, "proxy");
                (*proxy)["tag"] = *proxyTag;
                messages.push_back("Tagged proxy outbound as " + *proxyTag + " for packet tunnel routing");
            }
            // stream is a copy; every edit below reaches the outbound only through the write-back
            // after them.
            Json stream = objectOrEmpty(*proxy, "streamSettings");
            normalizeStreamSettingsAliases(stream, messages);
            if (auto network = textOf(stream, "network")) {
                // Compared after normalization has lowercased the network, so "XHTTP" counts as
                // xhttp.
                proxyUsesXhttp = *network == "xhttp";
            }
            // Wrapping this one outbound in an outbounds list makes parseServerAddress read only
            // it.
            const auto address = parseServerAddress(Json {{"outbounds", Json::array({*proxy})}});
            if (address && shouldResolve(*address)) {
                if (auto resolved = resolveIPv4(*address)) {
                    upsertXrayDNSHost(config, *address, *resolved);
                    messages.push_back("Resolved proxy server domain " + *address + " to IPv4 " + *resolved
                        + " for packet tunnel routing");
                    // This edits both the proxy's address and the stream copy; the stream is
                    // written back afterwards, so its TLS and Host changes survive.
                    dialResolvedAddress(config, *proxy, stream, *address, *resolved);
                    messages.push_back("Proxy outbound dials " + *resolved + " in place of " + *address
                        + ", the name kept for TLS and the WebSocket Host header");
                } else {
                    messages.push_back("Keeping proxy server domain unresolved in Xray config; route exclusion "
                                       "resolves it separately");
                }
            }
            auto sockopt = stream.find("sockopt");
            // Removing domainStrategy may leave sockopt empty, in which case the whole key goes.
            if (sockopt != stream.end() && sockopt->is_object() && sockopt->contains("domainStrategy")) {
                sockopt->erase("domainStrategy");
                if (sockopt->empty()) {
                    stream.erase("sockopt");
                }
            }
            (*proxy)["streamSettings"] = stream;
        }
        config["outbounds"] = *outbounds;
    }

    // Without a proxy outbound no force-proxy rule is added.
    if (proxyTag && ensureForceProxyRule(config, localTags, *proxyTag)) {
        messages.push_back(
            "Forced local tunnel inbound(s) " + joined(localTags, ",") + " to proxy outbound " + *proxyTag);
    }

    // Runs after the outbounds were written back, because ensureBlackholeOutbound reads and may
    // extend config["outbounds"].
    const std::string blackholeTag = ensureBlackholeOutbound(config);
    if (ensureUdp443BlockRule(config, blackholeTag)) {
        messages.push_back("Added UDP/443 block rule to force browser TCP fallback");
    }

    // The configuration is returned as serialized text along with the messages and whether the
    // proxy uses XHTTP.
    return TunnelPreparedConfig {config.dump(), std::move(messages), proxyUsesXhttp};
}

} // namespace morvane_vless_linux::TunnelXrayConfigPreparer
