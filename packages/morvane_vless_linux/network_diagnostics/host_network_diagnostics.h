#pragma once

// The host's network reports for the debug log: a snapshot of routes, rules, DNS and interfaces
// from the system's tools, and a direct-network probe (raw HTTP over TCP, unbound and bound to the
// route's interface, plus one HTTPS request), both outside any proxy. Both run on a pool of low
// priority of their own and only write to the debug log.

#include "system_network_diagnostics.h"

#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane_vless_linux {

// The interface after "dev" in an `ip route get` or `ip route show` answer's first route.
std::optional<std::string> parseRouteInterface(std::string_view output);

// The tunnel devices worth a look, in the system's order, the last four at most: the tunnel
// service's own device and every "tun…" or "utun…" device.
std::vector<std::string> tunnelInterfaces(const std::vector<std::string> &names);

// Runs the tool (no shell) and gives its output and error text together, at most 6000 characters;
// "failed: " and the reason when it cannot be run.
std::string runTool(const std::string &executable, const std::vector<std::string> &arguments);

// One HTTP request over TCP to an IPv4 address, optionally bound to an interface; one result line.
std::string rawHttpProbe(const std::string &name, const std::string &host, int port, const std::string &path,
    const std::optional<std::string> &boundInterface, std::chrono::milliseconds limit = std::chrono::seconds(6));

class HostNetworkDiagnostics final : public NetworkDiagnostics {
public:
    struct Options {
        std::string firstResolver; // the first of the deployment's tunnel DNS servers when empty
        std::string secondResolver;
        int probePort = 80;
        std::string checkUrl; // https://<direct probe host>/generate_204 when empty
        std::filesystem::path resolvConf = "/etc/resolv.conf";
    };

    HostNetworkDiagnostics();
    explicit HostNetworkDiagnostics(Options options);
    ~HostNetworkDiagnostics() override;

    void logSnapshot(const std::string &reason) override;
    void logProbe(const std::string &reason) override;
    void cancelProbes() override;

    // The reports themselves, run on the caller's thread; the probe hands each line on as it ends
    // and takes each of its steps only while `wanted` says so.
    std::string snapshotReport(const std::string &reason) const;
    void probe(
        const std::string &reason, const std::function<void(const std::string &)> &line,
        const std::function<bool()> &wanted = [] { return true; }) const;

    void waitForReports() { pool_.waitForDone(); }

private:
    Options options_;
    // Moved on by cancelProbes: a probe asked for under an earlier value is no longer wanted.
    std::atomic<std::uint64_t> probeGeneration_ {0};
    QThreadPool pool_;
};

} // namespace morvane_vless_linux
