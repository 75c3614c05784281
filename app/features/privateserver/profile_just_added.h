#pragma once

// Finds the server the user has just added in a reloaded profile list.

#include "features/vpn/domain/transport_profile.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kelvra::privateserver {

// When the added server's tag names a private profile of the new list, that profile (a
// re-imported link keeps its identifier, so it is not "new"). Otherwise the first private
// profile of the new list whose identifier the old list did not hold; nothing when none.
std::optional<vpn::TransportProfile> profileJustAdded(const std::vector<vpn::TransportProfile> &before,
    const std::vector<vpn::TransportProfile> &after, std::optional<std::string_view> addedTag = std::nullopt);

} // namespace kelvra::privateserver
