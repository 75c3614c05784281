#pragma once

// The host's VPN bridge plug-in ("MorvaneVlessPlugin": channels "morvane_vless" and
// "morvane_vless/status") over the tunnel service's client. The plug-in is created at its
// registration and lives as long as this object; a termination signal runs its clean-up.

#include "kelvra/netext/client.h"
#include "plugin_registration.h"

#include <memory>

namespace morvane_vless_linux {
class MorvaneVlessPlugin;
}

namespace kelvra::host {

class VpnBridgeRegistration {
public:
    // The client must outlive this object; its completions must arrive on the main loop.
    explicit VpnBridgeRegistration(netext::NetextClient &tunnelService);
    ~VpnBridgeRegistration();
    VpnBridgeRegistration(const VpnBridgeRegistration &) = delete;
    VpnBridgeRegistration &operator=(const VpnBridgeRegistration &) = delete;

    // For hostPlugins(): registers the plug-in through the registrar it is given.
    PluginRegisterFunction registration();
    void registerWith(channels::PluginRegistrar &registrar);

private:
    netext::NetextClient &tunnelService_;
    std::shared_ptr<morvane_vless_linux::MorvaneVlessPlugin> plugin_;
};

} // namespace kelvra::host
