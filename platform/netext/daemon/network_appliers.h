#pragma once

// The applier the service uses for each session, and the application groups it serves.

#include "kelvra/netext/network_applier.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvra::netext {

std::unique_ptr<NetworkApplier> makeNetworkApplier(
    const std::filesystem::path &stateDir, const std::string &resolvConf);

std::vector<std::string> defaultApplicationGroups();

} // namespace kelvra::netext
