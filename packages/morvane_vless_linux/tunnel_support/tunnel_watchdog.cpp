/*
 * TunnelWatchdog runs three probes against the local inbound port on its queue: 2 s after start
 * and then every 60 s from a repeating timer, 2 s after the path monitor reports a usable network,
 * and 1.5 s after resume. A passing check clears the failure count in policy_; failing checks add
 * to it, and once record() says the threshold is reached the terminal-failure hook is called.
 * RouteMonitor runs its own thread that blocks on a netlink route socket and an eventfd. Each
 * burst of messages leads to one evaluation on the queue 200 ms later, and the handler is called
 * only when the recomputed NetworkPath differs from the last one.
 */
#include "tunnel_watchdog.h"

#include "morvane_vless_linux/tunnel_errors.h"
#include "tunnel_log.h"
#include "tunnel_probes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {

using namespace std::chrono_literals;

WatchdogProbes WatchdogProbes::real(const std::string &target)
{
    // The inbound probe needs only the port; the connect and HTTP probes each capture their own
    // copy of target.
    return WatchdogProbes {socksInboundHealthCheck,
        [target](int port) { return socksConnectHealthCheck(port, target); },
        [target](int port) { return socksHTTPHealthCheck(port, target); }};
}

TunnelWatchdog::TunnelWatchdog(
    dispatch::Queue &queue, WatchdogProbes probes, PathMonitorFactory pathMonitors, Hooks hooks)
    : queue_(queue)
    , probes_(std::move(probes))
    , pathMonitors_(std::move(pathMonitors))
    , hooks_(std::move(hooks))
{
}

void TunnelWatchdog::start(int port)
{
    inboundPort_ = port;
    policy_.reset();
    suspended_ = false;
    // The old timer is destroyed before the new one is made, so a second start() leaves only one
    // repeating timer running.
    timer_.reset();
    // Callbacks hold only a weak pointer, so queued work never keeps the watchdog alive and does
    // nothing once it is gone; this needs the watchdog to be owned by a shared_ptr.
    std::weak_ptr<TunnelWatchdog> weak = weak_from_this();
    timer_ = std::make_unique<dispatch::RepeatingTimer>(queue_, 2s, 60s, [weak] {
        if (auto self = weak.lock()) {
            self->perform("periodic");
        }
    });
    // The previous monitor (and its thread) goes first; with no factory there are no path-change
    // checks.
    pathMonitor_.reset();
    if (pathMonitors_) {
        pathMonitor_ = pathMonitors_(queue_, [weak](bool satisfied) {
            if (auto self = weak.lock()) {
                self->pathChanged(satisfied);
            }
        });
    }
}

void TunnelWatchdog::stop()
{
    // Checks already queued through schedule() still arrive, but perform() returns early while
    // suspended and with no port.
    suspended_ = true;
    policy_.reset();
    timer_.reset();
    pathMonitor_.reset();
    inboundPort_.reset();
}

void TunnelWatchdog::suspend()
{
    // The timer keeps firing; perform() ignores it until resume().
    suspended_ = true;
    policy_.reset();
}

void TunnelWatchdog::resume()
{
    suspended_ = false;
    // Resetting the count keeps failures from before the sleep from counting toward the wake
    // check.
    policy_.reset();
    schedule("wake", 1500ms);
}

void TunnelWatchdog::pathChanged(bool satisfied)
{
    debugLog(std::string("Network path changed status=") + (satisfied ? "satisfied" : "unsatisfied"));
    if (satisfied) {
        // Failures during the outage are forgotten; a path turning unsatisfied is only logged.
        policy_.reset();
        schedule("path-change", 2s);
    }
}

void TunnelWatchdog::schedule(const std::string &trigger, dispatch::Duration delay)
{
    std::weak_ptr<TunnelWatchdog> weak = weak_from_this();
    queue_.asyncAfter(delay, [weak, trigger] {
        if (auto self = weak.lock()) {
            self->perform(trigger);
        }
    });
}

void TunnelWatchdog::perform(const std::string &trigger)
{
    // Nothing is probed or counted while suspended, stopping, without a forwarder, or before
    // start().
    if (suspended_ || hooks_.stopRequested() || !hooks_.forwarderRunning() || !inboundPort_) {
        return;
    }
    // All three probes run even when an earlier one fails, so the log line shows every result.
    const std::string inbound = probes_.inbound(*inboundPort_);
    const std::string connect = probes_.connect(*inboundPort_);
    const std::string http = probes_.http(*inboundPort_);
    // Trimming the forwarder log shares the debug store's lock, and its errors are dropped so they
    // never affect the check.
    if (auto file = hooks_.fwdLogFile ? hooks_.fwdLogFile() : std::nullopt) {
        TunnelDebugStore::shared().withLock([&](const auto &) {
            try {
                TunnelFileLog::trimIfNeeded(*file, fwdLogCap, fwdLogRetained);
            } catch (const std::exception &) {
            }
        });
    }
    // rfind at position 0 is a prefix test: each result must begin with "ok".
    const bool success = inbound.rfind("ok", 0) == 0 && connect.rfind("ok", 0) == 0 && http.rfind("ok", 0) == 0;
    debugLog("Watchdog " + trigger + ": success=" + (success ? "true" : "false") + " inbound=[" + inbound
        + "] connect=[" + connect + "] http=[" + http + "]");
    if (success) {
        infoLog("Tunnel watchdog " + trigger + " passed");
        policy_.record(true);
        return;
    }
    errorLog("Tunnel watchdog " + trigger + " failed");
    // With a threshold of 3, the third failure in a row reports; because the count is not reset
    // here, every further failure reports again.
    if (policy_.record(false)) {
        hooks_.reportTerminalFailure(
            "Tunnel watchdog failed " + std::to_string(policy_.consecutiveFailures) + " consecutive checks",
            trafficStoppedCode);
    }
}

