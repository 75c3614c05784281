#pragma once

// The engines keep a connection that never finishes its proxy handshake for the policy's
// "handshake" time (60 s by default in v2ray 4.34): idle connections from another local user would
// fill the local inbounds. Every inbound here is local, so the levels they use get a short limit.

#include <chrono>
#include <nlohmann/json.hpp>

namespace kelvra::xraycore {

// Sets "policy.levels.<n>.handshake" (whole seconds, at least 1) to at most `limit` for level 0,
// every level the policy names and every level an inbound's settings name ("userLevel",
// "clients[].level"). A "policy" or "levels" that is not an object is left for the engine to
// refuse. Returns whether anything changed.
bool limitHandshakes(nlohmann::ordered_json &config, std::chrono::seconds limit);

} // namespace kelvra::xraycore
