#include "vpn_bridge_registration.h"

#include "gnome_system_proxy.h"
#include "host_network_diagnostics.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/xraycore/xraycore.h"
#include "morvane_vless_plugin.h"
#include "packet_tunnel_manager.h"
#include "proxy_settings_guard.h"
#include "termination_signals.h"
#include "xray_runners.h"

namespace kelvra::host {

VpnBridgeRegistration::VpnBridgeRegistration(netext::NetextClient &tunnelService)
    : tunnelService_(tunnelService)
{
}

VpnBridgeRegistration::~VpnBridgeRegistration()
{
    setTerminationCleanup({});
}

PluginRegisterFunction VpnBridgeRegistration::registration()
{
    return [this](channels::PluginRegistrar &registrar) { registerWith(registrar); };
}

void VpnBridgeRegistration::registerWith(channels::PluginRegistrar &registrar)
{
    using namespace morvane_vless_linux;
    auto &service = tunnelService_;
    PluginDependencies dependencies;
    dependencies.clock = &Clock::system();
    dependencies.timers = &QtTimerSource::instance();
    dependencies.makeManager = [&service](const std::string &provider, const std::string &group) {
        PacketTunnelManager::Options options;
        options.providerBundleIdentifier = provider;
        options.groupIdentifier = group;
        options.dnsServers = [] { return currentDNSServers(); };
        return PacketTunnelManager::create(service, Clock::system(), QtTimerSource::instance(), std::move(options));
    };
    dependencies.findContainer
        = [&service](const std::string &group, std::function<void(std::optional<std::filesystem::path>)> done) {
              service.containerPath(group, [done](std::optional<std::string> path) {
                  done(path ? std::optional<std::filesystem::path>(*path) : std::nullopt);
              });
          };
    // Settings a crash left pointing at a proxy-only core that no longer runs go back to the user's.
    // A guard, this very program started with the guard's flag, gives them back as soon as the
    // host is gone, even when it was killed. "/proc/self/exe" is the running program even after
    // an upgrade replaced its file.
    GnomeSystemProxy::Options proxyOptions;
    proxyOptions.guardCommand = {"/proc/self/exe", std::string(proxySettingsGuardFlag)};
    auto systemProxy = std::make_shared<GnomeSystemProxy>(std::move(proxyOptions));
    systemProxy->restoreAfterCrash();
    XrayRunners::Options runnerOptions;
    runnerOptions.systemProxy = std::move(systemProxy);
    dependencies.runners = std::make_shared<XrayRunners>(std::move(runnerOptions));
    dependencies.diagnostics = std::make_shared<HostNetworkDiagnostics>();
    dependencies.coreVersion = [] { return xraycore::XRayGetVersion(); };
    plugin_ = MorvaneVlessPlugin::registerWith(registrar, std::move(dependencies));

    std::weak_ptr<MorvaneVlessPlugin> weak = plugin_;
    setTerminationCleanup([weak](int) {
        if (auto plugin = weak.lock()) {
            plugin->cleanUpForTerminationSignal();
        }
    });
}

} // namespace kelvra::host
