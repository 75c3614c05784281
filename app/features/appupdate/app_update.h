#pragma once

// The update verdict: the profiles answer's "update" member read against this build's number.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelvra::appupdate {

enum class UpdateUrgency { none, available, required };

struct AppUpdate {
    UpdateUrgency urgency = UpdateUrgency::none;
    std::string message;
    // Empty, or an https:// address.
    std::string url;
    int latestBuild = 0;

    bool operator==(const AppUpdate &) const = default;
};

// `update` is the decoded "update" member (none when the answer had none).
AppUpdate updateFor(const std::optional<nlohmann::ordered_json> &update, int build);

// What the banner says: the update's message, or the standard line for its urgency.
std::string bannerMessage(const AppUpdate &update);

} // namespace kelvra::appupdate
