#pragma once

// Every key the UI layer stores in the key-value preferences, defined once.

namespace kelvra::app::preference_keys {

// The device token the backend issued at registration.
inline constexpr const char *deviceToken = "kelvra.device.token";
// The last time-zone name read from the system ("Area/City").
inline constexpr const char *deviceTimeZone = "kelvra.device.timezone";
// The last good profiles answer, exactly as it came.
inline constexpr const char *profilesCache = "kelvra.profiles.cache";
// The vless:// links the user imported (they carry credentials).
inline constexpr const char *importedLinks = "kelvra.imported.links";
// The identifier of the last profile that connected, and when (milliseconds since the epoch).
inline constexpr const char *lastProfileId = "kelvra.vpn.last_profile_id";
inline constexpr const char *connectedSinceMs = "kelvra.vpn.connected_since_ms";
// The accepted VPN disclosure version (int): 1 once accepted, absent before.
inline constexpr const char *disclosureVersion = "kelvra.vpn.disclosure.version";
// Set (bool) while a stop of this device's sharing has not been confirmed by the backend.
inline constexpr const char *sharingStopPending = "kelvra.sharing.stop_pending";
// The review prompt's count of good connections and the time it last asked.
inline constexpr const char *reviewOkConnects = "review_ok_connects";
inline constexpr const char *reviewLastAskedMs = "review_last_asked_ms";
// The relay endpoints the resolver knows, with their measurements.
inline constexpr const char *relayEndpoints = "relay_endpoints_v2";

} // namespace kelvra::app::preference_keys
