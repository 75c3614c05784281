#pragma once

// Every listener an engine opens stays on loopback, whatever the configuration says: the engines
// read protocol names in any case, so they are written in lower case first; then every inbound's
// "listen" (and the API's own listen address) that is not an IPv4 loopback literal becomes
// 127.0.0.1, except a unix socket directly inside a directory the caller keeps private. Runs on a
// configuration whose keys the engine reads as they are spelled.

#include "kelvra/xraycore/engine_config.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::xraycore {

// Why the configuration cannot run: an inbound that would listen where "listen" does not reach. The
// engines ignore "listen" for the domainsocket transport ("domainsocket" or "ds", in any case),
// whose socket any local user may connect to (an abstract one) or which writes wherever its path
// points (a path and its ".lock", through a symlink too): an inbound with that network or with
// "dsSettings", and a top-level "transport" with "dsSettings", are refused. Nothing when none is
// there.
std::optional<std::string> listenerBeyondListen(const nlohmann::ordered_json &config);

// Lower-cases protocol names and moves every listener to loopback; an inbound may keep a socket
// path whose directory is exactly `socketDirectory`. Returns one line per changed listener, naming
// the inbound by its position and tag; empty when nothing changed.
std::vector<std::string> confineListenersToLoopback(
    nlohmann::ordered_json &config, const std::optional<std::filesystem::path> &socketDirectory = std::nullopt);

} // namespace kelvra::xraycore
