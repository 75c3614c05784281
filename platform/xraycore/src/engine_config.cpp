/*
 * Normalises a parsed engine configuration in place. lowerCaseProtocolNames lowers the protocol of
 * each inbound and outbound. removeEngineApi strips the api section, each inbound whose tag
 * statsApiInboundTags reports, and the routing rules whose outboundTag equals the api's tag. It
 * returns one readable line per thing removed. Entries of unexpected shape are skipped, not
 * rejected.
 */
#include "kelvra/xraycore/engine_config.h"

#include "kelvra/xraycore/stats_api_routing.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kelvra::xraycore {

using Json = nlohmann::ordered_json;

std::string engineProtocolName(std::string_view written)
{
    std::string name(written);
    // Each char is cast to unsigned char first, since std::tolower is undefined for negative
    // values other than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// Returns nothing for a non-object entry or for a missing or non-string protocol, so callers leave
// such entries alone.
std::optional<std::string> protocolOf(const Json &entry)
{
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto found = entry.find("protocol");
    if (found == entry.end() || !found->is_string()) {
        return std::nullopt;
    }
    return engineProtocolName(found->get<std::string>());
}

bool lowerCaseProtocolNames(Json &config)
{
    bool changed = false;
    for (const char *side : {"inbounds", "outbounds"}) {
        if (!config.is_object() || !config.contains(side) || !config[side].is_array()) {
            continue;
        }
        for (Json &entry : config[side]) {
            const auto name = protocolOf(entry);
            // The entry is rewritten only when lowering changed the text, e.g. "VMess" becomes
            // "vmess" and sets changed. A configuration already in lower case reports false.
            if (name && *name != entry["protocol"].get<std::string>()) {
                entry["protocol"] = *name;
                changed = true;
            }
        }
    }
    return changed;
}

std::vector<std::string> removeEngineApi(Json &config)
{
    std::vector<std::string> removed;
    if (!config.is_object() || !config.contains("api")) {
        return removed;
    }
    // Both the inbound tags and the api's own tag are read here, before the section is erased
    // below.
    const std::set<std::string> tags = statsApiInboundTags(config);
    std::optional<std::string> apiTag;
    if (config["api"].is_object() && config["api"].contains("tag") && config["api"]["tag"].is_string()) {
        apiTag = config["api"]["tag"].get<std::string>();
    }
    config.erase("api");
    removed.push_back("the engine's API");
    if (config.contains("inbounds") && config["inbounds"].is_array()) {
        // Rebuilding the array keeps the surviving inbounds in their order. The moved-from entries
        // are discarded with the old array.
        Json kept = Json::array();
        for (Json &inbound : config["inbounds"]) {
            const bool toApi = inbound.is_object() && inbound.contains("tag") && inbound["tag"].is_string()
                && tags.count(inbound["tag"].get<std::string>()) != 0;
            if (toApi) {
                removed.push_back("the API's inbound \"" + inbound["tag"].get<std::string>() + "\"");
            } else {
                kept.push_back(std::move(inbound));
            }
        }
        config["inbounds"] = std::move(kept);
    }
    // Rules are filtered only when the api carried a string tag. A rule without outboundTag
    // compares as null and is kept.
    if (apiTag && config.contains("routing") && config["routing"].is_object() && config["routing"].contains("rules")
        && config["routing"]["rules"].is_array()) {
        Json kept = Json::array();
        std::size_t dropped = 0;
        for (Json &rule : config["routing"]["rules"]) {
            if (rule.is_object() && rule.value("outboundTag", Json()) == *apiTag) {
                ++dropped;
            } else {
                kept.push_back(std::move(rule));
            }
        }
        // The rules are replaced and reported only when at least one went, so an untouched routing
        // section stays as written.
        if (dropped != 0) {
            config["routing"]["rules"] = std::move(kept);
            removed.push_back(std::to_string(dropped) + " routing rule(s) to the API");
        }
    }
    return removed;
}

} // namespace kelvra::xraycore
