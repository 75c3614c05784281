/*
 * Decides whether an ad placement may show an ad now, and records impressions, full-screen closes
 * and session starts as new AdState values. AdGate::evaluate runs the policy's checks in a fixed
 * order and returns the first denial, so the reason reported is the earliest rule that fails, and
 * fill is looked at only after every rule passes. Each AdState operation copies the state and
 * changes only its own fields, so the caller must keep the returned value and pass it to the next
 * evaluate.
 */
#include "features/monetization/ad_gate.h"

namespace kelvra::app::ads {

namespace {

std::int64_t countOf(const std::map<AdPlacement, std::int64_t> &counts, AdPlacement placement)
{
    auto it = counts.find(placement);
    return it == counts.end() ? 0 : it->second;
}

std::int64_t dayOf(std::int64_t nowMs)
{
    // Integer division of epoch milliseconds gives the UTC day number; e.g. 90'000'000 ms is day
    // 1, as is 172'799'999 ms.
    return nowMs / millisPerDay;
}

} // namespace

std::string_view nameOf(AdDecision decision)
{
    switch (decision) {
    case AdDecision::allow:
        return "allow";
    case AdDecision::deniedDisabled:
        return "deniedDisabled";
    case AdDecision::deniedReturningFromAd:
        return "deniedReturningFromAd";
    case AdDecision::deniedSessionCap:
        return "deniedSessionCap";
    case AdDecision::deniedDailyCap:
        return "deniedDailyCap";
    case AdDecision::deniedPlacementCooldown:
        return "deniedPlacementCooldown";
    case AdDecision::deniedGlobalCooldown:
        return "deniedGlobalCooldown";
    case AdDecision::deniedNoFill:
        return "deniedNoFill";
    }
    return "";
}

AdDecision AdGate::evaluate(bool hasFill, std::int64_t nowMs, AdPlacement placement, const AdState &state) const
{
    const PlacementPolicy p = policy_.policyFor(placement);
    const bool fullScreen = formatOf(placement) == AdFormat::interstitial;
    if (!p.enabled) {
        return AdDecision::deniedDisabled;
    }
    // The grace only applies to full-screen placements and only after a close was recorded; e.g. a
    // 5-second grace and a close at 10'000 ms deny until 15'000 ms.
    if (fullScreen && state.lastFullScreenClosedAt
        && nowMs - *state.lastFullScreenClosedAt < policy_.returningFromAdGraceSeconds * 1000) {
        return AdDecision::deniedReturningFromAd;
    }
    if (p.sessionCap > 0 && countOf(state.sessionCounts, placement) >= p.sessionCap) {
        return AdDecision::deniedSessionCap;
    }
    // Counts kept for an earlier day read as zero, so a new day lifts the cap before
    // recordImpression has cleared them.
    const std::int64_t todaysCount = state.day == dayOf(nowMs) ? countOf(state.dailyCounts, placement) : 0;
    if (p.dailyCap > 0 && todaysCount >= p.dailyCap) {
        return AdDecision::deniedDailyCap;
    }
    // A placement never shown has no entry and passes this check.
    if (auto last = state.lastShownAt.find(placement); last != state.lastShownAt.end() && p.minIntervalSeconds > 0
        && nowMs - last->second < p.minIntervalSeconds * 1000) {
        return AdDecision::deniedPlacementCooldown;
    }
    if (fullScreen && state.lastFullScreenShownAt && policy_.globalFullScreenCooldownSeconds > 0
        && nowMs - *state.lastFullScreenShownAt < policy_.globalFullScreenCooldownSeconds * 1000) {
        return AdDecision::deniedGlobalCooldown;
    }
    return hasFill ? AdDecision::allow : AdDecision::deniedNoFill;
}

AdState AdState::recordImpression(AdPlacement placement, std::int64_t nowMs) const
{
    const std::int64_t today = dayOf(nowMs);
    AdState next = *this;
    // A new day clears the counts of every placement, not only this one, so the map holds only
    // counts for the day stored below.
    if (today != day) {
        next.dailyCounts.clear();
    }
    next.lastShownAt[placement] = nowMs;
    if (formatOf(placement) == AdFormat::interstitial) {
        next.lastFullScreenShownAt = nowMs;
    }
    next.dailyCounts[placement] = countOf(next.dailyCounts, placement) + 1;
    next.sessionCounts[placement] = countOf(sessionCounts, placement) + 1;
    next.day = today;
    return next;
}

AdState AdState::recordFullScreenClosed(std::int64_t nowMs) const
{
    AdState next = *this;
    next.lastFullScreenClosedAt = nowMs;
    return next;
}

AdState AdState::startNewSession() const
{
    AdState next = *this;
    next.sessionCounts.clear();
    return next;
}

} // namespace kelvra::app::ads
