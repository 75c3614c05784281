#pragma once

// One timed GET through a local HTTP proxy, for the server delay probe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace morvane_vless_linux {

struct ProbeAnswer {
    std::int64_t milliseconds = -1;
    long status = 0; // the HTTP status, 0 for another answer
    std::optional<std::string> error;
};

// Times the request, sent through a tunnel the proxy opens (CONNECT), until its answer's headers
// arrived. Any status of the page counts, a 502, 503 or 504 too: only the proxy's own 502, 503 or
// 504 to the tunnel request, or a tunnel that carries no answer, say the server could not be
// reached. Nothing is cached or reused.
// The proxy's account, when it asks for one.
struct ProxyAccount {
    std::string user;
    std::string password;
};
ProbeAnswer measureThroughHttpProxy(const std::string &url, int proxyPort, std::chrono::milliseconds limit,
    const std::optional<ProxyAccount> &account = std::nullopt);

// Whether the text parses as an absolute URL.
bool isProbeUrl(const std::string &url);

// A port on 127.0.0.1 that was free a moment ago; nothing when none could be had.
std::optional<int> freeLocalPort();

} // namespace morvane_vless_linux
