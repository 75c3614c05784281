#pragma once

// The host's VPN bridge: answers the "morvane_vless" method channel and streams
// "morvane_vless/status". It drives the packet-tunnel manager for the VPN mode, the in-process
// runners for the proxy-only and sharing modes and delay probes, and owns the one-second status
// timer with the traffic counters.
//
// Everything runs on the main loop: the handlers, the timer, the manager's callbacks and the
// continuations of the awaited work. Only the core version is read on a thread of its own.

#include "in_process_runners.h"
#include "kelvra/channels/plugin_registrar.h"
#include "morvane_vless/contract.h"
#include "serial_gate.h"
#include "system_network_diagnostics.h"
#include "traffic_counters.h"
#include "tunnel_manager.h"

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane_vless_linux {

using morvane_vless::contract::StateWord;

class PluginDebugStore;

struct PluginDependencies {
    const kelvra::Clock *clock = nullptr;
    kelvra::TimerSource *timers = nullptr;
    // A new manager for the extension's identifier and the application group.
    std::function<std::shared_ptr<TunnelManager>(const std::string &provider, const std::string &group)> makeManager;
    // Looks up the group's container; answers nothing when there is none.
    std::function<void(const std::string &group, std::function<void(std::optional<std::filesystem::path>)>)>
        findContainer;
    std::shared_ptr<InProcessRunners> runners;
    std::shared_ptr<NetworkDiagnostics> diagnostics;
    // The core's version text; blocking, run off the main loop.
    std::function<std::string()> coreVersion;
    PluginDebugStore *debugStore = nullptr; // the shared store when not given
};

class MorvaneVlessPlugin : public std::enable_shared_from_this<MorvaneVlessPlugin> {
public:
    static constexpr std::chrono::milliseconds tickInterval {1000};
    static constexpr std::chrono::milliseconds initializeCheckDelay {100};
    static constexpr std::chrono::milliseconds connectedDiagnosticsDelay {2000};
    static constexpr std::chrono::milliseconds previousTunnelStopLimit {5000};

    // Creates the plug-in and registers its two channels on the registrar's messenger.
    static std::shared_ptr<MorvaneVlessPlugin> registerWith(
        kelvra::channels::PluginRegistrar &registrar, PluginDependencies dependencies);
    ~MorvaneVlessPlugin();

    void handle(const kelvra::channels::MethodCall &call, kelvra::channels::Responder responder);
    void onListen(kelvra::channels::EventSink sink);
    void onCancel();

    // The application is about to quit: system proxy off, cores stopped, the timer stopped.
    void applicationWillTerminate();
    // The same clean-up for a termination signal, from any thread: system proxy off, cores stopped.
    void cleanUpForTerminationSignal();

    bool timerRunning() const { return timer_ != nullptr; }
    const TrafficCounters &counters() const { return counters_; }

private:
    explicit MorvaneVlessPlugin(PluginDependencies dependencies);

    void initializeVless(const kelvra::channels::Value &arguments, kelvra::channels::Responder responder);
    void startVless(const kelvra::channels::Value &arguments, kelvra::channels::Responder responder);
    void stopVless(kelvra::channels::Responder responder);
    void startSharing(const kelvra::channels::Value &arguments, kelvra::channels::Responder responder);
    void getServerDelay(const kelvra::channels::Value &arguments, kelvra::channels::Responder responder);
    void getConnectedServerDelay(const kelvra::channels::Value &arguments, kelvra::channels::Responder responder);
    void getCoreVersion(kelvra::channels::Responder responder);

    QCoro::Task<> startVpn(Bytes config, std::vector<std::string> bypassSubnets, kelvra::channels::Responder responder);
    QCoro::Task<> requestPermission(kelvra::channels::Responder responder);
    QCoro::Task<> stopTunnel(std::shared_ptr<TunnelManager> manager);
    QCoro::Task<> connectedServerDelay(std::string url, kelvra::channels::Responder responder);
    QCoro::Task<> providerDebugSnapshot(kelvra::channels::Responder responder);
    QCoro::Task<> pollTraffic(std::shared_ptr<TunnelManager> manager, std::uint64_t run, std::uint64_t poll);
    QCoro::Task<> providerDebugSnapshotToLog(std::shared_ptr<TunnelManager> manager);

    void onManagerStatus(std::optional<VpnStatus> status);
    void emitStatus(std::int64_t durationSeconds, StateWord state, const std::string &reason);
    StateWord currentWireState() const;
    // The tunnel ended because traffic stopped crossing it (its extension said so to the service).
    bool tunnelStoppedCarryingTraffic() const;
    std::int64_t currentDurationSeconds() const;
    std::int64_t secondsSince(std::optional<kelvra::Clock::WallTime> date) const;
    void startTimer(const std::string &reason = "unspecified", std::optional<StateWord> initialState = std::nullopt);
    void stopTimer(const std::string &reason = "unspecified");
    void tick();
    void logAppNetworkProbe(const std::string &reason, bool force);
    void logProviderDebugSnapshot();
    bool rateLimitPassed(std::optional<kelvra::Clock::MonotonicTime> last, std::chrono::seconds limit) const;
    int vpnStatusNumber() const;
    bool hasEventSink() const;

    PluginDependencies deps_;
    std::shared_ptr<TunnelManager> manager_;
    // The tunnel commands (start, stop, permission) run one at a time, in the order they came.
    SerialGate commandGate_;
    std::optional<kelvra::channels::EventSink> eventSink_;
    std::unique_ptr<kelvra::TimerSource::Timer> timer_;
    std::unique_ptr<kelvra::TimerSource::Timer> initializeCheck_;
    std::unique_ptr<kelvra::TimerSource::Timer> connectedDiagnostics_;
    TrafficCounters counters_;
    // The run of the poll in flight, if any: at most one poll per run waits for its answer.
    std::optional<std::uint64_t> pollInFlightRun_;
    std::optional<kelvra::Clock::MonotonicTime> lastTrafficLogDate_;
    std::optional<kelvra::Clock::MonotonicTime> lastProviderDebugLogDate_;
    std::optional<kelvra::Clock::MonotonicTime> lastNetworkSnapshotLogDate_;
    std::optional<kelvra::Clock::MonotonicTime> lastAppNetworkProbeDate_;
    bool didScheduleConnectedDiagnostics_ = false;
    std::unique_ptr<QObject> quitWatcher_;
};

} // namespace morvane_vless_linux
