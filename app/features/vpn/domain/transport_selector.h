#pragma once

// The order in which the controller dials the backend's profiles: the recently working
// (sticky) profile first, a better transport now and then (re-probe), profiles that keep failing
// barred for a growing time. Pure functions of their inputs; the controller keeps the health.

#include "features/vpn/domain/transport_profile.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::vpn {

struct TransportHealth {
    std::optional<std::int64_t> lastSuccessAtEpochMs;
    int consecutiveFailures = 0;
    std::optional<std::int64_t> penalizedUntilEpochMs;

    bool operator==(const TransportHealth &) const = default;
};

using HealthTable = std::map<std::string, TransportHealth>;

enum class SelectionReason { sticky, reprobe, priority, lastResort, none };

struct TransportSelection {
    std::optional<TransportProfile> profile;
    SelectionReason reason = SelectionReason::none;
};

class TransportSelector {
public:
    static constexpr std::int64_t stickyWindowMs = 12LL * 60 * 60 * 1000;
    static constexpr std::int64_t reprobeIntervalMs = 6LL * 60 * 60 * 1000;
    static constexpr int penaltyThreshold = 2;
    static constexpr std::int64_t baseBackoffMs = 15LL * 60 * 1000;
    static constexpr std::int64_t maxBackoffMs = 24LL * 60 * 60 * 1000;

    TransportSelection select(const HealthTable &health, std::optional<std::int64_t> lastReprobeAtMs,
        std::int64_t nowMs, const std::vector<TransportProfile> &profiles) const;
    std::vector<TransportProfile> fallbackOrder(const HealthTable &health, std::optional<std::int64_t> lastReprobeAtMs,
        std::int64_t nowMs, const std::vector<TransportProfile> &profiles) const;
    TransportHealth recordSuccess(const std::optional<TransportHealth> &health, std::int64_t nowMs) const;
    TransportHealth recordFailure(const std::optional<TransportHealth> &health, std::int64_t nowMs) const;
};

} // namespace kelvra::vpn
