#pragma once

// The server list's rows: one option per profile, the "Shared with you" heading before the first
// private option, and a native ad slot after every sixth row and after the last.

#include "features/vpn/domain/region_text.h"
#include "features/vpn/domain/transport_profile.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvra::vpn {

struct ServerOption {
    TransportProfile profile;
    std::string city;
    std::optional<std::string> countryName;
    bool isPrivate = false;
    std::string label;

    static ServerOption fromProfile(const TransportProfile &profile);
    // The region's country part as an upper-case two-letter code, or nothing.
    std::optional<std::string> countryCode() const;
    std::string title() const;
    std::optional<std::string> secondLine() const;
};

struct ServerListRow {
    enum class Kind { heading, option, adSlot };
    Kind kind = Kind::option;
    int optionIndex = -1; // for option
    int adIndex = -1; // for adSlot

    bool operator==(const ServerListRow &) const = default;
};

std::vector<ServerListRow> serverListRows(const std::vector<ServerOption> &options, int rowsBetweenAds = 6);

} // namespace kelvra::vpn
