#pragma once

// The values of connection sharing: the backend's answers about this device's sharing, the
// configuration that carries it, invitations and emergency links, and the state the screens show.

#include "features/vpn/data/rest_body.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::sharing {

using vpn::Json;

// engineRefused: the backend assigned sharing but this computer's proxy engine would not run it.
enum class SharingResult { ok, notRegistered, alreadySharing, noCapacity, unreachable, engineRefused };

// The sharing configuration's portal and credentials; field names are the backend's JSON keys.
struct ProviderConfig {
    std::string portalHost;
    int portalPort = 0;
    std::string uuid; // the VLESS user id
    std::string realityPublicKey;
    std::string realityShortId;
    std::string realityServerName;
    std::string fingerprint = "chrome";

    bool operator==(const ProviderConfig &) const = default;

    // The configuration the host's sharing mode runs: no inbounds, a VLESS reverse tunnel over
    // REALITY to the portal, private ranges, local names and mail, chat and file-sharing ports
    // refused.
    Json toJson() const;
    std::string toJsonString() const;
};

struct SharingStatus {
    bool sharing = false;
    std::optional<ProviderConfig> config; // present exactly when sharing
    int peopleConnected = 0;

    bool operator==(const SharingStatus &) const = default;

    static SharingStatus notSharing() { return {}; }
    // Not sharing unless "sharing" is true with a text portal host, an integer port and a text
    // id; nothing when one of the optional keys has the wrong type.
    static std::optional<SharingStatus> fromJson(const Json &body);
};

struct SharingOutcome {
    SharingResult result = SharingResult::unreachable;
    std::optional<SharingStatus> status; // only with ok

    static SharingOutcome of(SharingResult result) { return {result, std::nullopt}; }
};

struct Invite {
    std::string id; // never empty
    std::string label;
    bool redeemed = false;
    bool revoked = false;
    std::optional<std::string> code; // only in the answer that created it

    bool operator==(const Invite &) const = default;
    // Nothing unless an object with a non-empty text "id".
    static std::optional<Invite> fromJson(const Json &value);
};

struct ShareLink {
    std::string id; // never empty
    std::string label;
    bool revoked = false;
    std::optional<std::string> url;

    bool operator==(const ShareLink &) const = default;
    static std::optional<ShareLink> fromJson(const Json &value);
};

enum class SharingRole { consumer, provider };
// Why this device may not start lending its connection.
enum class SharingBlocked { connectedAsConsumer };

struct SharingState {
    SharingRole role = SharingRole::consumer;
    std::optional<SharingBlocked> blocked;
    int peopleConnected = 0;

    bool operator==(const SharingState &) const = default;

    SharingState copyWith(std::optional<SharingRole> newRole = std::nullopt,
        std::optional<SharingBlocked> newBlocked = std::nullopt, bool clearBlocked = false,
        std::optional<int> newPeopleConnected = std::nullopt) const;
};

// The country part of a locale name ("en_US.UTF-8" gives "US"); empty when it has none.
std::string countryFromLocale(std::string_view locale);
// The country of the system's locale, sent as the region when sharing starts.
std::string deviceCountry();

} // namespace kelvra::sharing
