#pragma once

// What the proxy-only mode needs of the desktop's proxy settings. Setting and clearing never fail:
// problems are logged. Every call may come from any thread.

#include <optional>
#include <string>
#include <vector>

namespace morvane_vless_linux {

class SystemProxySettings {
public:
    virtual ~SystemProxySettings() = default;
    // Whether this host may point the desktop's proxies at its own: nothing, or why it may not (the
    // user's settings are another running host's, one on another display).
    // A claim that finds the settings of a host that ended without giving them back gives the user's
    // own back first.
    virtual std::optional<std::string> claimSystemProxy() = 0;
    // Lets go of a claim whose start failed: this host's proxies are not in place, so nothing of this
    // host's stays pointed at, and another host (on another display, or the guard of one that ended)
    // may have the settings.
    virtual void releaseSystemProxy() = 0;
    // Points the desktop's proxies at the local inbounds of the configuration the core runs. The
    // listening sockets of those inbounds (borrowed for the call) are kept from other users until
    // the user's settings are given back, even when this process is killed.
    virtual void setSystemProxy(const std::string &config, const std::vector<int> &listeners) = 0;
    // Gives back the user's own settings, when ours are still in place.
    virtual void clearSystemProxy() = 0;
};

} // namespace morvane_vless_linux
