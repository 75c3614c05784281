// A tunnel extension for the bridge's integration test: it starts at once (after asking for its
// network settings) and answers "xray_traffic" with totals that grow by 1000 and 2000 bytes at
// each poll. Anything else gets no answer.

#include "kelvra/netext/packet_tunnel_provider.h"

#include <string>

using namespace kelvra::netext;

namespace {

class BridgeTestProvider final : public PacketTunnelProvider {
public:
    void startTunnel(const std::optional<PropertyMap> &, StartCompletion completion) override
    {
        TunnelNetworkSettings settings;
        settings.tunnelRemoteAddress = "127.0.0.1";
        settings.mtu = 1280;
        Ipv4Settings ipv4;
        ipv4.addresses = {"198.18.0.1"};
        ipv4.subnetMasks = {"255.255.255.0"};
        ipv4.includedRoutes = {{"0.0.0.0", "0.0.0.0", std::nullopt}};
        settings.ipv4 = ipv4;
        setTunnelNetworkSettings(settings, [completion](std::optional<Error> error) { completion(error); });
    }

    void stopTunnel(StopReason, StopCompletion completion) override
    {
        setTunnelNetworkSettings(std::nullopt, [completion](std::optional<Error>) { completion(); });
    }

    void handleAppMessage(const Bytes &message, MessageCompletion completion) override
    {
        if (!completion) {
            return;
        }
        if (std::string(message.begin(), message.end()) == "xray_traffic") {
            ++polls_;
            const std::string answer = std::to_string(polls_ * 1000) + "," + std::to_string(polls_ * 2000);
            completion(Bytes(answer.begin(), answer.end()));
            return;
        }
        completion(std::nullopt);
    }

    void sleep(SleepCompletion completion) override { completion(); }
    void wake() override { }

private:
    long polls_ = 0;
};

} // namespace

int main()
{
    BridgeTestProvider provider;
    return startSystemExtensionMode(provider);
}
