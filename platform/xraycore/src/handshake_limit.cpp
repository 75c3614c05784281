/*
 * Gives every user level that local inbounds may use a short proxy-handshake timeout in the
 * configuration's "policy.levels". inboundLevels collects the levels named by inbound settings,
 * plus level "0", as decimal strings. limitHandshakes joins them with the levels the policy
 * already names and rewrites each level's "handshake" that is missing or too long.
 */
#include "handshake_limit.h"

#include <set>
#include <string>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

void addLevel(const Json &value, std::set<std::string> &levels)
{
    // Only whole numbers of zero or more count; negative numbers, fractions and strings are
    // skipped. The number is stored as its decimal text so it matches the keys of "policy.levels".
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        levels.insert(std::to_string(value.get<std::uint64_t>()));
    }
}

// Every user level the inbounds' settings name.
std::set<std::string> inboundLevels(const Json &config)
{
    // Level 0 is always included, even when no inbound names a level.
    std::set<std::string> levels {"0"};
    if (!config.contains("inbounds") || !config["inbounds"].is_array()) {
        return levels;
    }
    for (const Json &inbound : config["inbounds"]) {
        if (!inbound.is_object() || !inbound.contains("settings") || !inbound["settings"].is_object()) {
            continue;
        }
        const Json &settings = inbound["settings"];
        if (settings.contains("userLevel")) {
            addLevel(settings["userLevel"], levels);
        }
        if (settings.contains("clients") && settings["clients"].is_array()) {
            for (const Json &client : settings["clients"]) {
                if (client.is_object() && client.contains("level")) {
                    addLevel(client["level"], levels);
                }
            }
        }
    }
    return levels;
}

} // namespace

bool limitHandshakes(Json &config, std::chrono::seconds limit)
{
    if (!config.is_object()) {
        return false;
    }
    // A limit below one second becomes 1; for example, a limit of 0 s is written as 1.
    const auto seconds = std::max<std::int64_t>(1, limit.count());
    if (config.contains("policy") && !config["policy"].is_null() && !config["policy"].is_object()) {
        return false;
    }
    // A missing or null "policy" or "levels" becomes an empty object to fill in.
    if (!config.contains("policy") || config["policy"].is_null()) {
        config["policy"] = Json::object();
    }
    Json &policy = config["policy"];
    if (policy.contains("levels") && !policy["levels"].is_null() && !policy["levels"].is_object()) {
        return false;
    }
    if (!policy.contains("levels") || policy["levels"].is_null()) {
        policy["levels"] = Json::object();
    }
    Json &levels = policy["levels"];
    std::set<std::string> names = inboundLevels(config);
    // Levels the policy already names get the limit too, even if no inbound uses them.
    for (const auto &item : levels.items()) {
        names.insert(item.key());
    }
    bool changed = false;
    for (const std::string &name : names) {
        if (!levels.contains(name) || levels[name].is_null()) {
            levels[name] = Json::object();
        }
        Json &level = levels[name];
        if (!level.is_object()) {
            continue; // the engine refuses it itself
        }
        const Json current = level.value("handshake", Json());
        // A whole-number value from 1 up to the limit stays as written. With a limit of 10, a
        // value of 5 is kept, while 30, 0 and 5.5 are replaced by 10.
        if (current.is_number_integer() && current.get<std::int64_t>() >= 1 && current.get<std::int64_t>() <= seconds) {
            continue;
        }
        level["handshake"] = seconds;
        changed = true;
    }
    return changed;
}

} // namespace kelvra::xraycore
