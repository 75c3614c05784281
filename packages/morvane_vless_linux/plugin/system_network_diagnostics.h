#pragma once

// The host's network diagnostics: the machine's IPv4 DNS servers, stored with each tunnel
// configuration, and the hooks for the network snapshot and the direct-network probe that the
// bridge runs at its status timer's moments.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_vless_linux {

// One server of systemd-resolved's "DNS" property: link index (0 for global), address family and
// address bytes.
struct ResolvedDnsServer {
    int linkIndex = 0;
    int family = 0;
    std::vector<std::uint8_t> address;
};

struct DnsSources {
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    // Resolved's servers, or nothing when resolved cannot be asked.
    std::function<std::optional<std::vector<ResolvedDnsServer>>()> askResolved;
};

// The "nameserver" entries of a resolv.conf text, IPv4 only, in order, without duplicates.
std::vector<std::string> resolvConfServers(std::string_view text);
// The IPv4 servers of resolved's answer, in order, without duplicates.
std::vector<std::string> resolvedIpv4Servers(const std::vector<ResolvedDnsServer> &servers);

// Resolved's servers over the system bus (or the bus at busAddress).
std::optional<std::vector<ResolvedDnsServer>> askResolvedOverDbus(const std::string &busAddress = {});

// The machine's IPv4 DNS servers: resolv.conf's, or resolved's uplink servers when resolv.conf
// names only resolved's local stub. Logs what it found.
std::vector<std::string> currentDNSServers(const DnsSources &sources);
std::vector<std::string> currentDNSServers();

// The network snapshot and the direct-network probe, run by the status timer. Both only write to
// the debug log; this base takes neither.
class NetworkDiagnostics {
public:
    virtual ~NetworkDiagnostics() = default;
    virtual void logSnapshot(const std::string &reason) { (void)reason; }
    virtual void logProbe(const std::string &reason) { (void)reason; }
    // The tunnel the probes were asked for is going: a probe not begun yet never begins, and one
    // under way takes no further step. Outside the tunnel they would reach out from the
    // machine's own address.
    virtual void cancelProbes() { }
};

} // namespace morvane_vless_linux
