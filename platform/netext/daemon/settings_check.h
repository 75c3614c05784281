#pragma once

// Strict checks of the network settings an extension asks for, before anything is applied.

#include "kelvra/netext/network_settings.h"

#include <optional>
#include <string>

namespace kelvra::netext {

// A dotted-quad IPv4 address, exactly four decimal parts of 0-255 without leading zeros.
bool isStrictIpv4(const std::string &text);
// A dotted subnet mask whose one bits are contiguous.
bool isStrictSubnetMask(const std::string &text);

// Nothing when the settings may be applied; otherwise what is wrong with them.
std::optional<std::string> checkNetworkSettings(const TunnelNetworkSettings &settings);

} // namespace kelvra::netext
