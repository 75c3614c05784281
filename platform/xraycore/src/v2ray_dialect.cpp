/*
 * Checks a configuration against what v2ray 4.34 can run, and rewrites what has an equivalent
 * there. adaptForV2ray parses the text and lowers protocol names, then lets an Adapter walk
 * inbounds, outbounds, routing, dns and api, editing the JSON in place. Each distinct rewrite is
 * noted as a change line, and only the first refusal is kept. A refusal wins over every change;
 * with no change the original text comes back as accepted, otherwise the dumped JSON comes back as
 * translated.
 */
#include "kelvra/xraycore/v2ray_dialect.h"

#include "engine_json.h"
#include "loopback_listeners.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

// Begins every change and refusal line, which read "v2ray 4.34 / object / reason".
constexpr std::string_view engineName = "v2ray 4.34";

// The fixed content of "geoip:private": reserved, private and local ranges.
constexpr std::array<std::string_view, 21> privateRanges {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32", "::/128",
    "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};

// Top-level forms older than "inbounds" and "outbounds" that the engine still reads.
constexpr std::array<std::string_view, 5> legacyTopLevel {
    "inbound", "outbound", "inboundDetour", "outboundDetour", "port"};

// Transports that v2ray 4.34 does not have.
constexpr std::array<std::string_view, 5> missingNetworks {"grpc", "gun", "httpupgrade", "xhttp", "splithttp"};

std::string lowered(std::string_view text)
{
    std::string out(text);
    // Each byte passes through unsigned char, since std::tolower on a negative char value is
    // undefined.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// The forms the engine reads as they are meant: 8-4-4-4-12 hexadecimal digits, or the 32 digits alone.
bool isUuidText(std::string_view text)
{
    // 36 characters means the dashed form with dashes at 8, 13, 18 and 23; 32 means hex digits
    // only; any other length fails. The case of the hex digits is not checked.
    const bool dashed = text.size() == 36;
    if (!dashed && text.size() != 32) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = dashed && (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool present(const Json &object, const char *key)
{
    // A key set to null counts as absent, so "realitySettings": null passes every check that uses
    // this.
    return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

// Walks a parsed configuration once, editing it in place: it records change lines for what it
// rewrote and the reason for the first thing v2ray cannot run. adapt is the entry point; each
// private helper handles one part and reports through note and refuse.
class Adapter {
public:
    // Each line appears once, in the order it was first noted, however many entries caused it.
    std::vector<std::string> changes;
    std::optional<std::string> refusal;

    void refuse(std::string_view object, std::string_view reason)
    {
        // Only the first reason is kept: several helpers keep walking after refusing, and their
        // later calls must not replace it.
        if (!refusal) {
            refusal = std::string(engineName) + " / " + std::string(object) + " / " + std::string(reason);
        }
    }

    void note(std::string_view object, std::string_view what)
    {
        std::string line = std::string(engineName) + " / " + std::string(object) + " / " + std::string(what);
        if (std::find(changes.begin(), changes.end(), line) == changes.end()) {
            changes.push_back(std::move(line));
        }
    }

    void adapt(Json &config)
    {
        // Legacy forms are refused before any rewriting, so nothing else in such a configuration
        // is looked at.
        for (std::string_view legacy : legacyTopLevel) {
            if (config.contains(legacy)) {
                refuse(legacy, "the legacy form is not supported");
                return;
            }
        }
        if (config.contains("routing") && config["routing"].is_object() && config["routing"].contains("settings")) {
            refuse("routing.settings", "the legacy form is not supported");
            return;
        }
        // Each object entry on either side gets its stream checked and rewritten, then the VLESS
        // and user-id checks for its side; sniffing applies to inbounds only. A refusal does not
        // stop this loop.
        for (const char *side : {"inbounds", "outbounds"}) {
            if (!config.contains(side) || !config[side].is_array()) {
                continue;
            }
            const bool outbound = std::string_view(side) == "outbounds";
            for (Json &entry : config[side]) {
                if (!entry.is_object()) {
                    continue;
                }
                if (entry.contains("streamSettings") && entry["streamSettings"].is_object()) {
                    adaptStream(entry["streamSettings"]);
                }
                // adaptForV2ray lowers protocol names before adapt runs, so this exact compare
                // also catches "VLESS".
                const Json protocol = entry.value("protocol", Json());
                if (protocol == "vless" && entry.contains("settings") && entry["settings"].is_object()) {
                    checkVless(entry["settings"], outbound);
                }
                if ((protocol == "vless" || protocol == "vmess") && entry.contains("settings")
                    && entry["settings"].is_object()) {
                    checkUserIds(entry["settings"], protocol == "vless" ? "VLESS" : "VMess", outbound);
                }
                if (!outbound && entry.contains("sniffing") && entry["sniffing"].is_object()) {
                    adaptSniffing(entry["sniffing"]);
                }
            }
        }
        if (config.contains("routing") && config["routing"].is_object()) {
            adaptRouting(config["routing"]);
        }
        if (config.contains("dns") && config["dns"].is_object()) {
            adaptDns(config["dns"]);
        }
        if (config.contains("api") && config["api"].is_object()) {
            adaptApi(config);
        }
        // Runs last, on the rewritten configuration, so a "TLS" already lowered by adaptStream
        // passes here; it is skipped once anything has been refused.
        if (!refusal) {
            checkTransportSecurity(config);
        }
    }

private:
    // After translation: every transport either is TLS, or asked for no encryption at all.
    void checkTransportSecurity(const Json &config)
    {
        // A missing or null streamSettings is skipped; a non-object, a security that is not text,
        // or reality or xtls settings without tls each refuse and end the walk. This also covers
        // values adaptStream leaves alone, such as a numeric security.
        for (const char *side : {"inbounds", "outbounds"}) {
            if (!config.contains(side) || !config[side].is_array()) {
                continue;
            }
            for (const Json &entry : config[side]) {
                if (!entry.is_object() || !entry.contains("streamSettings") || entry["streamSettings"].is_null()) {
                    continue;
                }
                const Json &stream = entry["streamSettings"];
                if (!stream.is_object()) {
                    refuse("streamSettings", "a value that is not an object is not supported");
                    return;
                }
                const Json security = stream.value("security", Json());
                if (!security.is_null() && !security.is_string()) {
                    refuse("streamSettings.security", "a value that is not text is not supported");
                    return;
                }
                const std::string name = security.is_string() ? security.get<std::string>() : std::string();
                // A missing or empty security means no encryption, the same as "none".
                if (name != "tls" && name != "none" && !name.empty()) {
                    refuse("streamSettings.security", name + " is not supported");
                    return;
                }
                if (name != "tls" && (present(stream, "realitySettings") || present(stream, "xtlsSettings"))) {
                    refuse("streamSettings.security", "an encryption other than tls is not supported");
                    return;
                }
            }
        }
    }

    // The engine takes a user id only as a UUID, and echoes any other in its error.
    void checkUserIds(const Json &settings, const std::string &protocol, bool outbound)
    {
        // Users without an id are passed over; an id that is not text, or text such as "alice",
        // refuses under the side's list name, e.g. "VMess clients.id".
        auto checkUser = [&](const Json &user, const char *where) {
            if (!user.is_object() || !user.contains("id")) {
                return;
            }
            const Json &id = user["id"];
            if (!id.is_string() || !isUuidText(id.get<std::string>())) {
                refuse(protocol + " " + where + ".id", "a user id that is not a UUID is not supported");
            }
        };
        // Inbound users sit in settings.clients and outbound users in settings.vnext[].users;
        // other shapes are ignored.
        if (!outbound) {
            if (settings.contains("clients") && settings["clients"].is_array()) {
                for (const Json &client : settings["clients"]) {
                    checkUser(client, "clients");
                }
            }
            return;
        }
        if (!settings.contains("vnext") || !settings["vnext"].is_array()) {
            return;
        }
        for (const Json &server : settings["vnext"]) {
            if (server.is_object() && server.contains("users") && server["users"].is_array()) {
                for (const Json &user : server["users"]) {
                    checkUser(user, "users");
                }
            }
        }
    }

    void adaptStream(Json &stream)
    {
        if (stream.contains("network") && stream["network"].is_string()) {
            const std::string written = stream["network"].get<std::string>();
            std::string network = lowered(written);
            // The compare happens after lowering, so "gRPC" refuses as "grpc".
            if (std::find(missingNetworks.begin(), missingNetworks.end(), network) != missingNetworks.end()) {
                refuse("streamSettings.network", network + " is not supported");
                return;
            }
            // "raw" becomes "tcp", and rawSettings moves to tcpSettings; when a non-null
            // tcpSettings already exists, that one is kept and rawSettings is dropped.
            if (network == "raw") {
                network = "tcp";
                if (stream.contains("rawSettings")) {
                    if (!present(stream, "tcpSettings")) {
                        stream["tcpSettings"] = stream["rawSettings"];
                    }
                    stream.erase("rawSettings");
                }
                note("streamSettings.network", "raw written as tcp");
            } else if (network != written) {
                note("streamSettings.network", "written in lower case");
            }
            stream["network"] = network;
        }
        if (stream.contains("security") && stream["security"].is_string()) {
            const std::string written = stream["security"].get<std::string>();
            const std::string security = lowered(written);
            // Only empty, "none" and "tls" pass, in any case. The refusal quotes the text as
            // written, and "TLS" is rewritten as "tls" with a note.
            if (security != "" && security != "none" && security != "tls") {
                refuse("streamSettings.security", written + " is not supported");
                return;
            }
            if (security != written) {
                stream["security"] = security;
                note("streamSettings.security", "written in lower case");
            }
        }
        if (present(stream, "realitySettings")) {
            refuse("streamSettings.realitySettings", "REALITY is not supported");
            return;
        }
        if (present(stream, "xtlsSettings")) {
            refuse("streamSettings.xtlsSettings", "XTLS is not supported");
            return;
        }
        if (stream.contains("sockopt") && stream["sockopt"].is_object()) {
            const Json &sockopt = stream["sockopt"];
            // Only a numeric tcpFastOpen refuses; a boolean or any other type passes.
            if (sockopt.contains("tcpFastOpen") && sockopt["tcpFastOpen"].is_number()) {
                refuse("streamSettings.sockopt.tcpFastOpen", "a number is not supported, only true or false");
                return;
            }
        }
        if (stream.contains("tlsSettings") && stream["tlsSettings"].is_object()) {
            const Json &tls = stream["tlsSettings"];
            // Without the pin the engine ignores, allowInsecure would take any certificate.
            if (tls.value("allowInsecure", false) == true && present(tls, "pinnedPeerCertificatePublicKeySha256")) {
                refuse("streamSettings.tlsSettings.pinnedPeerCertificatePublicKeySha256",
                    "pinning a public key is not supported");
                return;
            }
        }
        if (stream.contains("wsSettings") && stream["wsSettings"].is_object()) {
            adaptWebSocket(stream["wsSettings"]);
        }
    }

    void adaptWebSocket(Json &ws)
    {
        // A host key is always removed, whatever its value, and the note is recorded even when
        // nothing moves. Only a non-empty string becomes headers.Host, and not when a header named
        // host in any case already exists; in that case the existing header wins.
        if (!ws.contains("host")) {
            return;
        }
        // Copied, since erasing the key destroys the stored value.
        Json host = ws["host"];
        ws.erase("host");
        if (host.is_string() && !host.get<std::string>().empty()) {
            // Headers that exist but are not an object are replaced by an empty object.
            if (!ws.contains("headers") || !ws["headers"].is_object()) {
                ws["headers"] = Json::object();
            }
            Json &headers = ws["headers"];
            bool hasHost = false;
            for (const auto &item : headers.items()) {
                hasHost = hasHost || lowered(item.key()) == "host";
            }
            if (!hasHost) {
                headers["Host"] = host;
            }
        }
        note("streamSettings.wsSettings.host", "moved to wsSettings.headers.Host");
    }

    void checkVless(const Json &settings, bool outbound)
    {
        // reverse on the settings refuses. On outbounds, an address or id given directly without a
        // vnext list is the flat form, which refuses too.
        if (present(settings, "reverse")) {
            refuse("VLESS settings.reverse", "the VLESS reverse proxy is not supported");
            return;
        }
        const char *listKey = outbound ? "vnext" : "clients";
        if (outbound && !present(settings, "vnext") && (present(settings, "address") || present(settings, "id"))) {
            refuse("VLESS settings", "the form without \"vnext\" is not supported");
            return;
        }
        if (!settings.contains(listKey) || !settings[listKey].is_array()) {
            return;
        }
        auto checkUser = [&](const Json &user) {
            if (!user.is_object()) {
                return;
            }
            // Any non-empty flow refuses; an empty one counts as none. Both checks may refuse for
            // one user, and only the first reason stays.
            if (user.contains("flow") && user["flow"].is_string() && !user["flow"].get<std::string>().empty()) {
                refuse("VLESS flow", user["flow"].get<std::string>() + " is not supported");
            }
            if (present(user, "reverse")) {
                refuse("VLESS users.reverse", "the VLESS reverse proxy is not supported");
            }
        };
        // Inbound list entries are the users themselves; outbound entries are servers whose users
        // are checked.
        for (const Json &entry : settings[listKey]) {
            if (!outbound) {
                checkUser(entry);
            } else if (entry.is_object() && entry.contains("users") && entry["users"].is_array()) {
                for (const Json &user : entry["users"]) {
                    checkUser(user);
                }
            }
        }
    }

    void adaptSniffing(Json &sniffing)
    {
        // "quic" is removed in any case. Other items, non-strings included, keep their order, and
        // the list is replaced and noted only when something was removed.
        if (sniffing.contains("destOverride") && sniffing["destOverride"].is_array()) {
            Json &list = sniffing["destOverride"];
            const auto before = list.size();
            Json kept = Json::array();
            for (const Json &item : list) {
                if (!(item.is_string() && lowered(item.get<std::string>()) == "quic")) {
                    kept.push_back(item);
                }
            }
            if (kept.size() != before) {
                list = std::move(kept);
                note("sniffing.destOverride", "quic dropped");
            }
        }
        // routeOnly is dropped whatever its value.
        if (sniffing.contains("routeOnly")) {
            sniffing.erase("routeOnly");
            note("sniffing.routeOnly", "dropped");
        }
    }

    // Lists of addresses: "geoip:private" becomes its ranges, other data-file entries are refused.
    void adaptAddressList(Json &list, std::string_view object)
    {
        if (!list.is_array()) {
            return;
        }
        Json out = Json::array();
        bool changed = false;
        for (const Json &item : list) {
            if (!item.is_string()) {
                out.push_back(item);
                continue;
            }
            const std::string value = item.get<std::string>();
            if (value == "geoip:private") {
                for (std::string_view range : privateRanges) {
                    out.push_back(std::string(range));
                }
                changed = true;
            } else if (startsWith(value, "geoip:") || startsWith(value, "ext:")) {
                refuse(object, value + " needs a geoip data file, which is not installed");
                return;
            } else {
                out.push_back(item);
            }
        }
        // A list with nothing to expand is left as it is and adds no note.
        if (changed) {
            list = std::move(out);
            note(object, "geoip:private written as its address ranges");
        }
    }

    void checkDomainList(const Json &list, std::string_view object)
    {
        // Only checks: the first "geosite:" or "ext:" entry refuses, and the list is never
        // rewritten.
        if (!list.is_array()) {
            return;
        }
        for (const Json &item : list) {
            if (item.is_string()) {
                const std::string value = item.get<std::string>();
                if (startsWith(value, "geosite:") || startsWith(value, "ext:")) {
                    refuse(object, value + " needs a geosite data file, which is not installed");
                    return;
                }
            }
        }
    }

    void adaptRouting(Json &routing)
    {
        if (!routing.contains("rules") || !routing["rules"].is_array()) {
            return;
        }
        for (Json &rule : routing["rules"]) {
            if (!rule.is_object()) {
                continue;
            }
            // A rule with no type gets "field"; a rule that has any type, whatever it says, is
            // left alone.
            if (!rule.contains("type")) {
                rule["type"] = "field";
                note("routing.rules", "\"type\": \"field\" added");
            }
            // ip and source are address lists that may expand geoip:private; domain and domains
            // are only checked.
            for (const char *key : {"ip", "source"}) {
                if (rule.contains(key)) {
                    adaptAddressList(rule[key], std::string("routing.rules.") + key);
                }
            }
            for (const char *key : {"domain", "domains"}) {
                if (rule.contains(key)) {
                    checkDomainList(rule[key], std::string("routing.rules.") + key);
                }
            }
        }
    }

    void adaptDns(Json &dns)
    {
        // queryStrategy is dropped both here and on each server object.
        if (dns.contains("queryStrategy")) {
            dns.erase("queryStrategy");
            note("dns.queryStrategy", "dropped");
        }
        if (dns.contains("hosts") && dns["hosts"].is_object()) {
            for (const auto &item : dns["hosts"].items()) {
                // The loop goes on after a refusal, but only the first offending hosts key is
                // reported.
                if (startsWith(item.key(), "geosite:") || startsWith(item.key(), "ext:")) {
                    refuse("dns.hosts", item.key() + " needs a geosite data file, which is not installed");
                }
            }
        }
        if (!dns.contains("servers") || !dns["servers"].is_array()) {
            return;
        }
        // Servers given as plain strings are not objects and are skipped.
        for (Json &server : dns["servers"]) {
            if (!server.is_object()) {
                continue;
            }
            if (server.contains("queryStrategy")) {
                server.erase("queryStrategy");
                note("dns.servers.queryStrategy", "dropped");
            }
            if (server.contains("domains")) {
                checkDomainList(server["domains"], "dns.servers.domains");
            }
            // Both spellings are handled, each as an address list.
            for (const char *key : {"expectIPs", "expectIps"}) {
                if (server.contains(key)) {
                    adaptAddressList(server[key], std::string("dns.servers.") + key);
                }
            }
        }
    }

    // v2ray opens no listener for "api.listen": serve the API through a dokodemo-door inbound.
    void adaptApi(Json &config)
    {
        Json &api = config["api"];
        // Nothing happens without api.listen. Once it is present it is always removed, and a
        // listen that is not text is dropped with no note or refusal.
        if (!api.contains("listen")) {
            return;
        }
        Json listen = api["listen"];
        api.erase("listen");
        if (!listen.is_string()) {
            return;
        }
        const std::string address = listen.get<std::string>();
        // The port is what follows the last colon, so "[::1]:10085" gives port 10085 and host
        // "[::1]", whose brackets come off below. No colon, no digits, or a number out of int
        // range all give 0 and refuse. std::stoi reads only leading digits, so "80x" reads as 80.
        const auto colon = address.rfind(':');
        int port = 0;
        try {
            port = colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1));
        } catch (const std::exception &) {
            port = 0;
        }
        if (port <= 0 || port > 65535) {
            refuse("api.listen", address + " is not an address with a port");
            return;
        }
        std::string host = address.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        // ":10085", with nothing before the colon, listens on 127.0.0.1.
        if (host.empty()) {
            host = "127.0.0.1";
        }
        // The tag defaults to "api" when it is missing or not text, and is written back into
        // api.tag.
        if (!api.contains("tag") || !api["tag"].is_string()) {
            api["tag"] = "api";
        }
        const std::string tag = api["tag"].get<std::string>();
        if (!config.contains("inbounds") || !config["inbounds"].is_array()) {
            config["inbounds"] = Json::array();
        }
        // An inbound already carrying the tag is taken as serving the API. Nothing is added,
        // though listen is still removed and the note still recorded.
        const bool served = std::any_of(config["inbounds"].begin(), config["inbounds"].end(),
            [&](const Json &in) { return in.is_object() && in.value("tag", Json()) == tag; });
        if (!served) {
            // A dokodemo-door inbound on host:port, with settings.address set to the host and
            // tagged like the API.
            config["inbounds"].push_back(Json {{"tag", tag}, {"listen", host}, {"port", port},
                {"protocol", "dokodemo-door"}, {"settings", Json {{"address", host}}}});
            if (!config.contains("routing") || !config["routing"].is_object()) {
                config["routing"] = Json::object();
            }
            Json &routing = config["routing"];
            if (!routing.contains("rules") || !routing["rules"].is_array()) {
                routing["rules"] = Json::array();
            }
            // The rule sending that inbound to the API tag goes ahead of every existing rule. It
            // has the shape statsApiInboundTags looks for: outboundTag equal to the tag, with the
            // tag in inboundTag.
            routing["rules"].insert(routing["rules"].begin(),
                Json {{"type", "field"}, {"inboundTag", Json::array({tag})}, {"outboundTag", tag}});
        }
        note("api.listen", "served through a dokodemo-door inbound");
    }
};

} // namespace

DialectOutcome adaptForV2ray(std::string_view configuration)
{
    DialectOutcome outcome;
    EngineJson read = readEngineJson(configuration);
    // A parse failure is refused with the engine name in front.
    if (read.refusal) {
        outcome.refusal = std::string(engineName) + " / " + *read.refusal;
        return outcome;
    }
    Json config = std::move(read.value);
    Adapter adapter;
    // The engine reads protocol names in any case: "VLESS" gets the checks of "vless".
    if (lowerCaseProtocolNames(config)) {
        adapter.note("protocol", "written in lower case");
    }
    adapter.adapt(config);
    // A refusal discards every change: the outcome carries only the reason and no configuration.
    if (adapter.refusal) {
        outcome.refusal = *adapter.refusal;
        return outcome;
    }
    // With nothing changed, the original text is returned byte for byte, keeping its formatting.
    // The lowering note alone counts as a change.
    if (adapter.changes.empty()) {
        outcome.verdict = DialectOutcome::Verdict::accepted;
        outcome.configuration = std::string(configuration);
        return outcome;
    }
    outcome.verdict = DialectOutcome::Verdict::translated;
    // Otherwise the edited JSON is dumped compactly, in ordered_json's insertion order, so added
    // keys such as "type" come after the existing ones.
    outcome.configuration = config.dump();
    outcome.changes = std::move(adapter.changes);
    return outcome;
}

} // namespace kelvra::xraycore
