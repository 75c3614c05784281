#pragma once

// How the engines read parts of a configuration, for every rewrite of one (the adapter's, the
// host's and the tunnel's): protocol names in any case, and the engine's API.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::xraycore {

// A protocol name as the engines read it: in lower case ("VLESS" is "vless").
std::string engineProtocolName(std::string_view written);

// The "protocol" of an inbound or outbound as the engines read it; nothing when it is absent or not
// text.
std::optional<std::string> protocolOf(const nlohmann::ordered_json &entry);

// Protocol names of inbounds and outbounds in lower case. Returns whether anything changed.
bool lowerCaseProtocolNames(nlohmann::ordered_json &config);

// The configuration without the engine's API, which serves whoever reaches it (another local user
// on a loopback port among them) and can add and remove the engine's inbounds and outbounds: the
// "api" object, every inbound that leads to it and every routing rule that sends to it. Returns one
// line per part removed; empty when there was no API.
std::vector<std::string> removeEngineApi(nlohmann::ordered_json &config);

} // namespace kelvra::xraycore
