/*
 * Reads configuration text with nlohmann's ordered JSON and refuses any text that a case-folding
 * Go decoder could read differently. Parsing runs with a ParseWatch callback, which throws Refused
 * on nesting past the bound or on two keys in one object that fold alike. After parsing,
 * misspelledKey walks the finished tree and refuses a key that folds to a known field but is not
 * an accepted spelling. Both checks use goFoldedKey. The second also uses FieldTable, built once
 * from the field lists. A refusal always leaves a null value, so a caller gets either an object or
 * a reason.
 */
#include "engine_json.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

// Every JSON field name compiled into Debian's v2ray 4.34, as the engine spells it, and the Xray
// fields this adapter reads. A key that folds to one of these must be spelled exactly so.
constexpr std::array fieldNames = {"abstract", "acceptProxyProtocol", "access", "account", "accounts", "address",
    "allocate", "allowInsecure", "allowTransparent", "alpn", "alterId", "annotation", "api", "app", "attribute",
    "attributes", "attrs", "auth", "authority", "balancerTag", "balancers", "begin", "bridges", "buffer", "bufferSize",
    "certificate", "certificateFile", "certificates", "cidr", "clientHostName", "clientIp", "clientLanguage", "clients",
    "code", "comment", "concurrency", "congestion", "connIdle", "connection", "ctype", "data", "decryption", "default",
    "dependency", "deprecated", "dest", "destOverride", "details", "detour", "disableInsecureEncryption",
    "disableSystemRoot", "dns", "domain", "domainOverride", "domainStrategy", "domains", "downlinkCapacity",
    "downlinkOnly", "dsSettings", "email", "enable", "enableSessionResumption", "enabled", "encryption", "end", "entry",
    "error", "expectIps", "expire", "extendee", "extension", "fallback", "fallbacks", "features", "field", "file",
    "flow", "followRedirect", "geoip", "handshake", "header", "headers", "host", "hosts", "httpSettings", "id",
    "inbound", "inboundDetour", "inboundTag", "inbounds", "ip", "jstype", "kcpSettings", "key", "keyFile", "label",
    "lazy", "length", "level", "levels", "listen", "location", "log", "logger", "loglevel", "mark", "marker", "message",
    "metadata", "method", "mtu", "mux", "name", "nanos", "network", "networks", "number", "operation", "options", "ota",
    "outbound", "outboundDetour", "outboundTag", "outbounds", "package", "packed", "padding", "pass", "password",
    "path", "pattern", "peer", "percentage", "policy", "port", "portals", "prefix", "protocol", "proxySettings",
    "quicSettings", "random", "range", "readBufferSize", "reason", "redirect", "refresh", "request", "reset",
    "response", "reverse", "routing", "rule", "rules", "seconds", "secret", "security", "seed", "selector",
    "sendThrough", "server", "serverName", "servers", "service", "serviceConfig", "services", "settings", "size",
    "sniffing", "sockopt", "source", "sourcePort", "span", "start", "stat", "state", "stats", "statsInboundDownlink",
    "statsInboundUplink", "statsOutboundDownlink", "statsOutboundUplink", "statsUserDownlink", "statsUserUplink",
    "status", "strategy", "streamSettings", "syntax", "system", "tag", "tcpFastOpen", "tcpSettings", "tfo", "timeout",
    "timestamp", "tlsSettings", "to", "tproxy", "transport", "tti", "type", "udp", "uplinkCapacity", "uplinkOnly",
    "uri", "usage", "user", "userLevel", "username", "users", "value", "version", "via", "vnext", "weak",
    "writeBufferSize", "wsSettings", "xver",
    // Xray fields read here.
    "fingerprint", "pinnedPeerCertificatePublicKeySha256", "pinnedPeerCertificateChainSha256", "privateKey",
    "publicKey", "preSharedKey", "queryStrategy", "rawSettings", "realitySettings", "routeOnly", "shortId", "shortIds",
    "xtlsSettings"};

// Spellings of one field that are both in use: v2ray's own and Xray's.
constexpr std::array otherSpellings = {"expectIPs"};

// Objects whose keys are data (header names, host names, level numbers), not fields.
bool holdsDataKeys(std::string_view key)
{
    // Keys directly under these are data and are not checked. Their values are checked again as
    // fields unless the data key itself is one of these names.
    return key == "headers" || key == "hosts" || key == "levels";
}

// Two views of the field lists. byFoldedKey maps a folded key to the engine's spelling for
// engineFieldFor. spellings holds every exact spelling that is accepted. otherSpellings only add
// accepted spellings, because their folded form already maps to a listed field: expectIPs and
// expectIps both fold to expectips.
struct FieldTable {
    std::map<std::string, std::string_view> byFoldedKey;
    std::set<std::string_view> spellings;

    FieldTable()
    {
        for (std::string_view name : fieldNames) {
            // emplace keeps the first name for a folded key, so if two listed names folded alike,
            // the earlier one would be reported.
            byFoldedKey.emplace(goFoldedKey(name), name);
            spellings.insert(name);
        }
        for (std::string_view name : otherSpellings) {
            spellings.insert(name);
        }
    }
};

const FieldTable &fieldTable()
{
    // Built once, on first use. C++ runs the initialisation of a local static once even when
    // threads reach it together.
    static const FieldTable table;
    return table;
}

std::string inQuotes(std::string_view key)
{
    return "\"" + std::string(key) + "\"";
}

std::string joined(const std::vector<std::string> &path)
{
    if (path.empty()) {
        return "configuration";
    }
    std::string out;
    for (const auto &part : path) {
        // Parts are joined with dots, e.g. {"outbounds", "settings"} gives outbounds.settings. An
        // empty path names the whole configuration.
        out += (out.empty() ? "" : ".") + part;
    }
    return out;
}

