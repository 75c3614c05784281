// The packet-tunnel extension: started by the tunnel service, it serves one provider over the
// channel it was handed until the service hangs up.

#include "kelvra/deployment_settings.h"
#include "kelvra/netext/packet_tunnel_provider.h"
#include "packet_tunnel_provider.h"
#include "tunnel_forwarder.h"
#include "tunnel_runtime.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    // The application-group containers the tunnel service keeps under its state directory.
    morvane_vless_linux::TunnelDebugStore::shared().setContainerLookup([](const std::string &group) {
        return morvane_vless_linux::applicationGroupContainer(
            std::filesystem::path(kelvra::deployment::netextStateDir) / "containers", group);
    });
    static com_kelvravpn_app_XrayTunnel::PacketTunnelProvider provider;
    const int status = kelvra::netext::startSystemExtensionMode(provider);
    // The session is over: its files outside the container go with it.
    morvane_vless_linux::removePrivateTemporaryDirectory();
    // Worker threads may still be blocked (a forwarder, a probe): leave without running destructors.
    std::_Exit(status);
}
