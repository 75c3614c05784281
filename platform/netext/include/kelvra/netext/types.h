#pragma once

// Types shared by the tunnel service, its clients and its extensions.

#include "kelvra/netext/property_value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::netext {

// Connection status of a tunnel configuration, numbered as the host's debug lines print them.
enum class VpnStatus : int {
    invalid = 0, // no such configuration, or never loaded
    disconnected = 1, // entered at creation, after a stop, a failed start or the extension's death
    connecting = 2, // entered by an accepted start; left when the extension answers the start
    connected = 3, // entered when the extension completes its start without error
    reasserting = 4, // not entered by this service; accepted from callers for completeness
    disconnecting = 5, // entered by a stop; left when the extension answers it or misses its deadline
};

// The TUN device the service creates for a tunnel.
inline constexpr const char *tunnelDeviceName = "kelvratun0";

// Why a tunnel is stopped, as the extension's stop callback receives it.
enum class StopReason : int { none = 0, userInitiated = 1, providerFailed = 2 };

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string message;

    bool operator==(const Error &) const = default;
};

// Why a session ended without a host asking for it: the domain and code of the error its
// extension ended it with (a cancel with an error, or a failed start). The error's text stays in
// the service's log; the status event that carries the end reaches the session's owner and root
// only.
struct SessionEnd {
    std::string domain;
    std::int64_t code = 0;

    bool operator==(const SessionEnd &) const = default;
};
// The longest error domain a session end carries; a longer one is dropped.
inline constexpr std::size_t sessionEndDomainLength = 255;

nlohmann::json toJson(const Error &error);
[[nodiscard]] std::optional<Error> errorFromJson(const nlohmann::json &json);

// The packet-tunnel protocol of a stored configuration.
struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    PropertyMap providerConfiguration;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;

    bool operator==(const TunnelProviderProtocol &) const = default;
};

// One stored tunnel configuration, as clients load and save it.
struct TunnelConfiguration {
    std::string identifier; // assigned by the service at the first save; empty for a new one
    std::string localizedDescription;
    std::optional<TunnelProviderProtocol> protocol;
    bool enabled = false;

    // Filled in by the service when loading; ignored when saving.
    VpnStatus status = VpnStatus::invalid;
    std::optional<std::int64_t> connectedDateMillis; // milliseconds since the Unix epoch
};

nlohmann::json toJson(const TunnelProviderProtocol &protocol);
[[nodiscard]] std::optional<TunnelProviderProtocol> protocolFromJson(const nlohmann::json &json);
nlohmann::json toJson(const TunnelConfiguration &configuration);
[[nodiscard]] std::optional<TunnelConfiguration> configurationFromJson(const nlohmann::json &json);

// An identifier the service accepts for configurations, extensions and application groups:
// 1 to 255 of [A-Za-z0-9._-], not starting with a dot.
bool isSafeIdentifier(std::string_view text);

} // namespace kelvra::netext
