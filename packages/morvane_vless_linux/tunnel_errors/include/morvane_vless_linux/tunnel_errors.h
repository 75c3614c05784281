#pragma once

// The errors the packet-tunnel extension ends a tunnel with: the extension makes them, and the
// host reads their domain and code back from the tunnel service when a session ended by itself.

#include <cstdint>

namespace morvane_vless_linux {

inline constexpr const char *tunnelErrorDomain = "morvane_vless.packet_tunnel";
// The extension's own failures: configuration, network settings, the forwarder's start, the
// start's check that a request crosses.
inline constexpr std::int64_t tunnelFailureCode = 1;
// Traffic stopped crossing a running tunnel: the watchdog's verdict.
inline constexpr std::int64_t trafficStoppedCode = 2;

} // namespace morvane_vless_linux
