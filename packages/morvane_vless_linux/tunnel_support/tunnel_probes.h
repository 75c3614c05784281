#pragma once

// Blocking health probes against the proxy core's local SOCKS inbound on 127.0.0.1, each giving
// a text that begins with "ok" when it passed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane_vless_linux {

// The probe target's IPv4 address (port 80): a deployment setting, 1.1.1.1 in the product.
std::string watchdogProbeTarget();

std::string socksInboundHealthCheck(int port);
std::string socksConnectHealthCheck(int port, const std::string &target);
// How long each socket step of the watchdog's HTTP probe waits.
inline constexpr std::chrono::milliseconds httpProbeStepLimit {8000};

// Each socket step waits at most `limit`.
std::string socksHTTPHealthCheck(
    int port, const std::string &target, std::chrono::milliseconds limit = httpProbeStepLimit);

// A direct TCP connection to the proxy server (outside the tunnel).
std::string serverTCPRouteHealthCheck(const std::string &host, int port, const std::vector<std::string> &addresses);

// One HTTPS request through the SOCKS inbound (names resolved by the proxy).
std::string socksURLSessionHealthCheck(int port, const std::string &url);

} // namespace morvane_vless_linux
