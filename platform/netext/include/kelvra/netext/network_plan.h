#pragma once

// The tunnel's network settings turned into data: the addresses, routes, policy rules and DNS
// change the service applies, in order, and removes again. Pure functions, no system calls.

#include "kelvra/netext/network_settings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kelvra::netext {

inline constexpr std::uint32_t mainTable = 254;

// An IPv4 address with a prefix length; the address is in host byte order.
struct Ipv4Prefix {
    std::uint32_t address = 0;
    int length = 0;

    bool operator==(const Ipv4Prefix &) const = default;
};

// An IPv6 address (network byte order) with a prefix length.
struct Ipv6Prefix {
    std::array<std::uint8_t, 16> address {};
    int length = 0;

    bool operator==(const Ipv6Prefix &) const = default;
};

// Link-local and unique-local unicast: of these, link-local and the unique-local subnets of the
// machine's own links are the IPv6 destinations left to the main table while the tunnel is up.
inline constexpr Ipv6Prefix ipv6LinkLocal {{0xfe, 0x80}, 10};
inline constexpr Ipv6Prefix ipv6UniqueLocal {{0xfc}, 7};

// Strict dotted-quad parsing: four decimal parts 0-255, no leading zeros, no spaces, nothing else.
std::optional<std::uint32_t> parseIpv4Address(std::string_view text);
// A dotted mask whose set bits are contiguous from the top ("255.255.255.0" gives 24).
std::optional<int> prefixLengthFromMask(std::string_view text);
std::string formatIpv4(std::uint32_t address);
// "10.0.0.0/8", "default" for 0.0.0.0/0, and a bare address for a /32.
std::string formatPrefix(const Ipv4Prefix &prefix);
// "fe80::/10", "default" for ::/0, and a bare address for a /128.
std::string formatPrefix(const Ipv6Prefix &prefix);
// "fe80::/10" and the like; nothing unless the text is an IPv6 address, "/" and a length 0-128.
std::optional<Ipv6Prefix> parseIpv6Prefix(std::string_view text);
// The prefix with its host bits cleared.
Ipv4Prefix maskedPrefix(const Ipv4Prefix &prefix);
Ipv6Prefix maskedPrefix(const Ipv6Prefix &prefix);

// Where the tunnel's policy routing lives: its own table and a range of rule priorities.
// Both are our mark: teardown deletes what carries them and nothing else.
struct RoutingMarks {
    std::uint32_t table = 0;
    std::uint32_t firstPriority = 0;
    std::uint32_t lastPriority = 0;

    bool ownsPriority(std::uint32_t priority) const { return priority >= firstPriority && priority <= lastPriority; }
};

// The metric of the refusing twin of each tunnel route: it is used only once the TUN device and
// its routes are gone.
inline constexpr std::uint32_t unreachableRouteMetric = 4294967295u;

// A route in the tunnel table, out through the TUN device; or, for an unreachable one, the
// refusal that takes its place when the device is gone (metric unreachableRouteMetric).
struct PlannedRoute {
    std::uint32_t table = 0;
    Ipv4Prefix destination; // host bits cleared
    std::optional<std::uint32_t> gateway; // host byte order
    bool unreachable = false;

    bool operator==(const PlannedRoute &) const = default;
};

enum class RuleFamily { ipv4, ipv6 };
enum class RuleAction {
    lookup, // look `table` up
    unreachable, // refuse the packet at once ("network is unreachable")
};

// A policy rule: it looks a table up (main or the tunnel table) or refuses what it matches.
struct PlannedRule {
    std::uint32_t priority = 0;
    bool invert = false; // "not": the selectors must not match
    std::optional<Ipv4Prefix> destination; // "to <prefix>", host bits cleared (IPv4 rules)
    std::optional<uid_t> uid; // "uidrange <uid>-<uid>"
    std::optional<std::uint32_t> suppressPrefixLength; // "suppress_prefixlength <n>"
    std::uint32_t table = 0; // 0 for a rule that refuses
    RuleFamily family = RuleFamily::ipv4;
    RuleAction action = RuleAction::lookup;
    std::optional<Ipv6Prefix> destination6; // "to <prefix>" of an IPv6 rule
    std::optional<std::uint8_t> ipProtocol; // "ipproto <n>" (IPPROTO_UDP, IPPROTO_TCP)
    std::optional<std::uint16_t> destinationPort; // "dport <n>"

    bool operator==(const PlannedRule &) const = default;
};

