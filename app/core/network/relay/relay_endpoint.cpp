/*
 * Converts a RelayEndpoint to and from the JSON object the resolver stores. Absent optional
 * numbers are written as null, and missing or null ones are read back as absent.
 */
#include "core/network/relay/relay_endpoint.h"

#include <stdexcept>

namespace kelvra::app::relay {

namespace {

nlohmann::ordered_json optionalInt(const std::optional<std::int64_t> &value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::optional<std::int64_t> readOptionalInt(const nlohmann::ordered_json &json, const char *key)
{
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number_integer()) {
        // A number that is not an integer, such as 12.5, or a string throws here instead of being
        // rounded or ignored.
        throw std::invalid_argument(std::string("relay endpoint: ") + key + " is not an integer");
    }
    return it->get<std::int64_t>();
}

} // namespace

nlohmann::ordered_json RelayEndpoint::toJson() const
{
    return nlohmann::ordered_json {{"host", host}, {"latencyMs", optionalInt(latencyMs)},
        {"consecutiveFailures", consecutiveFailures}, {"penalizedUntilEpochMs", optionalInt(penalizedUntilEpochMs)}};
}

RelayEndpoint RelayEndpoint::fromJson(const nlohmann::ordered_json &json)
{
    if (!json.is_object()) {
        throw std::invalid_argument("relay endpoint: not an object");
    }
    auto host = json.find("host");
    if (host == json.end() || !host->is_string()) {
        throw std::invalid_argument("relay endpoint: host is not text");
    }
    RelayEndpoint endpoint;
    endpoint.host = host->get<std::string>();
    endpoint.latencyMs = readOptionalInt(json, "latencyMs");
    // A missing or null failure count reads as 0, and unknown keys are ignored, so {"host":"a"}
    // gives host a with no latency, no failures and no bar.
    endpoint.consecutiveFailures = readOptionalInt(json, "consecutiveFailures").value_or(0);
    endpoint.penalizedUntilEpochMs = readOptionalInt(json, "penalizedUntilEpochMs");
    return endpoint;
}

} // namespace kelvra::app::relay
