// The packet-tunnel extension as the product builds it, with one change for the whole-chain test:
// the watchdog's clock runs sixty times faster (its one-minute checks come every second), so a
// tunnel the watchdog ends can be seen without waiting minutes.

#include "kelvra/deployment_settings.h"
#include "kelvra/netext/packet_tunnel_provider.h"
#include "packet_tunnel_provider.h"
#include "tunnel_runtime.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

// A serial queue whose delays pass `factor` times faster.
class FastClockQueue final : public kelvra::dispatch::Queue {
public:
    explicit FastClockQueue(int factor)
        : factor_(factor)
    {
    }
    void async(kelvra::dispatch::Work work) override { queue_.async(std::move(work)); }
    void sync(kelvra::dispatch::Work work) override { queue_.sync(std::move(work)); }
    std::shared_ptr<kelvra::dispatch::WorkItem> asyncAfter(
        kelvra::dispatch::Duration delay, kelvra::dispatch::Work work) override
    {
        return queue_.asyncAfter(delay / factor_, std::move(work));
    }

private:
    int factor_;
    kelvra::dispatch::ThreadQueue queue_ {"com.kelvravpn.app.XrayTunnel.watchdog"};
};

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    morvane_vless_linux::TunnelDebugStore::shared().setContainerLookup([](const std::string &group) {
        return morvane_vless_linux::applicationGroupContainer(
            std::filesystem::path(kelvra::deployment::netextStateDir) / "containers", group);
    });
    morvane_vless_linux::MorvaneVlessPacketTunnelProvider::Environment environment;
    environment.watchdogQueue = std::make_shared<FastClockQueue>(60);
    static com_kelvravpn_app_XrayTunnel::PacketTunnelProvider provider(std::move(environment));
    const int status = kelvra::netext::startSystemExtensionMode(provider);
    std::_Exit(status);
}
