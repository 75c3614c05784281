/*
 * Builds the host's plug-in list and registers it on the messenger. An entry with a registration
 * function gets a registrar named after the plug-in; an entry without one registers nothing and is
 * only logged with the module that serves it.
 */
#include "plugin_registration.h"

#include "kelvra/system/log.h"

namespace kelvra::host {

std::vector<PluginRegistration> hostPlugins(PluginRegisterFunction vpnBridge)
{
    // registerPlugins walks this list front to back, so the VPN bridge registers after the cloud
    // and time-zone entries. Its servedBy stays empty because it has a function.
    return {
        {"AnalyticsPlugin", nullptr, "platform/cloud"},
        {"CloudCorePlugin", nullptr, "platform/cloud"},
        {"ErrorReportsPlugin", nullptr, "platform/cloud"},
        {"PushMessagesPlugin", nullptr, "platform/cloud"},
        {"RemoteConfigPlugin", nullptr, "platform/cloud"},
        {"LocalTimeZonePlugin", nullptr, "platform/system"},
        {"MorvaneVlessPlugin", std::move(vpnBridge), {}},
        {"StoreReviewPlugin", nullptr, "platform/system"},
        {"PreferencesPlugin", nullptr, "platform/system"},
        {"UrlOpenerPlugin", nullptr, "platform/system"},
        {"WebViewPlugin", nullptr, "the URL opener of platform/system (pages open in the desktop browser)"},
    };
}

void registerPlugins(const std::vector<PluginRegistration> &plugins, channels::Messenger &messenger)
{
    const log::Logger log("com.kelvravpn.app", "host");
    for (const PluginRegistration &plugin : plugins) {
        // An empty function means nothing is registered for the plug-in; calls on its name find no
        // handler from this list.
        if (!plugin.registerWith) {
            log.debug(plugin.name + " is served by " + plugin.servedBy);
            continue;
        }
        channels::PluginRegistrar registrar(plugin.name, messenger);
        plugin.registerWith(registrar);
        log.debug(plugin.name + " registered");
    }
}

} // namespace kelvra::host
