#pragma once

// The proxy-only mode's local proxies serve the user who runs the host and nobody else.
//
// The desktop's proxy settings point at the ports the proxy-only configuration names; there the
// host itself listens, checks that each connecting socket belongs to this user, and passes the
// connection on to the engine, which listens where other users cannot reach it: its HTTP proxies
// and its statistics API on unix sockets in a private directory, its SOCKS proxies on loopback
// ports that ask for a password made for this run. Inbounds of other kinds are not served.

#include "owner_only_front.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_vless_linux {

// One public port of the configuration and where its connections go.
struct FrontedInbound {
    int publicPort = 0;
    FrontUpstream upstream;
};

// What the engine runs in place of the proxy-only configuration, and what the host serves in front.
struct OwnerOnlyPlan {
    std::string engineConfig;
    std::vector<FrontedInbound> fronts;
    std::optional<std::filesystem::path> statsSocket; // the engine's API, an HTTP inbound on a unix socket
    std::vector<std::string> notServed; // one line per inbound left out
    std::optional<std::string> error;
};

struct OwnerOnlyPlanInputs {
    std::filesystem::path socketDirectory; // private to this user
    std::function<std::optional<int>()> freePort; // a free loopback port for an engine inbound
    std::function<std::string()> secret; // a fresh random text for a password
};

// The plan for a configuration built for proxy-only mode (a JSON object).
OwnerOnlyPlan planOwnerOnlyProxies(std::string_view builtConfig, const OwnerOnlyPlanInputs &inputs);

// A fresh random text for a local proxy's password.
std::string randomSecret();

// The configuration with the HTTP inbound on the port asking for this account (the delay probe's
// short-lived proxy, which the host alone uses); nothing else changes.
std::string requireProxyAccount(
    const std::string &config, int port, const std::string &user, const std::string &password);

// The proxy-only core's guarded proxies while the mode runs: the engine's configuration and what
// must be kept alive until the engine has stopped.
struct GuardedProxies {
    std::string engineConfig;
    std::optional<std::filesystem::path> socketDirectory; // engine listeners allowed there
    std::optional<std::string> statsServer; // the API's address for the engine's control tool
    std::shared_ptr<void> keepAlive; // the fronts and the private directory; released after the stop
    std::vector<int>
        desktopListeners; // the fronts' listening sockets on the configuration's ports, while keepAlive lives
    std::optional<std::string> error;
};

using ProxyGuard = std::function<GuardedProxies(const std::string &builtConfig)>;

// The real guard: a private directory under the user's runtime directory, fronts on the
// configuration's ports for the user who runs the host.
GuardedProxies guardForThisUser(const std::string &builtConfig);

} // namespace morvane_vless_linux
