#pragma once

// What the proxy-only mode needs of the desktop's proxy settings. Neither call fails: problems are
// logged. Both may be called from any thread.

#include <string>

namespace morvane_vless_linux {

class SystemProxySettings {
public:
    virtual ~SystemProxySettings() = default;
    // Points the desktop's proxies at the local inbounds of the configuration the core runs.
    virtual void setSystemProxy(const std::string &config) = 0;
    // Gives back the user's own settings, when ours are still in place.
    virtual void clearSystemProxy() = 0;
};

} // namespace morvane_vless_linux
