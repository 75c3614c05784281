/*
 * Collects the inbound tags whose traffic is routed to the stats API: the string api.tag itself,
 * plus each inboundTag of a routing rule whose outboundTag equals that tag. Missing or mistyped
 * parts end the search and return what was gathered so far, so a config without a string api.tag
 * gives an empty set.
 */
#include "kelvra/xraycore/stats_api_routing.h"

namespace kelvra::xraycore {

std::set<std::string> statsApiInboundTags(const nlohmann::ordered_json &config)
{
    using Json = nlohmann::ordered_json;
    std::set<std::string> tags;
    if (!config.is_object() || !config.contains("api") || !config["api"].is_object() || !config["api"].contains("tag")
        || !config["api"]["tag"].is_string()) {
        return tags;
    }
    const std::string tag = config["api"]["tag"].get<std::string>();
    tags.insert(tag);
    if (!config.contains("routing") || !config["routing"].is_object() || !config["routing"].contains("rules")
        || !config["routing"]["rules"].is_array()) {
        return tags;
    }
    for (const Json &rule : config["routing"]["rules"]) {
        // The outboundTag must equal the tag exactly; a rule without one compares as null and
        // never matches. inboundTag may be a single string or an array, whose non-string items are
        // skipped.
        if (!rule.is_object() || rule.value("outboundTag", Json()) != tag || !rule.contains("inboundTag")) {
            continue;
        }
        const Json &inboundTag = rule["inboundTag"];
        if (inboundTag.is_string()) {
            tags.insert(inboundTag.get<std::string>());
        } else if (inboundTag.is_array()) {
            for (const Json &item : inboundTag) {
                if (item.is_string()) {
                    tags.insert(item.get<std::string>());
                }
            }
        }
    }
    return tags;
}

} // namespace kelvra::xraycore
