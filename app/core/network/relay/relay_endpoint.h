#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelvra::app::relay {

// What the resolver knows of one relay host. Records are replaced whole, never edited.
struct RelayEndpoint {
    std::string host;
    std::optional<std::int64_t> latencyMs; // last successful probe or request; absent after a failure
    std::int64_t consecutiveFailures = 0;
    std::optional<std::int64_t> penalizedUntilEpochMs; // barred while now is before it

    bool barredAt(std::int64_t nowMs) const { return penalizedUntilEpochMs && nowMs < *penalizedUntilEpochMs; }

    nlohmann::ordered_json toJson() const;
    // Throws std::invalid_argument when a field has the wrong type.
    static RelayEndpoint fromJson(const nlohmann::ordered_json &json);

    friend bool operator==(const RelayEndpoint &, const RelayEndpoint &) = default;
};

} // namespace kelvra::app::relay
