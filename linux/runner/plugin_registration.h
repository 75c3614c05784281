#pragma once

// The host's plug-ins in the order they register. Plug-ins whose Linux counterpart is a C++
// service of platform/ (handed to the UI layer) register no channel here. The ads, consent and
// tracking plug-ins are not part of the host, so calls on their channels are answered no-handler.

#include "kelvra/channels/plugin_registrar.h"

#include <functional>
#include <string>
#include <vector>

namespace kelvra::host {

using PluginRegisterFunction = std::function<void(channels::PluginRegistrar &registrar)>;

struct PluginRegistration {
    std::string name; // the plug-in's class name, its registrar's name
    PluginRegisterFunction registerWith; // empty when a platform/ service stands in for it
    std::string servedBy; // for those: the platform module that serves it
};

// The registration list, with the VPN bridge ("MorvaneVlessPlugin": channels "morvane_vless" and
// "morvane_vless/status") registered through `vpnBridge` (VpnBridgeRegistration in the host).
std::vector<PluginRegistration> hostPlugins(PluginRegisterFunction vpnBridge);

// Registers each plug-in in order with a registrar of its name on `messenger`.
void registerPlugins(const std::vector<PluginRegistration> &plugins, channels::Messenger &messenger);

} // namespace kelvra::host
