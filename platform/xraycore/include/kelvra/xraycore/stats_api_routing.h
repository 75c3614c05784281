#pragma once

// Which inbounds of a configuration lead to the engine's statistics API.

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace kelvra::xraycore {

// The API's own tag and every inbound tag a routing rule sends to it; empty when the
// configuration has no "api" object with a tag.
std::set<std::string> statsApiInboundTags(const nlohmann::ordered_json &config);

} // namespace kelvra::xraycore