// --- Network path -------------------------------------------------------------------------

NetworkPath currentNetworkPath(const std::string &excludedInterface)
{
    // The main table's default routes of this network namespace, other than the tunnel's.
    struct DefaultRoute {
        std::string interface;
        std::string gateway;
        long metric = 0;
    };
    // Each row holds hexadecimal fields in the order Iface, Destination, Gateway, Flags, RefCnt,
    // Use, Metric, Mask; a default route has destination and mask both "00000000".
    std::ifstream routes("/proc/self/net/route");
    std::string line;
    std::getline(routes, line); // header
    std::vector<DefaultRoute> defaults;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refcnt, use, mask;
        long metric = 0;
        fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask;
        if (destination == "00000000" && mask == "00000000" && name != excludedInterface) {
            defaults.push_back({name, gateway, metric});
        }
    }
    // A lower metric is preferred; stable_sort keeps table order among equal metrics.
    std::stable_sort(
        defaults.begin(), defaults.end(), [](const auto &a, const auto &b) { return a.metric < b.metric; });
    ifaddrs *addresses = nullptr;
    // Returning before or on a failed getifaddrs leaves nothing to free; the result is an
    // unsatisfied path with empty fields.
    if (defaults.empty() || ::getifaddrs(&addresses) != 0) {
        return {};
    }
    // The preferred default route through an up interface with an IPv4 address.
    NetworkPath path;
    for (const DefaultRoute &route : defaults) {
        // The inner loop ends at the first matching address, and the outer loop stops at the first
        // route that matched.
        for (ifaddrs *entry = addresses; entry != nullptr && !path.satisfied; entry = entry->ifa_next) {
            if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) != 0
                && route.interface == entry->ifa_name) {
                path = {true, route.interface, route.gateway};
            }
        }
        if (path.satisfied) {
            break;
        }
    }
    ::freeifaddrs(addresses);
    // Unsatisfied with empty fields when no default route's interface is up with an IPv4 address.
    return path;
}

bool networkPathSatisfied(const std::string &excludedInterface)
{
    return currentNetworkPath(excludedInterface).satisfied;
}

namespace {

class RouteMonitor final : public PathMonitor {
public:
    RouteMonitor(dispatch::Queue &queue, Handler handler, std::function<std::string()> excludedInterface)
        : state_(std::make_shared<State>(queue, std::move(handler), std::move(excludedInterface)))
    {
        // The starting path is recorded synchronously, so the handler fires only on a later
        // change, not for the state at construction.
        state_->last = currentNetworkPath(state_->excludedInterface());
        socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        sockaddr_nl address {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        // On any setup failure no thread starts and the monitor stays silent; whatever did open is
        // closed by the destructor.
        if (socket_ < 0 || wake_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            errorLog("Network path monitor unavailable");
            return;
        }
        // The thread uses this, so the destructor must join it before the members go away.
        thread_ = std::thread([this] { run(); });
    }

    ~RouteMonitor() override
    {
        // Set before waking the thread so an evaluation already queued also sees it and returns.
        state_->stopped = true;
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (socket_ >= 0) {
            ::close(socket_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

private:
    // Shared with queued evaluations through a weak pointer, so one that runs after the monitor is
    // destroyed finds no state or the stopped flag.
    struct State {
        dispatch::Queue &queue;
        Handler handler;
        std::function<std::string()> excludedInterface;
        std::atomic<bool> stopped {false};
        std::atomic<bool> evaluationPending {false};
        NetworkPath last; // touched on the queue only
    };

    void run()
    {
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            // An interrupted poll is retried; any other poll error ends the thread without notice.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // A write to the eventfd (from the destructor) or the stopped flag ends the loop.
            if (fds[1].revents != 0 || state_->stopped) {
                return;
            }
            // Each message is drained but not parsed; ENOBUFS means messages were lost, so it
            // still leads to an evaluation.
            if (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno != ENOBUFS) {
                continue;
            }
            // Changes come in bursts (a device, its address, its routes): look once they settle.
            if (!state_->evaluationPending.exchange(true)) {
                std::weak_ptr<State> weak = state_;
                state_->queue.asyncAfter(200ms, [weak] {
                    auto state = weak.lock();
                    if (!state || state->stopped) {
                        return;
                    }
                    // Cleared before evaluating, so messages arriving during the evaluation queue
                    // another one.
                    state->evaluationPending = false;
                    // Another network (the default route's interface or gateway) is a change too.
                    const NetworkPath path = currentNetworkPath(state->excludedInterface());
                    if (path != state->last) {
                        state->last = path;
                        state->handler(path.satisfied);
                    }
                });
            }
        }
    }

    std::shared_ptr<State> state_;
    int socket_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace

std::unique_ptr<PathMonitor> makeRouteMonitor(
    dispatch::Queue &queue, PathMonitor::Handler handler, std::function<std::string()> excludedInterface)
{
    return std::make_unique<RouteMonitor>(queue, std::move(handler), std::move(excludedInterface));
}

} // namespace morvane_vless_linux
