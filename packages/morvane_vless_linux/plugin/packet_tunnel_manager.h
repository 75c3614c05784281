#pragma once

// The host's handle on the one stored packet-tunnel configuration of the tunnel extension, kept by
// the tunnel service: it loads the stored configurations and removes duplicates, saves the
// configuration that carries the Xray configuration, starts and stops the tunnel, follows the
// service's status and configuration notifications, and sends provider messages with a time limit.
// Lives on the main loop: the client's completions must arrive there. Load, save, start and stop
// run one at a time, in the order they were asked for.

#include "kelvra/netext/client.h"
#include "serial_gate.h"
#include "tunnel_manager.h"

#include <filesystem>
#include <memory>

namespace morvane_vless_linux {

class PacketTunnelManager final : public TunnelManager, public std::enable_shared_from_this<PacketTunnelManager> {
public:
    struct Options {
        std::string providerBundleIdentifier;
        std::string groupIdentifier;
        // The IPv4 DNS servers stored with each save, read at the save on a thread of its own: it
        // may block (a bus call). A reading that takes longer than dnsLimit stores none.
        std::function<std::vector<std::string>()> dnsServers;
        std::chrono::milliseconds dnsLimit = std::chrono::seconds(2);
        std::chrono::milliseconds messageTimeLimit = std::chrono::seconds(10);
        std::chrono::milliseconds inactivePollInterval = std::chrono::milliseconds(150);
    };

    // Starts the first load at once; the client, clock and timers must outlive the manager.
    static std::shared_ptr<PacketTunnelManager> create(
        kelvra::netext::NetextClient &client, const kelvra::Clock &clock, kelvra::TimerSource &timers, Options options);
    ~PacketTunnelManager() override;

    std::optional<VpnStatus> status() const override;
    std::optional<kelvra::Clock::WallTime> connectedDate() const override;
    std::optional<kelvra::netext::SessionEnd> sessionEnd() const override;
    void setStatusCallback(StatusCallback callback) override;

    QCoro::Task<> settled() override;
    bool storedConfigurationMatches(
        const Bytes &xrayConfig, const std::vector<std::string> &bypassSubnets, bool proxyOnly) const override;
    void stop() override;
    QCoro::Task<> waitUntilInactive(std::chrono::milliseconds limit) override;
    QCoro::Task<> saveToPreferences() override;
    QCoro::Task<> start() override;
    QCoro::Task<bool> testSaveAndLoadProfile() override;
    QCoro::Task<std::optional<Bytes>> sendProviderMessage(Bytes message) override;
    std::optional<std::string> readSharedDebugLog() const override;

    // Loads the configurations, keeps this provider's one (removing duplicates) and resubscribes.
    QCoro::Task<> reload();
    QCoro::Task<std::optional<kelvra::netext::TunnelConfiguration>> loadTunnelProviderManager();
    bool loaded() const { return configuration_.has_value(); }

private:
    PacketTunnelManager(
        kelvra::netext::NetextClient &client, const kelvra::Clock &clock, kelvra::TimerSource &timers, Options options);

    QCoro::Task<std::optional<kelvra::netext::TunnelConfiguration>> loadHeld();
    // Loads and keeps the result, holding the gate until it is kept.
    QCoro::Task<> loadAndKeep();
    QCoro::Task<> saveHeld();
    QCoro::Task<std::vector<std::string>> readDnsServers();
    void removeObservers();
    void notifyStatus();

    kelvra::netext::NetextClient &client_;
    const kelvra::Clock &clock_;
    kelvra::TimerSource &timers_;
    Options options_;
    SerialGate gate_;
    std::optional<kelvra::netext::TunnelConfiguration> configuration_;
    std::optional<std::filesystem::path> container_;
    StatusCallback statusCallback_;
    std::vector<int> observerTokens_;
};

} // namespace morvane_vless_linux
