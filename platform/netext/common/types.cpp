/*
 * Converts the tunnel service's error, provider protocol and tunnel configuration records to and
 * from JSON, and checks identifier text. Each toJson writes every field, with null standing for an
 * absent protocol or connection date; each fromJson fills a default-built record and returns
 * nullopt at the first field that is missing or of the wrong type, so a partly read record is
 * never returned. The two helpers set the field rules: text keys are required strings of at most
 * maxTextSize bytes, while boolean keys may be absent and then keep the record's default.
 */
#include "kelvra/netext/types.h"

namespace kelvra::netext {

using Json = nlohmann::json;

namespace {

// Upper bound, in bytes, for any string field read by readText; longer text makes the whole record
// fail.
constexpr std::size_t maxTextSize = 4096;

bool readText(const Json &json, const char *key, std::string &out)
{
    auto it = json.find(key);
    // The size is checked through a reference before the copy below, so oversized text is never
    // copied out.
    if (it == json.end() || !it->is_string() || it->get_ref<const std::string &>().size() > maxTextSize) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool readBool(const Json &json, const char *key, bool &out)
{
    auto it = json.find(key);
    if (it == json.end()) {
        // An absent key is accepted and leaves out untouched, so the caller's default stands; only
        // a present non-boolean value fails.
        return true;
    }
    if (!it->is_boolean()) {
        return false;
    }
    out = it->get<bool>();
    return true;
}

} // namespace

bool isSafeIdentifier(std::string_view text)
{
    // Accepts 1 to 255 ASCII letters, digits, '.', '_' and '-', not starting with a dot:
    // "ext.tunnel-1" passes, while ".ext" and "ext/tunnel" fail.
    if (text.empty() || text.size() > 255 || text.front() == '.') {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Json toJson(const Error &error)
{
    return Json {{"domain", error.domain}, {"code", error.code}, {"message", error.message}};
}

std::optional<Error> errorFromJson(const Json &json)
{
    Error error;
    // domain and message are required; unlike the protocol booleans they have no default.
    if (!json.is_object() || !readText(json, "domain", error.domain) || !readText(json, "message", error.message)) {
        return std::nullopt;
    }
    auto code = json.find("code");
    // code must be present and integral; a floating value such as 3.0 is rejected even though it
    // is whole.
    if (code == json.end() || !code->is_number_integer()) {
        return std::nullopt;
    }
    error.code = code->get<std::int64_t>();
    return error;
}

Json toJson(const TunnelProviderProtocol &protocol)
{
    return Json {{"providerBundleIdentifier", protocol.providerBundleIdentifier},
        {"serverAddress", protocol.serverAddress}, {"providerConfiguration", toJson(protocol.providerConfiguration)},
        {"includeAllNetworks", protocol.includeAllNetworks}, {"excludeLocalNetworks", protocol.excludeLocalNetworks},
        {"enforceRoutes", protocol.enforceRoutes}};
}

std::optional<TunnelProviderProtocol> protocolFromJson(const Json &json)
{
    TunnelProviderProtocol protocol;
    if (!json.is_object() || !readText(json, "providerBundleIdentifier", protocol.providerBundleIdentifier)
        || !readText(json, "serverAddress", protocol.serverAddress)
        || !readBool(json, "includeAllNetworks", protocol.includeAllNetworks)
        || !readBool(json, "excludeLocalNetworks", protocol.excludeLocalNetworks)
        || !readBool(json, "enforceRoutes", protocol.enforceRoutes)) {
        return std::nullopt;
    }
    // providerConfiguration is optional, but when present it must parse fully, otherwise the whole
    // protocol is rejected rather than kept with an empty map.
    auto configuration = json.find("providerConfiguration");
    if (configuration != json.end()) {
        auto map = propertyMapFromJson(*configuration);
        if (!map) {
            return std::nullopt;
        }
        protocol.providerConfiguration = std::move(*map);
    }
    return protocol;
}

Json toJson(const TunnelConfiguration &configuration)
{
    Json json {{"identifier", configuration.identifier}, {"localizedDescription", configuration.localizedDescription},
        {"enabled", configuration.enabled}, {"status", static_cast<int>(configuration.status)}};
    // Absent optionals are written as explicit null, which configurationFromJson reads the same as
    // a missing key.
    json["protocol"] = configuration.protocol ? toJson(*configuration.protocol) : Json();
    json["connectedDate"] = configuration.connectedDateMillis ? Json(*configuration.connectedDateMillis) : Json();
    return json;
}

std::optional<TunnelConfiguration> configurationFromJson(const Json &json)
{
    TunnelConfiguration configuration;
    if (!json.is_object() || !readText(json, "identifier", configuration.identifier)
        || !readText(json, "localizedDescription", configuration.localizedDescription)
        || !readBool(json, "enabled", configuration.enabled)) {
        return std::nullopt;
    }
    auto protocol = json.find("protocol");
    // A null or missing protocol leaves it empty; a present but invalid one rejects the whole
    // configuration.
    if (protocol != json.end() && !protocol->is_null()) {
        configuration.protocol = protocolFromJson(*protocol);
        if (!configuration.protocol) {
            return std::nullopt;
        }
    }
    auto status = json.find("status");
    if (status != json.end()) {
        // Only status values 0 through 5 are accepted before the cast; a missing status keeps the
        // record's default.
        if (!status->is_number_integer() || status->get<int>() < 0 || status->get<int>() > 5) {
            return std::nullopt;
        }
        configuration.status = static_cast<VpnStatus>(status->get<int>());
    }
    auto date = json.find("connectedDate");
    if (date != json.end() && !date->is_null()) {
        if (!date->is_number_integer()) {
            return std::nullopt;
        }
        configuration.connectedDateMillis = date->get<std::int64_t>();
    }
    return configuration;
}

} // namespace kelvra::netext
