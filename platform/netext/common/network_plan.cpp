/*
 * Checks tunnel network settings and turns them into a NetworkPlan of interface addresses, routes
 * in a dedicated table, policy rules and DNS settings, or into a refusal text. planNetwork
 * enforces size limits, parses every address with the strict helpers here and drops duplicates.
 * Only when IPv4 included routes exist does it add routes and a ladder of rules from
 * marks.firstPriority to marks.lastPriority. describeRoute and describeRule render plan entries as
 * ip route and ip rule style text. checkNetworkSettings uses planNetwork purely for validation.
 */
#include "kelvra/netext/network_plan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <iterator>
#include <netinet/in.h>

namespace kelvra::netext {

namespace {

// Every IPv4 host must take datagrams of 576 bytes; a smaller tunnel breaks DNS and TCP.
constexpr int minimumMtu = 576;
constexpr int maximumMtu = 65535;
constexpr std::size_t maximumRemoteAddress = 253;
constexpr std::size_t maximumAddresses = 16;
constexpr std::size_t maximumDnsServers = 16;
constexpr std::size_t maximumMatchDomains = 256;
constexpr std::size_t maximumDomainLength = 253;
constexpr std::size_t maximumLabelLength = 63;

// Netmask with the top length bits set, e.g. 24 gives 0xffffff00. Zero needs its own case because
// shifting a 32-bit value by 32 is undefined.
std::uint32_t maskBits(int length)
{
    return length == 0 ? 0u : ~std::uint32_t {0} << (32 - length);
}

std::optional<Ipv4Prefix> parseRoutePrefix(const Ipv4Route &route)
{
    const auto address = parseIpv4Address(route.destination);
    const auto length = prefixLengthFromMask(route.subnetMask);
    if (!address || !length) {
        return std::nullopt;
    }
    return maskedPrefix(Ipv4Prefix {*address, *length});
}

// A DNS name as resolvers take it: labels of letters, digits, '-' and '_', one trailing dot allowed.
std::optional<std::string> normalisedDomain(std::string_view text)
{
    // Only one trailing dot is stripped: "example.com." becomes "example.com", while
    // "example.com.." keeps an empty last label and is refused. Letter case is kept.
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > maximumDomainLength) {
        return std::nullopt;
    }
    std::size_t labelLength = 0;
    for (const char c : text) {
        if (c == '.') {
            // A leading dot or two dots in a row give an empty label.
            if (labelLength == 0) {
                return std::nullopt;
            }
            labelLength = 0;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return std::nullopt;
        }
        if (++labelLength > maximumLabelLength) {
            return std::nullopt;
        }
    }
    if (labelLength == 0) {
        return std::nullopt;
    }
    return std::string(text);
}

// Addresses that never name a tunnel's own end or a resolver: "this network" (0.0.0.0/8),
// loopback (127.0.0.0/8) and multicast (224.0.0.0/4).
const char *unusableAddressKind(std::uint32_t address)
{
    // Judged from the top bits only: a first octet of 0 or 127, or top four bits 1110, which
    // covers first octets 224 to 239.
    if ((address >> 24) == 0) {
        return "an unspecified address";
    }
    if ((address >> 24) == 127) {
        return "a loopback address";
    }
    if ((address >> 28) == 0xe) {
        return "a multicast address";
    }
    return nullptr;
}

// Whether main may decide for a local subnet: a private-use IPv4 one, a unique-local IPv6 one.
bool isMainsLocalSubnet(const Ipv4Prefix &subnet)
{
    // The length is range-checked before isPrivateUseSubnet uses it to build a mask.
    return subnet.length >= 0 && subnet.length <= 32 && isPrivateUseSubnet(subnet);
}

// The top seven bits of the first byte are compared with ipv6UniqueLocal's, and the subnet may be
// no wider than that block.
bool isMainsLocalSubnet(const Ipv6Prefix &subnet)
{
    return subnet.length >= ipv6UniqueLocal.length && subnet.length <= 128
        && (subnet.address[0] & 0xfe) == ipv6UniqueLocal.address[0];
}

// The local subnets main still decides for: those it may, host bits cleared, each once, the first
// maximumLocalSubnets in the caller's order, then the most specific first.
template <typename Prefix> std::vector<Prefix> usableLocalSubnets(const std::vector<Prefix> &subnets)
{
    std::vector<Prefix> usable;
    for (const Prefix &subnet : subnets) {
        if (usable.size() == maximumLocalSubnets) {
            break;
        }
        if (!isMainsLocalSubnet(subnet)) {
            continue;
        }
        const Prefix masked = maskedPrefix(subnet);
        if (std::find(usable.begin(), usable.end(), masked) == usable.end()) {
            usable.push_back(masked);
        }
    }
    // Longer prefixes come first and ties go by address, so the result does not depend on input
    // order.
    std::sort(usable.begin(), usable.end(), [](const Prefix &a, const Prefix &b) {
        return a.length != b.length ? a.length > b.length : a.address < b.address;
    });
    return usable;
}

// A rule for port 53 and one IP protocol; table 0 makes it unreachable, any other table a lookup
// there.
PlannedRule dnsRule(RuleFamily family, std::uint32_t priority, std::uint8_t protocol, std::uint32_t table)
{
    PlannedRule rule;
    rule.family = family;
    rule.priority = priority;
    rule.ipProtocol = protocol;
    rule.destinationPort = 53;
    rule.table = table;
    rule.action = table == 0 ? RuleAction::unreachable : RuleAction::lookup;
    return rule;
}

// A result with no plan, carrying the reason.
PlanResult refuse(std::string why)
{
    return PlanResult {std::nullopt, std::move(why)};
}

} // namespace

