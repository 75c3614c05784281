#pragma once

// Ad placements, the remotely tuned limits per placement, and the built-in default.

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::app::ads {

enum class AdFormat {
    interstitial, // the only full-screen format
    native,
    banner,
};

enum class AdPlacement {
    connectInterstitial, // shown by the VPN controller after the tunnel is up
    serverListNative, // native slot in the server list
    homeBanner, // banner slot on the home screen
};

inline constexpr AdPlacement allPlacements[]
    = {AdPlacement::connectInterstitial, AdPlacement::serverListNative, AdPlacement::homeBanner};

AdFormat formatOf(AdPlacement placement);
std::string_view nameOf(AdPlacement placement); // also its key in the policy JSON
std::string_view nameOf(AdFormat format);

// Every number of a remote policy is clamped to this magnitude on reading: the gate multiplies
// seconds by 1000, and the product must stay a 64-bit integer.
inline constexpr std::int64_t maxPolicyNumber = std::numeric_limits<std::int64_t>::max() / 1000;

// A cap or interval of 0 or less means no limit.
struct PlacementPolicy {
    bool enabled = true;
    std::int64_t minIntervalSeconds = 0;
    std::int64_t dailyCap = 0;
    std::int64_t sessionCap = 0;

    // "enabled" true when absent or null; numbers truncated and clamped, 0 when absent or null. Throws
    // std::invalid_argument for a value of the wrong type.
    static PlacementPolicy fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const PlacementPolicy &, const PlacementPolicy &) = default;
};

struct AdPolicy {
    std::map<AdPlacement, PlacementPolicy> placements;
    std::int64_t globalFullScreenCooldownSeconds = 45;
    std::int64_t firstRunGraceSeconds = 60; // kept, read by no rule
    std::int64_t returningFromAdGraceSeconds = 5;

    static AdPolicy builtIn();
    // Never throws: a value of the wrong type anywhere gives the built-in policy.
    static AdPolicy fromJson(const nlohmann::ordered_json &json);
    // The policy that the remote configuration's text gives over `current`: an object is read
    // with fromJson, a text that does not parse gives the built-in policy, and an empty text or
    // any other JSON value keeps `current`.
    static AdPolicy fromRemoteText(const std::string &text, const AdPolicy &current = builtIn());
    nlohmann::ordered_json toJson() const;

    // The placement's entry; a placement missing from the map is enabled without limits.
    PlacementPolicy policyFor(AdPlacement placement) const;

    friend bool operator==(const AdPolicy &, const AdPolicy &) = default;
};

} // namespace kelvra::app::ads
