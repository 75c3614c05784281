#pragma once

// The vless:// links the user imported, kept in the preferences (they carry credentials, so
// they live only in the private preferences store).

#include "features/vpn/domain/transport_profile.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {
class Preferences;
}

namespace kelvra::importserver {

class ImportedServers {
public:
    explicit ImportedServers(Preferences &preferences);

    // The stored links, as entered (trimmed), oldest first.
    std::vector<std::string> links() const;
    // The profiles of the stored links that parse, in stored order.
    std::vector<vpn::TransportProfile> profiles() const;
    // Stores the link when it parses; a link to the same host and port replaces the earlier one
    // and moves to the end. Nothing is stored for a link that does not parse.
    std::optional<vpn::TransportProfile> add(std::string_view link);

private:
    Preferences &preferences_;
};

} // namespace kelvra::importserver