// Thrown from the parse callback to abort parsing with the refusal text already written.
// readEngineJson catches it.
struct Refused {
    std::string text;
};

// Follows the parse: refuses nesting beyond the bound and keys that repeat in one object.
class ParseWatch {
public:
    // The parser's depth argument is ignored, because the count of open frames serves as the
    // depth. Returning true keeps every parsed value.
    bool operator()(int, nlohmann::detail::parse_event_t event, Json &parsed)
    {
        using Event = nlohmann::detail::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // A new container is refused once deepestConfigurationNesting of them are open. With
            // 64, the 65th nested object or array throws.
            if (frames_.size() >= static_cast<std::size_t>(deepestConfigurationNesting)) {
                throw Refused {"configuration / nesting deeper than " + std::to_string(deepestConfigurationNesting)
                    + " levels is not supported"};
            }
            frames_.push_back(Frame {event == Event::object_start, {}, {}});
            break;
        case Event::object_end:
        case Event::array_end:
            frames_.pop_back();
            break;
        case Event::key: {
            Frame &frame = frames_.back();
            const std::string key = parsed.get<std::string>();
            // Keys are compared folded. "Port" after "port" in one object is refused as "beside",
            // and an exact repeat as "given twice". The map keeps the first spelling so the
            // message can name it.
            auto [seen, fresh] = frame.keys.emplace(goFoldedKey(key), key);
            if (!fresh) {
                const std::string what = seen->second == key ? inQuotes(key) + " given twice"
                                                             : inQuotes(key) + " beside " + inQuotes(seen->second);
                throw Refused {joined(path()) + " / " + what + " is not supported"};
            }
            // Remembered so that path() can name this key while its value nests deeper.
            frame.key = key;
            break;
        }
        case Event::value:
            break;
        }
        return true;
    }

private:
    struct Frame {
        bool object;
        std::map<std::string, std::string> keys; // folded key -> as written
        std::string key; // the key being read
    };

    // The innermost frame is left out, since its key is the one being reported. Array frames add
    // nothing, so a path names no indices: a key inside outbounds[0].settings reads as
    // outbounds.settings.
    std::vector<std::string> path() const
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            if (frames_[i].object) {
                out.push_back(frames_[i].key);
            }
        }
        return out;
    }

    std::vector<Frame> frames_;
};

// Walks the parsed tree while path holds the keys above the current value. When dataKeys is set,
// the current object's keys are data and skip the check. Array items are always checked as fields.
std::optional<std::string> misspelledKey(const Json &value, std::vector<std::string> &path, bool dataKeys)
{
    if (value.is_array()) {
        for (const Json &item : value) {
            if (auto refusal = misspelledKey(item, path, false)) {
                return refusal;
            }
        }
        return std::nullopt;
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    for (const auto &item : value.items()) {
        const std::string &key = item.key();
        if (!dataKeys) {
            // A key is refused when its folded form names a field but its exact text is not an
            // accepted spelling. "Tag" folds to the field tag and is refused. "myKey" folds to no
            // field and passes.
            if (auto field = engineFieldFor(key); field && fieldTable().spellings.count(key) == 0) {
                return joined(path) + " / " + inQuotes(key) + " for " + inQuotes(*field) + " is not supported";
            }
        }
        // path is pushed before and popped after each recursion, also before an early return with
        // a refusal, so it always matches the current depth.
        path.push_back(key);
        auto refusal = misspelledKey(item.value(), path, holdsDataKeys(key));
        path.pop_back();
        if (refusal) {
            return refusal;
        }
    }
    return std::nullopt;
}

} // namespace

// Works on UTF-8 byte by byte. ASCII letters are lowered, and each of two multibyte sequences
// becomes one ASCII letter with its remaining bytes skipped. Every other byte is copied, so
// non-ASCII letters keep their case.
std::string goFoldedKey(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
        } else if (key.substr(i, 2) == "\xc5\xbf") { // U+017F LATIN SMALL LETTER LONG S
            out.push_back('s');
            i += 1;
        } else if (key.substr(i, 3) == "\xe2\x84\xaa") { // U+212A KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else {
            // A byte of any other sequence, including a lone or cut-off one near the end, is
            // copied unchanged.
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

std::optional<std::string_view> engineFieldFor(std::string_view key)
{
    const auto &table = fieldTable().byFoldedKey;
    // The key is folded before the lookup, so any casing of a known field returns the listed
    // spelling.
    if (auto found = table.find(goFoldedKey(key)); found != table.end()) {
        return found->second;
    }
    return std::nullopt;
}

EngineJson readEngineJson(std::string_view text)
{
    EngineJson read;
    try {
        // Passing false makes a syntax error yield a discarded value instead of an exception, so
        // only Refused from ParseWatch is thrown here.
        read.value = Json::parse(text, ParseWatch(), false);
    } catch (const Refused &refused) {
        read.value = Json();
        read.refusal = refused.text;
        return read;
    }
    // Unparsable text and any top level that is not an object, such as an array or a number, get
    // the same refusal.
    if (read.value.is_discarded() || !read.value.is_object()) {
        read.value = Json();
        read.refusal = "configuration / not a JSON object";
        return read;
    }
    std::vector<std::string> path;
    // The spelling check runs only on a parsed object. Its first refusal is kept and the value is
    // cleared.
    read.refusal = misspelledKey(read.value, path, false);
    if (read.refusal) {
        read.value = Json();
    }
    return read;
}

} // namespace kelvra::xraycore
