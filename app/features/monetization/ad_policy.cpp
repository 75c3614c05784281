/*
 * Reads the remotely tuned ad policy from JSON, writes it back, and maps placements to their
 * formats and names. Remote text flows through fromRemoteText, then the bounded parser, then
 * AdPolicy::fromJson, which calls PlacementPolicy::fromJson and truncatedNumber for each field.
 * Any throw below AdPolicy::fromJson is caught there and turns into the built-in policy. Every
 * number is clamped to maxPolicyNumber, so the gate's seconds-to-milliseconds multiplication stays
 * within int64. toJson writes placements under the same names that fromJson looks up.
 */
#include "features/monetization/ad_policy.h"

#include "kelvra/system/bounded_json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvra::app::ads {

AdFormat formatOf(AdPlacement placement)
{
    switch (placement) {
    case AdPlacement::connectInterstitial:
        return AdFormat::interstitial;
    case AdPlacement::serverListNative:
        return AdFormat::native;
    case AdPlacement::homeBanner:
        return AdFormat::banner;
    }
    // Reached only for a value outside the enumerators, e.g. one cast from an integer, which is
    // then treated as a banner.
    return AdFormat::banner;
}

std::string_view nameOf(AdPlacement placement)
{
    switch (placement) {
    case AdPlacement::connectInterstitial:
        return "connectInterstitial";
    case AdPlacement::serverListNative:
        return "serverListNative";
    case AdPlacement::homeBanner:
        return "homeBanner";
    }
    // The same out-of-range case gives an empty name.
    return "";
}

std::string_view nameOf(AdFormat format)
{
    switch (format) {
    case AdFormat::interstitial:
        return "interstitial";
    case AdFormat::native:
        return "native";
    case AdFormat::banner:
        return "banner";
    }
    return "";
}

namespace {

// A JSON number truncated toward zero and clamped to +-maxPolicyNumber; the fallback when absent
// or null.
std::int64_t truncatedNumber(const nlohmann::ordered_json &json, const char *key, std::int64_t fallback)
{
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return fallback;
    }
    // Unsigned first: non-negative integers are stored unsigned and also pass is_number_integer().
    if (it->is_number_unsigned()) {
        // Clamping before the cast keeps large values from wrapping; e.g. 2^63, stored unsigned,
        // becomes maxPolicyNumber rather than a negative number.
        return static_cast<std::int64_t>(
            std::min(it->get<std::uint64_t>(), static_cast<std::uint64_t>(maxPolicyNumber)));
    }
    if (it->is_number_integer()) {
        return std::clamp(it->get<std::int64_t>(), -maxPolicyNumber, maxPolicyNumber);
    }
    if (it->is_number_float()) {
        // Truncation goes toward zero: 12.9 becomes 12 and -3.7 becomes -3. Infinities are clamped
        // to the bound below.
        const double value = std::trunc(it->get<double>());
        if (std::isnan(value)) {
            return 0;
        }
        const double bound = static_cast<double>(maxPolicyNumber);
        // The clamp comes before the cast because converting a double outside the int64 range is
        // undefined.
        const auto whole = static_cast<std::int64_t>(std::clamp(value, -bound, bound));
        return std::clamp(whole, -maxPolicyNumber, maxPolicyNumber); // the bound rounds up as a double
    }
    // Strings, booleans, arrays and objects end here. AdPolicy::fromJson catches the exception and
    // falls back to the built-in policy.
    throw std::invalid_argument(std::string(key) + " is not a number");
}

} // namespace

PlacementPolicy PlacementPolicy::fromJson(const nlohmann::ordered_json &json)
{
    PlacementPolicy policy;
    // Only a missing or null "enabled" keeps the default true. A string such as "false" throws
    // instead of being interpreted.
    if (auto it = json.find("enabled"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            throw std::invalid_argument("enabled is not a bool");
        }
        policy.enabled = it->get<bool>();
    }
    policy.minIntervalSeconds = truncatedNumber(json, "minIntervalSeconds", 0);
    policy.dailyCap = truncatedNumber(json, "dailyCap", 0);
    policy.sessionCap = truncatedNumber(json, "sessionCap", 0);
    return policy;
}

