#include "kelvra/system/log.h"
#include "plugin_registration.h"

namespace kelvra::host {

// The VPN bridge plug-in registers its method channel "morvane_vless" and its event channel
// "morvane_vless/status" here, through the registrar named "MorvaneVlessPlugin". Until it is part
// of the host, calls on those channels are answered no-handler.
void registerVpnBridgePlugin(channels::PluginRegistrar &registrar)
{
    log::Logger("com.kelvravpn.app", "host").notice(registrar.pluginName() + " is not part of this host build");
}

} // namespace kelvra::host
