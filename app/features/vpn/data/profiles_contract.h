#pragma once

// The backend's profiles answer: a versioned list of server entries, each carrying its ready
// Xray configuration. A contract violation rejects the whole answer.

#include "features/vpn/domain/transport_profile.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvra::vpn {

class UnsupportedContractVersion : public std::runtime_error {
public:
    explicit UnsupportedContractVersion(std::int64_t version);
    std::int64_t version() const { return version_; }

private:
    std::int64_t version_;
};

class ProfilesFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerProfile {
    TransportProfile profile;

    // Nothing for an entry to drop (unknown kind, no "config" object); raises
    // ProfilesFormatError for a missing required member or a member of the wrong type.
    static std::optional<ServerProfile> fromJson(const Json &entry);
};

struct ProfilesResponse {
    std::vector<ServerProfile> profiles;
    std::optional<Json> update;

    std::vector<TransportProfile> transportProfiles() const;

    static ProfilesResponse fromJson(const Json &answer);
    // The text must decode to a JSON object.
    static ProfilesResponse parse(const std::string &text);
};

} // namespace kelvra::vpn
