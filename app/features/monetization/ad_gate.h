#pragma once

// Whether an ad may be shown now: a pure function of the policy, the time and the record of
// past impressions. Runs on the UI loop, makes no platform call and cannot fail.

#include "features/monetization/ad_policy.h"

#include <cstdint>
#include <map>
#include <optional>

namespace kelvra::app::ads {

enum class AdDecision {
    allow,
    deniedDisabled,
    deniedReturningFromAd,
    deniedSessionCap,
    deniedDailyCap,
    deniedPlacementCooldown,
    deniedGlobalCooldown,
    deniedNoFill,
};

std::string_view nameOf(AdDecision decision);

inline constexpr std::int64_t millisPerDay = 86'400'000;

// The record of past impressions. Immutable: every operation returns a new value. Times are
// milliseconds since the epoch; `day` is the UTC day the daily counts belong to.
class AdState {
public:
    std::map<AdPlacement, std::int64_t> lastShownAt;
    std::optional<std::int64_t> lastFullScreenShownAt;
    std::optional<std::int64_t> lastFullScreenClosedAt;
    std::map<AdPlacement, std::int64_t> dailyCounts;
    std::map<AdPlacement, std::int64_t> sessionCounts;
    std::int64_t day = 0;

    AdState recordImpression(AdPlacement placement, std::int64_t nowMs) const;
    AdState recordFullScreenClosed(std::int64_t nowMs) const;
    AdState startNewSession() const;

    friend bool operator==(const AdState &, const AdState &) = default;
};

class AdGate {
public:
    explicit AdGate(AdPolicy policy)
        : policy_(std::move(policy))
    {
    }

    AdDecision evaluate(bool hasFill, std::int64_t nowMs, AdPlacement placement, const AdState &state) const;
    const AdPolicy &policy() const { return policy_; }

private:
    AdPolicy policy_;
};

} // namespace kelvra::app::ads
