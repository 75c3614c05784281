#pragma once

// Every listener an engine opens stays on loopback, whatever the configuration says: the engines
// read protocol names in any case, so they are written in lower case first; then every inbound's
// "listen" (and the API's own listen address) that is not an IPv4 loopback literal becomes
// 127.0.0.1, except a unix socket directly inside a directory the caller keeps private. Runs on a
// configuration whose keys the engine reads as they are spelled.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::xraycore {

// Protocol names of inbounds and outbounds in lower case, as the engines read them. Returns
// whether anything changed.
bool lowerCaseProtocolNames(nlohmann::ordered_json &config);

// Lower-cases protocol names and moves every listener to loopback; an inbound may keep a socket
// path whose directory is exactly `socketDirectory`. Returns one line per changed listener, naming
// the inbound by its position and tag; empty when nothing changed.
std::vector<std::string> confineListenersToLoopback(
    nlohmann::ordered_json &config, const std::optional<std::filesystem::path> &socketDirectory = std::nullopt);

} // namespace kelvra::xraycore
