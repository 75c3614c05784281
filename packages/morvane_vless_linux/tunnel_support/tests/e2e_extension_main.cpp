// The extension program as the end-to-end test runs it: the product's provider, with the outside
// targets (resolver, watchdog probe target, connectivity-check page) pointed at the test's own
// hosts in its namespaces.

#include "kelvra/netext/packet_tunnel_provider.h"
#include "packet_tunnel_provider.h"
#include "tunnel_forwarder.h"
#include "tunnel_runtime.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    // A test that has the extension log into the service's application-group containers, as the
    // product's does, names their directory in a file beside the program: the service hands the
    // extension no environment of the test's.
    std::error_code error;
    std::ifstream named(std::filesystem::read_symlink("/proc/self/exe", error).string() + ".containers");
    std::string containers;
    if (!error && std::getline(named, containers) && !containers.empty()) {
        morvane_vless_linux::TunnelDebugStore::shared().setContainerLookup([containers](const std::string &group) {
            return morvane_vless_linux::applicationGroupContainer(containers, group);
        });
    }
    morvane_vless_linux::MorvaneVlessPacketTunnelProvider::Environment environment;
    environment.dnsServers = {E2E_RESOLVER};
    environment.probeTarget = E2E_WEB_HOST;
    environment.connectivityCheckUrl = "http://" E2E_WEB_HOST "/generate_204";
    static com_kelvravpn_app_XrayTunnel::PacketTunnelProvider provider(std::move(environment));
    const int status = kelvra::netext::startSystemExtensionMode(provider);
    morvane_vless_linux::removePrivateTemporaryDirectory();
    std::_Exit(status);
}
