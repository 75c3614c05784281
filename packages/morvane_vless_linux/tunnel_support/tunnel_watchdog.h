#pragma once

// The tunnel's own health watch: a check 2 s after start, then every 60 s, 2 s after the network
// path becomes usable again and 1.5 s after wake. Three failed checks in a row end the tunnel.

#include "kelvra/dispatch/dispatch.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane_vless_linux {

namespace dispatch = kelvra::dispatch;

struct TunnelWatchdogFailurePolicy {
    int failureThreshold = 3;
    int consecutiveFailures = 0;

    // A success resets the count (false); a failure counts and says whether the threshold is reached.
    bool record(bool success)
    {
        if (success) {
            consecutiveFailures = 0;
            return false;
        }
        ++consecutiveFailures;
        return consecutiveFailures >= failureThreshold;
    }
    void reset() { consecutiveFailures = 0; }
    bool operator==(const TunnelWatchdogFailurePolicy &) const = default;
};

// Reports whether the machine has a usable network: a default route of the main table through an
// up interface with an IPv4 address, other than the tunnel's own device. Only changes are reported:
// the path becoming usable or unusable, or moving to another default route's interface or gateway.
class PathMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;
    virtual ~PathMonitor() = default;
};
using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>(dispatch::Queue &queue, PathMonitor::Handler)>;

// The rtnetlink monitor; `excludedInterface` names the tunnel's device.
std::unique_ptr<PathMonitor> makeRouteMonitor(
    dispatch::Queue &queue, PathMonitor::Handler handler, std::function<std::string()> excludedInterface);
// The network the machine uses: whether it is usable, and through which default route (the
// preferred one through an up interface with an IPv4 address, other than the tunnel's device).
struct NetworkPath {
    bool satisfied = false;
    std::string interface;
    std::string gateway; // as the kernel's route table writes it
    bool operator==(const NetworkPath &) const = default;
};
NetworkPath currentNetworkPath(const std::string &excludedInterface);
// The current status, as the monitor computes it.
bool networkPathSatisfied(const std::string &excludedInterface);

struct WatchdogProbes {
    std::function<std::string(int port)> inbound;
    std::function<std::string(int port)> connect;
    std::function<std::string(int port)> http;
    static WatchdogProbes real(const std::string &target);
};

class TunnelWatchdog : public std::enable_shared_from_this<TunnelWatchdog> {
public:
    struct Hooks {
        std::function<bool()> stopRequested;
        std::function<bool()> forwarderRunning;
        std::function<std::optional<std::filesystem::path>()> fwdLogFile;
        std::function<void(const std::string &message, int code)> reportTerminalFailure;
    };

    TunnelWatchdog(dispatch::Queue &queue, WatchdogProbes probes, PathMonitorFactory pathMonitors, Hooks hooks);

    dispatch::Queue &queue() { return queue_; }

    // These run on the queue.
    void start(int port);
    void stop();
    void suspend(); // sleep
    void resume(); // wake: resets the count and schedules a "wake" check after 1.5 s
    void perform(const std::string &trigger);
    void pathChanged(bool satisfied);
    const TunnelWatchdogFailurePolicy &policy() const { return policy_; }
    bool suspended() const { return suspended_; }

    // From any thread: a check on the queue after the delay.
    void schedule(const std::string &trigger, dispatch::Duration delay);

private:
    dispatch::Queue &queue_;
    WatchdogProbes probes_;
    PathMonitorFactory pathMonitors_;
    Hooks hooks_;
    std::unique_ptr<dispatch::RepeatingTimer> timer_;
    std::unique_ptr<PathMonitor> pathMonitor_;
    TunnelWatchdogFailurePolicy policy_ {3, 0};
    bool suspended_ = false;
    std::optional<int> inboundPort_;
};

} // namespace morvane_vless_linux