bool isPrivateUseSubnet(const Ipv4Prefix &subnet)
{
    static constexpr Ipv4Prefix privateUse[] = {
        {0x0a000000u, 8}, // 10.0.0.0/8
        {0xac100000u, 12}, // 172.16.0.0/12
        {0xc0a80000u, 16}, // 192.168.0.0/16
        {0x64400000u, 10}, // 100.64.0.0/10, shared address space
        {0xa9fe0000u, 16}, // 169.254.0.0/16, link-local
    };
    return std::any_of(std::begin(privateUse), std::end(privateUse), [&](const Ipv4Prefix &block) {
        return subnet.length >= block.length && (subnet.address & maskBits(block.length)) == block.address;
    });
}

std::optional<std::uint32_t> parseIpv4Address(std::string_view text)
{
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t position = 0;
    while (parts < 4) {
        if (parts > 0) {
            if (position >= text.size() || text[position] != '.') {
                return std::nullopt;
            }
            ++position;
        }
        const std::size_t start = position;
        unsigned value = 0;
        while (position < text.size() && position - start < 3 && text[position] >= '0' && text[position] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[position] - '0');
            ++position;
        }
        const std::size_t digits = position - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        address = (address << 8) | value;
        ++parts;
    }
    if (position != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::optional<int> prefixLengthFromMask(std::string_view text)
{
    const auto mask = parseIpv4Address(text);
    if (!mask) {
        return std::nullopt;
    }
    int length = 0;
    while (length < 32 && (*mask & (std::uint32_t {1} << (31 - length)))) {
        ++length;
    }
    if (*mask != maskBits(length)) {
        return std::nullopt;
    }
    return length;
}

std::string formatIpv4(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "."
        + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// A /0 with address 0 prints as "default", and a /32 as a bare address.
std::string formatPrefix(const Ipv4Prefix &prefix)
{
    if (prefix.length == 0 && prefix.address == 0) {
        return "default";
    }
    if (prefix.length == 32) {
        return formatIpv4(prefix.address);
    }
    return formatIpv4(prefix.address) + "/" + std::to_string(prefix.length);
}

Ipv4Prefix maskedPrefix(const Ipv4Prefix &prefix)
{
    return {prefix.address & maskBits(prefix.length), prefix.length};
}

// Clears every bit from position length on; a /64 keeps bytes 0 to 7 and zeroes bytes 8 to 15.
Ipv6Prefix maskedPrefix(const Ipv6Prefix &prefix)
{
    Ipv6Prefix masked = prefix;
    for (int bit = prefix.length; bit < 128; ++bit) {
        masked.address[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return masked;
}

std::string formatPrefix(const Ipv6Prefix &prefix)
{
    if (prefix.length == 0 && prefix.address == Ipv6Prefix {}.address) {
        return "default";
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, prefix.address.data(), text, sizeof(text));
    if (prefix.length == 128) {
        return text;
    }
    return std::string(text) + "/" + std::to_string(prefix.length);
}

// The text before the slash must be an IPv6 address inet_pton accepts, and the text after it a
// whole decimal 0 to 128. "fd00::/8" parses; "fd00::/" and "fd00::/8x" do not. Host bits are kept,
// not cleared.
std::optional<Ipv6Prefix> parseIpv6Prefix(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    const std::string address(text.substr(0, slash));
    const std::string_view length = text.substr(slash + 1);
    Ipv6Prefix prefix;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), prefix.length);
    if (error != std::errc {} || end != length.data() + length.size() || length.empty() || prefix.length < 0
        || prefix.length > 128 || ::inet_pton(AF_INET6, address.c_str(), prefix.address.data()) != 1) {
        return std::nullopt;
    }
    return prefix;
}

// Checks run in a fixed order and the first failure is returned, so a bad DNS server is only
// reported once the IPv4 part has passed. Duplicates in the input are dropped rather than refused.
PlanResult planNetwork(const TunnelNetworkSettings &settings, uid_t extensionUid, const RoutingMarks &marks,
    const std::vector<Ipv4Prefix> &localSubnets, const std::vector<Ipv6Prefix> &localSubnets6)
{
    if (marks.table == 0 || (marks.table >= 252 && marks.table <= 255)) {
        return refuse("routing table " + std::to_string(marks.table) + " is reserved");
    }
    // This only guarantees two priorities; the rule ladder below needs five and checks again.
    if (marks.firstPriority == 0 || marks.lastPriority < marks.firstPriority + 1) {
        return refuse("the rule priority range needs at least two priorities above 0");
    }

    NetworkPlan plan;
    if (settings.tunnelRemoteAddress.size() > maximumRemoteAddress) {
        return refuse("the tunnel remote address is longer than " + std::to_string(maximumRemoteAddress) + " bytes");
    }
    // Without an MTU, plan.mtu stays unset.
    if (settings.mtu) {
        if (*settings.mtu < minimumMtu || *settings.mtu > maximumMtu) {
            return refuse("MTU " + std::to_string(*settings.mtu) + " is outside " + std::to_string(minimumMtu) + "-"
                + std::to_string(maximumMtu));
        }
        plan.mtu = settings.mtu;
    }

    if (settings.ipv4) {
        const Ipv4Settings &ipv4 = *settings.ipv4;
        if (ipv4.addresses.size() != ipv4.subnetMasks.size()) {
            return refuse("IPv4 settings give " + std::to_string(ipv4.addresses.size()) + " addresses and "
                + std::to_string(ipv4.subnetMasks.size()) + " subnet masks");
        }
        if (ipv4.addresses.size() > maximumAddresses) {
            return refuse("more than " + std::to_string(maximumAddresses) + " interface addresses");
        }
        if (ipv4.includedRoutes.size() > maximumRoutes || ipv4.excludedRoutes.size() > maximumRoutes) {
            return refuse("more than " + std::to_string(maximumRoutes) + " included or excluded routes");
        }
        // Addresses keep their own prefix length and host bits, and are dropped as duplicates only
        // when address and length both match.
        for (std::size_t i = 0; i < ipv4.addresses.size(); ++i) {
            const auto address = parseIpv4Address(ipv4.addresses[i]);
            if (!address) {
                return refuse("invalid IPv4 interface address: " + ipv4.addresses[i]);
            }
            if (const char *kind = unusableAddressKind(*address)) {
                return refuse("the interface address " + ipv4.addresses[i] + " is " + kind);
            }
            const auto length = prefixLengthFromMask(ipv4.subnetMasks[i]);
            if (!length) {
                return refuse("invalid IPv4 subnet mask: " + ipv4.subnetMasks[i]);
            }
            const Ipv4Prefix prefix {*address, *length};
            if (std::find(plan.addresses.begin(), plan.addresses.end(), prefix) == plan.addresses.end()) {
                plan.addresses.push_back(prefix);
            }
        }

        for (const Ipv4Route &route : ipv4.includedRoutes) {
            const auto destination = parseRoutePrefix(route);
            if (!destination) {
                return refuse("invalid included route: " + route.destination + " mask " + route.subnetMask);
            }
            PlannedRoute planned {marks.table, *destination, std::nullopt};
            if (route.gateway) {
                planned.gateway = parseIpv4Address(*route.gateway);
                if (!planned.gateway) {
                    return refuse("invalid gateway of an included route: " + *route.gateway);
                }
            }
            // Duplicates are judged by destination alone, so a later route to the same prefix with
            // another gateway is dropped and the first gateway wins.
            const bool seen = std::any_of(plan.routes.begin(), plan.routes.end(),
                [&](const PlannedRoute &other) { return other.destination == planned.destination; });
            if (!seen) {
                plan.routes.push_back(planned);
            }
        }

        // Excluded routes are parsed and checked even when no route is included, though they only
        // become rules when one is.
        std::vector<Ipv4Prefix> excluded;
        for (const Ipv4Route &route : ipv4.excludedRoutes) {
            const auto destination = parseRoutePrefix(route);
            if (!destination) {
                return refuse("invalid excluded route: " + route.destination + " mask " + route.subnetMask);
            }
            if (std::find(excluded.begin(), excluded.end(), *destination) == excluded.end()) {
                excluded.push_back(*destination);
            }
        }
        // stable_sort keeps input order among equal lengths; longer prefixes get lower priority
        // numbers, so a narrow exclusion is matched before a wider one.
        std::stable_sort(excluded.begin(), excluded.end(),
            [](const Ipv4Prefix &a, const Ipv4Prefix &b) { return a.length > b.length; });

        // Without included routes no tunnel route or rule is planned; only addresses and DNS
        // remain.
        if (!plan.routes.empty()) {
            // Each route has an unreachable twin behind it: with the device gone, what the route
            // took is refused rather than left to main.
            const std::size_t tunnelRoutes = plan.routes.size();
            for (std::size_t i = 0; i < tunnelRoutes; ++i) {
                plan.routes.push_back({marks.table, plan.routes[i].destination, std::nullopt, true});
            }

            // The extension's own rule, the two DNS priorities and the two last ones.
            constexpr std::uint32_t fixedPriorities = 5;
            // Worked ladder: firstPriority 100 and lastPriority 110 give 11 priorities. Up to 6
            // exclusions fit at 101 to 106, the DNS rules take 107 and 108, local subnets 109 and
            // the tunnel rule 110. A seventh exclusion would reach the DNS priority, so it is
            // refused.
            const std::uint64_t available = std::uint64_t {marks.lastPriority} - marks.firstPriority + 1;
            if (excluded.size() + fixedPriorities > available) {
                return refuse(std::to_string(excluded.size()) + " excluded routes do not fit the rule priority range "
                    + std::to_string(marks.firstPriority) + "-" + std::to_string(marks.lastPriority));
            }
            std::uint32_t priority = marks.firstPriority;
            // Both families share the first priority, each sending the extension's own uid to
            // main, so its sockets are routed by main ahead of every other rule here.
            for (const RuleFamily family : {RuleFamily::ipv4, RuleFamily::ipv6}) {
                PlannedRule extension;
                extension.family = family;
                extension.priority = priority;
                extension.uid = extensionUid;
                extension.table = mainTable;
                plan.rules.push_back(extension);
            }
            ++priority;
            // Each exclusion gets its own priority and a main lookup that matches only its
            // destination.
            for (const Ipv4Prefix &prefix : excluded) {
                PlannedRule rule;
                rule.priority = priority++;
                rule.destination = prefix;
                rule.table = mainTable;
                plan.rules.push_back(rule);
            }
            // The DNS rules keep their priorities whatever the number of exclusions, so a new
            // exclusion list never moves them.
            const std::uint32_t dnsPriority = marks.lastPriority - 3;
            // IPv4 DNS from any uid is looked up in the tunnel table first. When that table has no
            // route for the server, the lookup falls through to the next priority, where port-53
            // traffic of both families is unreachable instead of reaching main.
            for (const std::uint8_t protocol : {std::uint8_t {IPPROTO_UDP}, std::uint8_t {IPPROTO_TCP}}) {
                plan.rules.push_back(dnsRule(RuleFamily::ipv4, dnsPriority, protocol, marks.table));
            }
            for (const RuleFamily family : {RuleFamily::ipv4, RuleFamily::ipv6}) {
                for (const std::uint8_t protocol : {std::uint8_t {IPPROTO_UDP}, std::uint8_t {IPPROTO_TCP}}) {
                    plan.rules.push_back(dnsRule(family, dnsPriority + 1, protocol, 0));
                }
            }
            // Local subnets go to main just before the tunnel rule, so they stay reachable by main
            // even if an included route covers them.
            for (const Ipv4Prefix &prefix : usableLocalSubnets(localSubnets)) {
                PlannedRule rule;
                rule.priority = marks.lastPriority - 1;
                rule.destination = prefix;
                rule.table = mainTable;
                plan.rules.push_back(rule);
            }
            // IPv6 link-local always goes to main, whatever localSubnets6 holds.
            std::vector<Ipv6Prefix> local6 {ipv6LinkLocal};
            const std::vector<Ipv6Prefix> uniqueLocal = usableLocalSubnets(localSubnets6);
            local6.insert(local6.end(), uniqueLocal.begin(), uniqueLocal.end());
            for (const Ipv6Prefix &local : local6) {
                PlannedRule rule;
                rule.family = RuleFamily::ipv6;
                rule.priority = marks.lastPriority - 1;
                rule.destination6 = local;
                rule.table = mainTable;
                plan.rules.push_back(rule);
            }

            // The last IPv4 rule sends everything not from the extension's uid to the tunnel
            // table; its IPv6 copy makes the same traffic unreachable, since all planned routes
            // are IPv4.
            PlannedRule tunnel;
            tunnel.priority = marks.lastPriority;
            tunnel.invert = true;
            tunnel.uid = extensionUid;
            tunnel.table = marks.table;
            plan.rules.push_back(tunnel);
            PlannedRule noIpv6 = tunnel;
            noIpv6.family = RuleFamily::ipv6;
            noIpv6.action = RuleAction::unreachable;
            noIpv6.table = 0;
            plan.rules.push_back(noIpv6);
        }
    }

    // The size limits apply even when no server is given, although nothing DNS-related is planned
    // without one.
    if (settings.dns
        && (settings.dns->servers.size() > maximumDnsServers
            || settings.dns->matchDomains.size() > maximumMatchDomains)) {
        return refuse("more than " + std::to_string(maximumDnsServers) + " DNS servers or "
            + std::to_string(maximumMatchDomains) + " match domains");
    }
    if (settings.dns && !settings.dns->servers.empty()) {
        PlannedDns dns;
        for (const std::string &server : settings.dns->servers) {
            // Servers must be usable IPv4 addresses; duplicates are dropped, keeping input order.
            const auto address = parseIpv4Address(server);
            if (!address) {
                return refuse("invalid or non-IPv4 DNS server: " + server);
            }
            if (const char *kind = unusableAddressKind(*address)) {
                return refuse("the DNS server " + server + " is " + kind);
            }
            if (std::find(dns.servers.begin(), dns.servers.end(), *address) == dns.servers.end()) {
                dns.servers.push_back(*address);
            }
        }
        const auto &matchDomains = settings.dns->matchDomains;
        // No match domains, or an empty one among them, sends every name to the tunnel: "." is
        // added and defaultRoute is set. Example: ["", "Corp.Example."] gives routing domains "."
        // and "Corp.Example".
        const bool everyName
            = matchDomains.empty() || std::find(matchDomains.begin(), matchDomains.end(), "") != matchDomains.end();
        if (everyName) {
            dns.routingDomains.push_back(".");
            dns.defaultRoute = true;
        }
        for (const std::string &domain : matchDomains) {
            if (domain.empty()) {
                continue;
            }
            const auto name = normalisedDomain(domain);
            if (!name) {
                return refuse("invalid DNS match domain: " + domain);
            }
            if (std::find(dns.routingDomains.begin(), dns.routingDomains.end(), *name) == dns.routingDomains.end()) {
                dns.routingDomains.push_back(*name);
            }
        }
        plan.dns = std::move(dns);
    }

    return PlanResult {std::move(plan), {}};
}

// Runs the whole planner only for its verdict: nullopt when a plan would be produced, otherwise
// the refusal text.
std::optional<std::string> checkNetworkSettings(
    const TunnelNetworkSettings &settings, uid_t extensionUid, const RoutingMarks &marks)
{
    PlanResult result = planNetwork(settings, extensionUid, marks);
    if (result.plan) {
        return std::nullopt;
    }
    return std::move(result.error);
}

std::string describeRoute(const PlannedRoute &route, std::string_view device)
{
    if (route.unreachable) {
        return "unreachable " + formatPrefix(route.destination) + " table " + std::to_string(route.table) + " metric "
            + std::to_string(unreachableRouteMetric);
    }
    std::string text = formatPrefix(route.destination);
    if (route.gateway) {
        text += " via " + formatIpv4(*route.gateway);
    }
    text += " dev ";
    text += device;
    text += " table " + std::to_string(route.table);
    return text;
}

// Words come in a fixed order: family, negation, destinations, uid, protocol, port, then action,
// optional suppress length and priority. Example: the tunnel rule with uid 1000, table 100 and
// priority 110 reads "not uidrange 1000 lookup 100 priority 110"; mainTable prints as "main".
std::string describeRule(const PlannedRule &rule)
{
    std::string text;
    if (rule.family == RuleFamily::ipv6) {
        text += "-6 ";
    }
    if (rule.invert) {
        text += "not ";
    }
    if (rule.destination) {
        text += "to " + formatPrefix(*rule.destination) + " ";
    }
    if (rule.destination6) {
        text += "to " + formatPrefix(*rule.destination6) + " ";
    }
    if (rule.uid) {
        text += "uidrange " + std::to_string(*rule.uid) + " ";
    }
    if (rule.ipProtocol) {
        text += *rule.ipProtocol == IPPROTO_UDP ? std::string("ipproto udp ")
            : *rule.ipProtocol == IPPROTO_TCP   ? std::string("ipproto tcp ")
                                                : "ipproto " + std::to_string(*rule.ipProtocol) + " ";
    }
    if (rule.destinationPort) {
        text += "dport " + std::to_string(*rule.destinationPort) + " ";
    }
    if (rule.action == RuleAction::unreachable) {
        text += "unreachable";
    } else {
        text += "lookup " + (rule.table == mainTable ? std::string("main") : std::to_string(rule.table));
    }
    if (rule.suppressPrefixLength) {
        text += " suppress_prefixlength " + std::to_string(*rule.suppressPrefixLength);
    }
    text += " priority " + std::to_string(rule.priority);
    return text;
}

} // namespace kelvra::netext
