#pragma once

// The packet-tunnel provider: turns a stored configuration into a running tunnel (rewritten
// proxy configuration, network settings from the service, the proxy core, the forwarder on the
// TUN descriptor, the watchdog, start-up diagnostics), answers the host's provider messages,
// suspends the watchdog while the machine sleeps, and tears everything down on stop or failure.

#include "kelvra/dispatch/dispatch.h"
#include "kelvra/netext/packet_tunnel_provider.h"
#include "morvane_vless_linux/tunnel_errors.h"
#include "tunnel_config_preparer.h"
#include "tunnel_forwarder.h"
#include "tunnel_network_settings.h"
#include "tunnel_probes.h"
#include "tunnel_runtime.h"
#include "tunnel_watchdog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane_vless_linux {

kelvra::netext::Error tunnelError(const std::string &message);

// Receives the proxy core's log lines.
class CustomXRayLogger final : public kelvra::xraycore::XRayLogger {
public:
    void logInput(std::string line) override;
};

class MorvaneVlessPacketTunnelProvider : public kelvra::netext::PacketTunnelProvider {
public:
    using Settings = std::optional<kelvra::netext::TunnelNetworkSettings>;

    // What the provider reaches outside itself; every member has the product's value by default.
    struct Environment {
        CoreOperations core = CoreOperations::real();
        ForwarderOperations forwarder = ForwarderOperations::real();
        IPv4Resolution resolve = resolveIPv4Addresses;
        // Sets (or with nothing clears) the network settings; default: the tunnel service.
        std::function<void(const Settings &, SettingsCompletion)> applySettings;
        // Ends the tunnel from inside; default: the tunnel service.
        std::function<void(const kelvra::netext::Error &)> cancelTunnel;
        // The packet flow's "socket.fileDescriptor"; default: the provider's packet flow.
        std::function<std::optional<int>()> readDescriptor;
        // All of the packet flow's TUN queues; default: the provider's packet flow.
        std::function<std::vector<int>()> readQueueDescriptors;
        std::function<void(std::chrono::milliseconds)> sleep;
        // Where the start, the teardown, the forwarder and the diagnostics run.
        dispatch::Queue *tasks = nullptr;
        // Where the time limits of applying and clearing the settings and the diagnostics' delay run.
        dispatch::Queue *timers = nullptr;
        // The watchdog's serial queue; default: a queue of its own.
        std::shared_ptr<dispatch::Queue> watchdogQueue;
        WatchdogProbes probes; // default: the real probes against probeTarget
        PathMonitorFactory pathMonitors; // default: the rtnetlink monitor
        std::function<std::chrono::steady_clock::time_point()> now;
        std::filesystem::path temporaryDirectory; // default: a private directory under /tmp
        // Outside targets (deployment settings; tests point them at their own hosts).
        std::string connectivityCheckUrl;
        std::vector<std::string> dnsServers;
        std::string probeTarget;
        // The start's check that traffic crosses the tunnel: one request through the proxy core's
        // SOCKS inbound to the probe target, each socket step waiting at most the limit; a text
        // that begins with "ok" when an answer came. Default: the HTTP probe against probeTarget.
        std::function<std::string(int port, std::chrono::milliseconds limit)> trafficCheck;
        // The whole check, and the most tries within it. A try's socket steps may wait for the
        // rest of the budget, but never longer than the watchdog's probe of the same target does:
        // a slow path that the watchdog keeps must not fail at start.
        std::chrono::milliseconds trafficCheckBudget {6000};
        std::chrono::milliseconds trafficCheckTryLimit {httpProbeStepLimit};
        int trafficCheckTries = 3;
        bool diagnostics = true;
        std::chrono::milliseconds settingsTimeout {15000};
        std::chrono::milliseconds clearTimeout {3000};
        std::chrono::milliseconds forwarderStopWait {2000};
        // How long a stop waits for the forwarder to reset the open flows before the routes go.
        std::chrono::milliseconds forwarderCloseWait {600};
        // How long taking the provider apart waits for a forwarder thread still finishing its end.
        std::chrono::milliseconds forwarderThreadEndLimit {10000};
        std::chrono::milliseconds forwarderGracePeriod {250};
    };

    MorvaneVlessPacketTunnelProvider();
    explicit MorvaneVlessPacketTunnelProvider(Environment environment);
    ~MorvaneVlessPacketTunnelProvider() override;

    void startTunnel(const std::optional<kelvra::netext::PropertyMap> &options, StartCompletion completion) override;
    void stopTunnel(kelvra::netext::StopReason reason, StopCompletion completion) override;
    void handleAppMessage(const kelvra::netext::Bytes &message, MessageCompletion completion) override;
    void sleep(SleepCompletion completion) override;
    void wake() override;

