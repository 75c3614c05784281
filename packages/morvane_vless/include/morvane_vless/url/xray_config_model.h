#pragma once

// Cleaning of an Xray configuration before it goes to the host: key aliases folded into their
// canonical spelling, every "network" lower-cased, every "allowInsecure" removed, and empty
// objects, empty arrays and nulls dropped.

#include <nlohmann/json.hpp>
#include <optional>

namespace morvane_vless {

using Json = nlohmann::ordered_json;

// The cleaned value, or nothing when it cleans away entirely.
[[nodiscard]] std::optional<Json> sanitizeXrayJson(const Json &value);

} // namespace morvane_vless
