// The extension program as the end-to-end test runs it: the product's provider, with the outside
// targets (resolver, watchdog probe target, connectivity-check page) pointed at the test's own
// hosts in its namespaces.

#include "kelvra/netext/packet_tunnel_provider.h"
#include "packet_tunnel_provider.h"
#include "tunnel_forwarder.h"

#include <csignal>
#include <cstdlib>

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    morvane_vless_linux::MorvaneVlessPacketTunnelProvider::Environment environment;
    environment.dnsServers = {E2E_RESOLVER};
    environment.probeTarget = E2E_WEB_HOST;
    environment.connectivityCheckUrl = "http://" E2E_WEB_HOST "/generate_204";
    static com_kelvravpn_app_XrayTunnel::PacketTunnelProvider provider(std::move(environment));
    const int status = kelvra::netext::startSystemExtensionMode(provider);
    morvane_vless_linux::removePrivateTemporaryDirectory();
    std::_Exit(status);
}