nlohmann::ordered_json PlacementPolicy::toJson() const
{
    return {{"enabled", enabled}, {"minIntervalSeconds", minIntervalSeconds}, {"dailyCap", dailyCap},
        {"sessionCap", sessionCap}};
}

AdPolicy AdPolicy::builtIn()
{
    AdPolicy policy;
    // The interstitial ships enabled, with at least 60 seconds between impressions, 20 a day and 6
    // a session. The native and banner slots ship disabled.
    policy.placements = {
        {AdPlacement::connectInterstitial, PlacementPolicy {true, 60, 20, 6}},
        {AdPlacement::serverListNative, PlacementPolicy {false, 30, 0, 0}},
        {AdPlacement::homeBanner, PlacementPolicy {false, 0, 0, 0}},
    };
    return policy;
}

AdPolicy AdPolicy::fromJson(const nlohmann::ordered_json &json)
{
    try {
        if (!json.is_object()) {
            return builtIn();
        }
        AdPolicy policy;
        if (auto placements = json.find("placements"); placements != json.end() && placements->is_object()) {
            // Only the three known names are read and other keys are ignored. A placement whose
            // entry is missing or not an object stays out of the map, which policyFor treats as
            // enabled without limits.
            for (auto placement : allPlacements) {
                auto entry = placements->find(std::string(nameOf(placement)));
                if (entry != placements->end() && entry->is_object()) {
                    policy.placements[placement] = PlacementPolicy::fromJson(*entry);
                }
            }
        }
        // When no entry was usable, e.g. "placements" is absent, the built-in placements are used,
        // while the top-level numbers are still read from this JSON.
        if (policy.placements.empty()) {
            policy.placements = builtIn().placements;
        }
        policy.globalFullScreenCooldownSeconds = truncatedNumber(json, "globalFullScreenCooldownSeconds", 45);
        policy.firstRunGraceSeconds = truncatedNumber(json, "firstRunGraceSeconds", 60);
        policy.returningFromAdGraceSeconds = truncatedNumber(json, "returningFromAdGraceSeconds", 5);
        return policy;
    } catch (const std::exception &) {
        return builtIn();
    }
}

AdPolicy AdPolicy::fromRemoteText(const std::string &text, const AdPolicy &current)
{
    if (text.empty()) {
        return current;
    }
    // Text nested deeper than outside JSON may be is as damaged as text that does not parse.
    const auto json = kelvra::json::parseBounded<nlohmann::ordered_json>(text);
    if (json.is_discarded()) {
        return builtIn();
    }
    return json.is_object() ? fromJson(json) : current;
}

nlohmann::ordered_json AdPolicy::toJson() const
{
    // Starting from an explicit object makes "placements" serialize as {} rather than null when
    // the map is empty.
    nlohmann::ordered_json placementsJson = nlohmann::ordered_json::object();
    for (auto placement : allPlacements) {
        if (auto it = placements.find(placement); it != placements.end()) {
            placementsJson[std::string(nameOf(placement))] = it->second.toJson();
        }
    }
    return {{"globalFullScreenCooldownSeconds", globalFullScreenCooldownSeconds},
        {"firstRunGraceSeconds", firstRunGraceSeconds}, {"returningFromAdGraceSeconds", returningFromAdGraceSeconds},
        {"placements", placementsJson}};
}

PlacementPolicy AdPolicy::policyFor(AdPlacement placement) const
{
    if (auto it = placements.find(placement); it != placements.end()) {
        return it->second;
    }
    return PlacementPolicy {true, 0, 0, 0};
}

} // namespace kelvra::app::ads