    void reportTerminalFailure(const std::string &message, int code);
    TunnelProcessLifecycle &fwdLifecycle() { return *fwdLifecycle_; }
    const std::shared_ptr<TunnelWatchdog> &watchdog() const { return watchdog_; }

private:
    struct StartFailure {
        kelvra::netext::Error error;
    };
    // The threads and tasks that use the provider: it is not taken apart under them. A forwarder
    // thread holds only what is shared with it (this, its life cycle and its gate) and reaches the
    // provider itself only under `mutex` while the provider is not gone, so a forwarder that never
    // ends keeps what it uses and frees nothing in use.
    struct Users {
        std::mutex mutex;
        std::condition_variable left;
        int tasks = 0; // the start and the stop, each until it is through
        int forwarders = 0; // forwarder threads, from their launch until they are through
        bool providerGone = false;
    };

    void startTunnelAsync(const std::optional<kelvra::netext::PropertyMap> &options);
    void cleanupAfterStartupFailure();
    std::optional<std::string> prepareXrayConfigForTunnel(const std::string &config);
    std::optional<TunnelParsedConfig> parseConfig(const std::string &config);
    void applyTunnelNetworkSettings(const kelvra::netext::TunnelNetworkSettings &settings);
    void clearTunnelNetworkSettingsBeforeStop(StopCompletion completion);
    // Clears the settings and waits for the answer, at most the clear's time limit.
    void clearTunnelNetworkSettingsAndWait(const std::string &context);
    // Resets the forwarder's open flows and has it refuse new ones (it goes on reading the device)
    // before the routes that lead into the tunnel go: nothing enters a device that nobody reads.
    void closeForwarderFlows();
    void enterTask();
    static void leaveTask(const std::shared_ptr<Users> &users);
    void startXRay(const std::string &config);
    void stopXRay();
    void startSocks5Tunnel(std::int64_t port, std::optional<std::int32_t> descriptor);
    void confirmTrafficCrosses(int port);
    static void runForwarder(MorvaneVlessPacketTunnelProvider *provider, std::shared_ptr<Users> users,
        std::shared_ptr<TunnelProcessLifecycle> lifecycle, std::shared_ptr<ForwarderGate> gate, std::string config,
        std::vector<std::int32_t> queues);
    void logTrafficStats(const std::string &context);
    // On the watchdog's queue: starts or ends the periodic refusal lines (a last one at the end).
    void startRefusalReports();
    void endRefusalReports();
    void reportRefusedFlows(bool last);
    std::optional<std::string> readFwdLogTail();
    std::uint64_t fwdLogSizeBytes();
    void scheduleDiagnostics(const TunnelParsedConfig &parsed);
    // Calls off this start's diagnostics that have not run yet, and the steps not yet taken of one
    // under way: nothing of a stopping session dials on its own.
    void callOffDiagnostics();

    Environment env_;
    std::shared_ptr<CustomXRayLogger> logger_ = std::make_shared<CustomXRayLogger>();
    std::shared_ptr<TunnelProcessLifecycle> fwdLifecycle_ = std::make_shared<TunnelProcessLifecycle>();
    TerminalFailureGate terminalFailureGate_;
    std::shared_ptr<ForwarderGate> forwarderGate_;
    std::shared_ptr<Users> users_ = std::make_shared<Users>();
    std::shared_ptr<dispatch::Queue> watchdogQueue_;
    std::shared_ptr<TunnelWatchdog> watchdog_;
    // Used on the watchdog's queue only.
    std::unique_ptr<dispatch::RepeatingTimer> refusalTimer_;
    RefusedFlowsReport refusedFlows_;
    std::mutex mutex_; // guards the fields below
    std::optional<std::chrono::steady_clock::time_point> lastTrafficLogDate_;
    std::optional<std::filesystem::path> fwdLogURL_;
    // The marker line this session's first forwarder start wrote to fwdLogURL_: the log's lines
    // from it on are this session's; none when it could not be written.
    std::optional<std::string> fwdSessionMarker_;
    std::string tunName_;
    std::optional<std::string> coreEnd_; // how the engine of this start ended by itself, if it did
    // Set once this start's diagnostics are called off; each looks before every step.
    std::shared_ptr<std::atomic<bool>> diagnosticsCalledOff_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<dispatch::WorkItem>> diagnosticsTimers_;
    std::mutex coreMutex_;
    bool coreStarted_ = false;
};

} // namespace morvane_vless_linux
