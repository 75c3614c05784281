/*
 * Ranks the public profiles from the health table: select picks one profile with its reason,
 * fallbackOrder puts that pick first and the rest after it, and recordSuccess and recordFailure
 * give the new entry the controller stores after each dial. A profile missing from the table
 * counts as fresh health: no success, no failures, no penalty. Private profiles are never
 * candidates.
 */
#include "features/vpn/domain/transport_selector.h"

#include <algorithm>

namespace kelvra::vpn {

namespace {

TransportHealth healthOf(const HealthTable &health, const std::string &id)
{
    auto found = health.find(id);
    return found == health.end() ? TransportHealth {} : found->second;
}

bool penalized(const TransportHealth &health, std::int64_t nowMs)
{
    // The penalty ends at its instant: when nowMs equals the end, the profile is a candidate
    // again.
    return health.penalizedUntilEpochMs && nowMs < *health.penalizedUntilEpochMs;
}

std::vector<TransportProfile> publicOnly(const std::vector<TransportProfile> &profiles)
{
    std::vector<TransportProfile> result;
    std::copy_if(profiles.begin(), profiles.end(), std::back_inserter(result),
        [](const TransportProfile &profile) { return !profile.isPrivate; });
    return result;
}

} // namespace

TransportSelection TransportSelector::select(const HealthTable &health, std::optional<std::int64_t> lastReprobeAtMs,
    std::int64_t nowMs, const std::vector<TransportProfile> &profiles) const
{
    const auto candidatesAll = publicOnly(profiles);
    if (candidatesAll.empty()) {
        return {std::nullopt, SelectionReason::none};
    }
    std::vector<TransportProfile> candidates;
    std::copy_if(candidatesAll.begin(), candidatesAll.end(), std::back_inserter(candidates),
        [&](const TransportProfile &profile) { return !penalized(healthOf(health, profile.id), nowMs); });

    // Every public profile is penalized here, so each has an end; the one ending first wins, the
    // first listed on a tie.
    if (candidates.empty()) {
        const TransportProfile *earliest = nullptr;
        std::int64_t earliestEnd = 0;
        for (const auto &profile : candidatesAll) {
            const auto until = *healthOf(health, profile.id).penalizedUntilEpochMs;
            if (earliest == nullptr || until < earliestEnd) {
                earliest = &profile;
                earliestEnd = until;
            }
        }
        return {*earliest, SelectionReason::lastResort};
    }

    auto ranked = candidates;
    // Stable, so profiles of the same kind keep their listed order.
    std::stable_sort(ranked.begin(), ranked.end(),
        [](const TransportProfile &a, const TransportProfile &b) { return priority(a.kind) < priority(b.kind); });

    const TransportProfile *sticky = nullptr;
    std::int64_t stickyAt = 0;
    for (const auto &profile : candidates) {
        // A single failure since the success changes nothing: only a penalty (from the second
        // failure in a row on) takes a profile out of the candidates.
        const auto last = healthOf(health, profile.id).lastSuccessAtEpochMs;
        // Sticky needs a positive last success less than twelve hours ago; among those the latest
        // wins, the first listed on a tie.
        if (!last || *last <= 0 || nowMs - *last >= stickyWindowMs) {
            continue;
        }
        if (sticky == nullptr || *last > stickyAt) {
            sticky = &profile;
            stickyAt = *last;
        }
    }

    if (sticky == nullptr) {
        return {ranked.front(), SelectionReason::priority};
    }
    const bool reprobeDue = !lastReprobeAtMs || nowMs - *lastReprobeAtMs >= reprobeIntervalMs;
    // A better-ranked kind displaces the sticky one only when no re-probe is recorded or the last
    // was at least six hours ago: sticky wsTlsCdn, front vlessReality and a re-probe seven hours
    // ago give reprobe.
    if (priority(ranked.front().kind) < priority(sticky->kind) && reprobeDue) {
        return {ranked.front(), SelectionReason::reprobe};
    }
    return {*sticky, SelectionReason::sticky};
}

std::vector<TransportProfile> TransportSelector::fallbackOrder(const HealthTable &health,
    std::optional<std::int64_t> lastReprobeAtMs, std::int64_t nowMs,
    const std::vector<TransportProfile> &profiles) const
{
    const auto candidates = publicOnly(profiles);
    if (candidates.empty()) {
        return {};
    }
    const auto first = select(health, lastReprobeAtMs, nowMs, candidates);
    std::vector<TransportProfile> order;
    if (first.profile) {
        order.push_back(*first.profile);
    }
    std::vector<std::size_t> rest;
    bool skippedFirst = false;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        // Only the first entry equal to the pick is skipped, so a duplicate profile still appears
        // later in the order.
        if (!skippedFirst && first.profile && candidates[index] == *first.profile) {
            skippedFirst = true;
            continue;
        }
        rest.push_back(index);
    }
    // Unpenalized before penalized, then by priority; stable, so listed order breaks ties.
    std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
        const bool aPenalized = penalized(healthOf(health, candidates[a].id), nowMs);
        const bool bPenalized = penalized(healthOf(health, candidates[b].id), nowMs);
        if (aPenalized != bPenalized) {
            return !aPenalized;
        }
        return priority(candidates[a].kind) < priority(candidates[b].kind);
    });
    for (auto index : rest) {
        order.push_back(candidates[index]);
    }
    return order;
}

TransportHealth TransportSelector::recordSuccess(const std::optional<TransportHealth> &, std::int64_t nowMs) const
{
    // Earlier failures and any penalty are dropped; the old health is not read.
    return TransportHealth {nowMs, 0, std::nullopt};
}

TransportHealth TransportSelector::recordFailure(const std::optional<TransportHealth> &health, std::int64_t nowMs) const
{
    const TransportHealth old = health.value_or(TransportHealth {});
    TransportHealth updated {old.lastSuccessAtEpochMs, old.consecutiveFailures + 1, old.penalizedUntilEpochMs};
    if (updated.consecutiveFailures < penaltyThreshold) {
        return updated;
    }
    // Starts at 15 minutes on the second failure and doubles: 30 at the third, up to 960 at the
    // eighth; the ninth would be 1920 and is capped at 24 hours. The shift cap keeps the shift
    // within int64.
    const int shift = std::min(old.consecutiveFailures - 1, 30);
    std::int64_t penalty = baseBackoffMs << shift;
    if (penalty >= maxBackoffMs) {
        penalty = maxBackoffMs;
    }
    updated.penalizedUntilEpochMs = nowMs + penalty;
    return updated;
}

} // namespace kelvra::vpn