// Per-link DNS: the servers, the domains they answer ("." for every name) and whether the link
// takes the queries no other link claims.
struct PlannedDns {
    std::vector<std::uint32_t> servers;
    std::vector<std::string> routingDomains;
    bool defaultRoute = false;

    bool operator==(const PlannedDns &) const = default;
};

// The tunnel's own table and rule priorities unless the service is configured otherwise.
inline constexpr RoutingMarks defaultRoutingMarks {51871, 31800, 31899};

// The most included (and the most excluded) routes an extension may ask for.
inline constexpr std::size_t maximumRoutes = 1024;

struct NetworkPlan {
    std::vector<Ipv4Prefix> addresses; // interface addresses, host bits kept
    std::optional<int> mtu;
    std::vector<PlannedRoute> routes;
    std::vector<PlannedRule> rules; // in priority order
    std::optional<PlannedDns> dns;

    bool operator==(const NetworkPlan &) const = default;
};

struct PlanResult {
    std::optional<NetworkPlan> plan;
    std::string error; // why the settings cannot be applied, when there is no plan
};

// The most local subnets left to the main table.
inline constexpr std::size_t maximumLocalSubnets = 64;

// Whether main may decide for a connected subnet: only one inside private-use space (10/8,
// 172.16/12, 192.168/16, 100.64/10, 169.254/16). Any other netmask a network hands out (a /8
// around a public web host, 0.0.0.0) does not take that block out of the tunnel.
bool isPrivateUseSubnet(const Ipv4Prefix &subnet);

// The routes and rules for the extension running as extensionUid, in the way of wg-quick:
//   tunnel table: each included route, out through the TUN device, and an unreachable twin of
//     each at the highest metric, so that traffic bound for the tunnel is refused, not sent by
//     main, once the device is gone (the extension or the service died);
//   first priority: uidrange <uid> lookup main, for IPv4 and IPv6 (the extension's own traffic,
//     its DNS included, is never the tunnel's);
//   then: to <excluded prefix> lookup main, one per distinct excluded prefix, the most specific
//     first (the user's bypass list decides for DNS too: a resolver inside it is asked directly);
//   last priority but three: ipproto udp|tcp dport 53 lookup <tunnel table>, and at the next the
//     same unreachable, and for IPv6 unreachable (nobody else's DNS leaves outside the tunnel,
//     whichever resolver resolv.conf names, on whichever local subnet);
//   last priority but one: to <local subnet> lookup main, one per private-use subnet the
//     machine's own interfaces reach directly (localSubnets: the first maximumLocalSubnets
//     usable ones are kept, so the caller lists the subnet of the default gateway first, then
//     the rest of its link), and IPv6 to fe80::/10 and to each unique-local subnet (inside
//     fc00::/7) of the machine's links (localSubnets6, capped alike) lookup main;
//   last priority: not uidrange <uid> lookup <tunnel table>, and for IPv6 not uidrange <uid>
//     unreachable (nobody else's IPv6 leaves).
// Main decides nothing else: a route the local network adds (0.0.0.0/1 via its gateway, say)
// does not pull traffic out of the tunnel, nor does a unique-local prefix routed beyond the link.
// Multicast IPv6 (neighbour discovery) is the local table's, before any of these.
// Every address, mask and domain is parsed strictly; a bad one refuses the whole settings, and so
// does an MTU outside 576-65535, an unspecified, loopback or multicast interface address or DNS
// server, and more routes than maximumRoutes.
PlanResult planNetwork(const TunnelNetworkSettings &settings, uid_t extensionUid, const RoutingMarks &marks,
    const std::vector<Ipv4Prefix> &localSubnets = {}, const std::vector<Ipv6Prefix> &localSubnets6 = {});

// The service's check of settings before they go to the applier: nothing when they plan,
// otherwise why not.
std::optional<std::string> checkNetworkSettings(
    const TunnelNetworkSettings &settings, uid_t extensionUid, const RoutingMarks &marks = defaultRoutingMarks);

// The "ip" form of each item, for the journal: "default via 198.18.0.1 dev kvtun0 table 51871",
// "unreachable default table 51871 metric 4294967295", "ipproto udp dport 53 lookup 51871 priority 31896",
// "not uidrange 998 lookup 51871 priority 31899", "-6 not uidrange 998 unreachable priority 31899".
std::string describeRoute(const PlannedRoute &route, std::string_view device);
std::string describeRule(const PlannedRule &rule);

} // namespace kelvra::netext
