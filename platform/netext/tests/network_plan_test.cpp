/*
 * Tests for the network planner and its text helpers: reading dotted quads, masks and IPv6
 * prefixes, and planNetwork, which turns tunnel settings and the machine's local subnets into
 * addresses, routes, policy rules and DNS settings, or into an error. Most tests render rules with
 * describeRule and compare them line by line, so the expected strings fix both the content and the
 * order of the rules. The shared marks give the table and the priority range that every plan here
 * uses. checkNetworkSettings is expected to refuse the same inputs that planNetwork refuses.
 */
#include "extension_settings.h"
#include "kelvra/netext/network_plan.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace kelvra::netext;
using kelvra::netext::testing::extensionSettings;

namespace {

// Table 51871 and priorities 31800 to 31899, as the expected rule lines show: the extension's own
// rule takes 31800, exclusions take the priorities after it, DNS rules take 31896 and 31897, local
// subnets take 31898 and the tunnel rules take 31899.
constexpr RoutingMarks marks {51871, 31800, 31899};
// The uid whose traffic stays out of the tunnel; it appears as "uidrange 998" in the rules.
constexpr uid_t extensionUid = 998;

std::uint32_t ip(const char *text)
{
    // The result is dereferenced without a check, so callers pass only literals that parse.
    return *parseIpv4Address(text);
}

Ipv4Prefix prefix(const char *address, int length)
{
    // Host bits are kept as given, which lets the tests check that the planner masks them.
    return {ip(address), length};
}

} // namespace

TEST(Ipv4Text, ParsesOnlyPlainDottedQuads)
{
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xffffffffu},
        {"198.18.0.1", 0xc6120001u},
        {"10.0.0.0", 0x0a000000u},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"01.2.3.4", std::nullopt}, // a leading zero reads as octal elsewhere
        {"1.2.3.256", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1..3.4", std::nullopt},
        {"0x1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
        {"1234.1.1.1", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(parseIpv4Address(text), expected) << text;
    }
}

TEST(Ipv4Text, MasksMustBeContiguous)
{
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"0.0.0.0", 0},
        {"255.0.0.0", 8},
        {"255.255.255.0", 24},
        {"255.255.255.254", 31},
        {"255.255.255.255", 32},
        {"255.0.255.0", std::nullopt},
        {"0.255.255.255", std::nullopt},
        {"255.255.255.1", std::nullopt},
        {"24", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(prefixLengthFromMask(text), expected) << text;
    }
}

TEST(NetworkPlan, ExtensionSettingsBecomeWgQuickStyleRoutesAndRules)
{
    // The entries are excluded routes (address, mask, gateway); the helper supplies the rest, and
    // the expectations below pin what it supplies: the interface address, the MTU and two DNS
    // servers.
    const auto settings = extensionSettings({
        {"10.0.0.0", "255.0.0.0", std::nullopt},
        {"192.168.7.77", "255.255.255.0", std::nullopt}, // host bits set: masked, not refused
        {"10.0.0.0", "255.0.0.0", std::nullopt}, // duplicate bypass subnet
        {"203.0.113.9", "255.255.255.255", std::nullopt}, // the server
    });
    const PlanResult result = planNetwork(settings, extensionUid, marks);
    ASSERT_TRUE(result.plan) << result.error;
    const NetworkPlan &plan = *result.plan;

    EXPECT_EQ(plan.addresses, std::vector<Ipv4Prefix> {prefix("198.18.0.1", 24)});
    EXPECT_EQ(plan.mtu, 1280);
    // Behind the route through the device, its unreachable twin: with the device gone, what it
    // took is refused instead of going by main.
    EXPECT_EQ(plan.routes,
        (std::vector<PlannedRoute> {
            {51871, prefix("0.0.0.0", 0), ip("198.18.0.1")}, {51871, prefix("0.0.0.0", 0), std::nullopt, true}}));

    ASSERT_TRUE(plan.dns);
    EXPECT_EQ(plan.dns->servers, (std::vector<std::uint32_t> {ip("1.1.1.1"), ip("8.8.8.8")}));
    // With no match domains set, the routing domain is "." and the link becomes DNS's default
    // route.
    EXPECT_EQ(plan.dns->routingDomains, std::vector<std::string> {"."});
    EXPECT_TRUE(plan.dns->defaultRoute);

    std::vector<std::string> lines;
    for (const PlannedRule &rule : plan.rules) {
        lines.push_back(describeRule(rule));
    }
    // The extension's own traffic by main first; then the user's bypass subnets, most specific
    // first, DNS to a resolver inside one included; then everyone else's DNS into the tunnel or
    // refused, before any local subnet could send it elsewhere; main decides for nothing else (no
    // suppress_prefixlength rule that would let any specific route of main win); the tunnel rules
    // last, so exclusions win over them; IPv6 refused for everyone but the extension, link-local
    // excepted (and unique-local subnets only where the machine's links have them).
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "uidrange 998 lookup main priority 31800",
            "-6 uidrange 998 lookup main priority 31800",
            "to 203.0.113.9 lookup main priority 31801",
            "to 192.168.7.0/24 lookup main priority 31802",
            "to 10.0.0.0/8 lookup main priority 31803",
            "ipproto udp dport 53 lookup 51871 priority 31896",
            "ipproto tcp dport 53 lookup 51871 priority 31896",
            "ipproto udp dport 53 unreachable priority 31897",
            "ipproto tcp dport 53 unreachable priority 31897",
            "-6 ipproto udp dport 53 unreachable priority 31897",
            "-6 ipproto tcp dport 53 unreachable priority 31897",
            "-6 to fe80::/10 lookup main priority 31898",
            "not uidrange 998 lookup 51871 priority 31899",
            "-6 not uidrange 998 unreachable priority 31899",
        }));
    // The last rule is the inverted IPv6 uid rule, which refuses IPv6 to every user except the
    // extension.
    EXPECT_EQ(plan.rules.back().family, RuleFamily::ipv6);
    EXPECT_EQ(plan.rules.back().action, RuleAction::unreachable);
    EXPECT_EQ(plan.rules.back().uid, extensionUid);
    EXPECT_TRUE(plan.rules.back().invert);
    EXPECT_EQ(describeRoute(plan.routes[0], "kelvratun0"), "default via 198.18.0.1 dev kelvratun0 table 51871");
    // 4294967295 is the largest 32-bit metric, so the unreachable default loses to the device
    // route for as long as the device exists.
    EXPECT_EQ(describeRoute(plan.routes[1], "kelvratun0"), "unreachable default table 51871 metric 4294967295");
}

namespace {

// The local-subnet rules of a plan, in order.
std::vector<std::string> localSubnetRules(const NetworkPlan &plan)
{
    std::vector<std::string> lines;
    for (const PlannedRule &rule : plan.rules) {
        // Priority 31898 holds the local-subnet rules. Only the IPv4 ones are kept, and the
        // dereference assumes that each of them carries an IPv4 destination.
        if (rule.priority == marks.lastPriority - 1 && rule.family == RuleFamily::ipv4) {
            lines.push_back(formatPrefix(*rule.destination));
        }
    }
    return lines;
}

} // namespace

TEST(NetworkPlan, MainDecidesOnlyForPrivateLocalSubnets)
{
    struct Case {
        const char *name;
        Ipv4Prefix subnet;
        bool local;
    };
    // A subnet counts as local only when it lies wholly inside 10/8, 172.16/12, 192.168/16,
    // 100.64/10 or 169.254/16. One that merely contains such a range, such as a /7 around 10/8, or
    // that lies outside them all gets no rule.
    const std::vector<Case> cases = {
        {"10/8 itself", prefix("10.0.0.0", 8), true},
        {"inside 10/8", prefix("10.1.2.77", 24), true},
        {"172.16/12", prefix("172.16.0.0", 12), true},
        {"inside 172.16/12", prefix("172.31.255.0", 24), true},
        {"just past 172.16/12", prefix("172.32.0.0", 24), false},
        {"192.168/16", prefix("192.168.1.0", 24), true},
        {"shared address space", prefix("100.64.0.0", 10), true},
        {"inside shared address space", prefix("100.127.3.0", 24), true},
        {"link-local", prefix("169.254.0.0", 16), true},
        {"a /7 around 10/8", prefix("10.0.0.0", 7), false},
        {"a /9 around 172.16/12", prefix("172.0.0.0", 9), false},
        {"a public /24", prefix("203.0.113.99", 24), false},
        {"a public /8", prefix("1.2.3.4", 8), false},
        {"documentation range", prefix("192.0.2.0", 24), false},
        {"netmask 0.0.0.0", prefix("0.0.0.0", 0), false},
        {"netmask 128.0.0.0", prefix("128.0.0.0", 1), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isPrivateUseSubnet(c.subnet), c.local) << c.name;
        // The fourth argument is the machine's local IPv4 subnets; each single subnet yields one
        // masked rule at 31898, or no rule at all.
        const auto result = planNetwork(extensionSettings({}), extensionUid, marks, {c.subnet});
        ASSERT_TRUE(result.plan) << result.error;
        EXPECT_EQ(localSubnetRules(*result.plan),
            c.local ? std::vector<std::string> {formatPrefix(maskedPrefix(c.subnet))} : std::vector<std::string> {})
            << c.name;
    }

    // Each once, host bits cleared, the most specific first.
    const auto result = planNetwork(extensionSettings({}), extensionUid, marks,
        {prefix("192.168.1.77", 24), prefix("10.0.0.0", 8), prefix("192.168.1.0", 24), prefix("203.0.113.0", 24)});
    ASSERT_TRUE(result.plan);
    EXPECT_EQ(localSubnetRules(*result.plan), (std::vector<std::string> {"192.168.1.0/24", "10.0.0.0/8"}));
}

TEST(NetworkPlan, AtTheCapTheFirstLocalSubnetsGivenAreKept)
{
    // The caller lists the default route's link first: its /24 stays though 64 narrower subnets
    // follow it.
    std::vector<Ipv4Prefix> many = {prefix("192.168.0.0", 24)};
    for (std::uint32_t i = 0; i < maximumLocalSubnets; ++i) {
        many.push_back({ip("10.0.0.0") + (i << 2), 30});
    }
    const auto bounded = planNetwork(extensionSettings({}), extensionUid, marks, many);
    ASSERT_TRUE(bounded.plan);
    const auto local = localSubnetRules(*bounded.plan);
    EXPECT_EQ(local.size(), maximumLocalSubnets);
    // Kept subnets are sorted most specific first, so the wide /24 comes last although it was
    // given first.
    EXPECT_EQ(local.back(), "192.168.0.0/24");
    EXPECT_EQ(std::count(local.begin(), local.end(), "10.0.0.252/30"), 0) << "the last one given is dropped";

    // Public subnets take no place at the cap.
    std::vector<Ipv4Prefix> mixed;
    for (std::uint32_t i = 0; i < maximumLocalSubnets; ++i) {
        mixed.push_back({ip("198.51.100.0") + (i << 2), 30});
    }
    // maximumLocalSubnets public /30s come first here. The private /24 after them is still kept,
    // because public subnets are dropped before the cap is counted.
    mixed.push_back(prefix("192.168.0.0", 24));
    const auto filtered = planNetwork(extensionSettings({}), extensionUid, marks, mixed);
    ASSERT_TRUE(filtered.plan);
    EXPECT_EQ(localSubnetRules(*filtered.plan), std::vector<std::string> {"192.168.0.0/24"});
}

namespace {

std::vector<std::string> uniqueLocalRules(const NetworkPlan &plan)
{
    std::vector<std::string> lines;
    for (const PlannedRule &rule : plan.rules) {
        // The fe80::/10 rule shares this priority and is left out, so only the unique-local
        // subnets are collected.
        if (rule.priority == marks.lastPriority - 1 && rule.family == RuleFamily::ipv6
            && *rule.destination6 != ipv6LinkLocal) {
            lines.push_back(formatPrefix(*rule.destination6));
        }
    }
    return lines;
}

Ipv6Prefix prefix6(const char *text)
{
    return *parseIpv6Prefix(text);
}

} // namespace

TEST(NetworkPlan, MainDecidesOnlyForTheUniqueLocalSubnetsOfTheMachinesLinks)
{
    // Only unique-local prefixes count, host bits cleared, each once, the most specific first; a
    // prefix wider than fc00::/7 or outside it (global, link-local) does not.
    const auto result = planNetwork(extensionSettings({}), extensionUid, marks, {},
        {prefix6("fd50::2/64"), prefix6("fd50::/64"), prefix6("fc00:1::1/48"), prefix6("2001:db8:1::2/64"),
            prefix6("fe80::1/64"), prefix6("fc00::/6"), prefix6("fd00::/7")});
    ASSERT_TRUE(result.plan) << result.error;
    // fd50::2/64 masks onto fd50::/64 and merges with it, fc00:1::1/48 becomes fc00:1::/48, and
    // fd00::/7 masks to fc00::/7 and is kept. fc00::/6 is wider than the unique-local range and is
    // dropped, as are the global and link-local prefixes.
    EXPECT_EQ(uniqueLocalRules(*result.plan), (std::vector<std::string> {"fd50::/64", "fc00:1::/48", "fc00::/7"}));

    // None given, none kept: fc00::/7 as a whole is not main's.
    const auto none = planNetwork(extensionSettings({}), extensionUid, marks);
    ASSERT_TRUE(none.plan);
    EXPECT_TRUE(uniqueLocalRules(*none.plan).empty());

    std::vector<Ipv6Prefix> many;
    // The loop gives one prefix more than maximumLocalSubnets, and the last of them, fd00:64::/64,
    // is the one expected to be dropped.
    for (int i = 0; i <= static_cast<int>(maximumLocalSubnets); ++i) {
        many.push_back(prefix6(("fd00:" + std::to_string(i) + "::/64").c_str()));
    }
    const auto bounded = planNetwork(extensionSettings({}), extensionUid, marks, {}, many);
    ASSERT_TRUE(bounded.plan);
    const auto kept = uniqueLocalRules(*bounded.plan);
    EXPECT_EQ(kept.size(), maximumLocalSubnets);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "fd00:64::/64"), 0) << "the last one given is dropped";
}

TEST(NetworkPlan, TheDnsRulesKeepTheirPrioritiesWhateverTheExclusions)
{
    // A new exclusion list never moves the DNS rules (a reapply would otherwise take them out
    // and put them back).
    for (const std::size_t count : {std::size_t {0}, std::size_t {1}, std::size_t {95}}) {
        auto settings = extensionSettings({});
        for (std::size_t i = 0; i < count; ++i) {
            settings.ipv4->excludedRoutes.push_back({"10.0.0." + std::to_string(i), "255.255.255.255", std::nullopt});
        }
        const auto result = planNetwork(settings, extensionUid, marks);
        ASSERT_TRUE(result.plan) << result.error;
        // Starting at the first priority lets the check pass when there are no exclusions.
        std::uint32_t lastExclusion = marks.firstPriority;
        for (const PlannedRule &rule : result.plan->rules) {
            // The port-matched rules are the DNS rules, and the other IPv4-destination rules below
            // 31898 are exclusions.
            if (rule.destinationPort) {
                EXPECT_TRUE(rule.priority == 31896 || rule.priority == 31897) << describeRule(rule);
            } else if (rule.destination && rule.priority < marks.lastPriority - 1) {
                lastExclusion = std::max(lastExclusion, rule.priority);
            }
        }
        EXPECT_LT(lastExclusion, 31896u);
    }
}

TEST(Ipv6Text, PrefixesReadBackAsWritten)
{
    EXPECT_EQ(formatPrefix(ipv6LinkLocal), "fe80::/10");
    EXPECT_EQ(parseIpv6Prefix("fe80::/10"), ipv6LinkLocal);
    // The whole address space formats as "default" and a /128 as the bare address, the forms ip
    // commands accept.
    EXPECT_EQ(formatPrefix(*parseIpv6Prefix("::/0")), "default");
    EXPECT_EQ(formatPrefix(*parseIpv6Prefix("2001:db8::1/128")), "2001:db8::1");
    // Refused here: a missing length, a length over 128, a negative length, trailing characters,
    // an empty length, an IPv4 prefix and a non-address.
    for (const char *bad : {"fe80::", "fe80::/129", "fe80::/-1", "fe80::/1x", "fe80::/", "10.0.0.0/8", "x/10"}) {
        EXPECT_FALSE(parseIpv6Prefix(bad)) << bad;
    }
}

TEST(NetworkPlan, NothingToRouteMeansNoRules)
{
    // With only an MTU set, the plan has nothing to route, no rules and no DNS.
    TunnelNetworkSettings settings;
    settings.mtu = 1500;
    auto result = planNetwork(settings, extensionUid, marks);
    ASSERT_TRUE(result.plan);
    EXPECT_TRUE(result.plan->rules.empty());
    EXPECT_TRUE(result.plan->routes.empty());
    EXPECT_FALSE(result.plan->dns);

    settings = extensionSettings({{"10.0.0.0", "255.0.0.0", std::nullopt}});
    // With the included routes cleared, only the exclusion is left, and not even the uid, DNS or
    // IPv6 rules are emitted.
    settings.ipv4->includedRoutes.clear();
    result = planNetwork(settings, extensionUid, marks);
    ASSERT_TRUE(result.plan);
    EXPECT_TRUE(result.plan->rules.empty()) << "exclusions alone route nothing into the tunnel";
}

TEST(NetworkPlan, DnsMatchDomainsBecomeRoutingDomains)
{
    struct Case {
        std::vector<std::string> matchDomains;
        std::vector<std::string> routingDomains;
        bool defaultRoute;
    };
    // An empty domain or no domains at all become ".", which also makes the link DNS's default
    // route. A trailing dot is trimmed, and without "." defaultRoute is false.
    const std::vector<Case> cases = {
        {{""}, {"."}, true},
        {{}, {"."}, true},
        {{"corp.example", "lab.example."}, {"corp.example", "lab.example"}, false},
        {{"", "corp.example"}, {".", "corp.example"}, true},
    };
    for (const Case &c : cases) {
        auto settings = extensionSettings({});
        settings.dns->matchDomains = c.matchDomains;
        const auto result = planNetwork(settings, extensionUid, marks);
        ASSERT_TRUE(result.plan) << result.error;
        EXPECT_EQ(result.plan->dns->routingDomains, c.routingDomains);
        EXPECT_EQ(result.plan->dns->defaultRoute, c.defaultRoute);
    }
}

TEST(NetworkPlan, RefusesWhatItCannotApplyExactly)
{
    struct Case {
        const char *name;
        std::function<void(TunnelNetworkSettings &)> spoil;
        const char *errorMentions;
    };
    // Each spoil breaks one field of a base that plans, and the resulting error must quote what
    // was refused.
    const std::vector<Case> cases = {
        {"bad interface address", [](auto &s) { s.ipv4->addresses = {"198.18.0.256"}; }, "198.18.0.256"},
        {"uneven masks", [](auto &s) { s.ipv4->subnetMasks.clear(); }, "subnet masks"},
        {"holey mask", [](auto &s) { s.ipv4->subnetMasks = {"255.0.255.0"}; }, "255.0.255.0"},
        {"bad excluded route",
            [](auto &s) {
                s.ipv4->excludedRoutes = {{"fd00::", "255.0.0.0", std::nullopt}};
            },
            "fd00::"},
        {"bad gateway", [](auto &s) { s.ipv4->includedRoutes[0].gateway = "198.18.0.01"; }, "198.18.0.01"},
        {"IPv6 DNS server", [](auto &s) { s.dns->servers = {"2606:4700::1111"}; }, "2606:4700::1111"},
        {"bad match domain", [](auto &s) { s.dns->matchDomains = {"a..b"}; }, "a..b"},
        {"MTU below the one floor", [](auto &s) { s.mtu = 575; }, "575"},
        {"address with a command in it", [](auto &s) { s.ipv4->addresses = {"198.18.0.1; rm -rf /"}; }, "rm -rf"},
        {"unspecified interface address", [](auto &s) { s.ipv4->addresses = {"0.0.0.0"}; }, "unspecified"},
        {"loopback interface address", [](auto &s) { s.ipv4->addresses = {"127.0.0.2"}; }, "loopback"},
        {"multicast interface address", [](auto &s) { s.ipv4->addresses = {"224.0.0.251"}; }, "multicast"},
        {"unspecified DNS server", [](auto &s) { s.dns->servers = {"0.0.0.0"}; }, "unspecified"},
        {"loopback DNS server", [](auto &s) { s.dns->servers = {"127.0.0.53"}; }, "loopback"},
        {"multicast DNS server", [](auto &s) { s.dns->servers = {"239.1.2.3"}; }, "multicast"},
        {"match domain with a line break", [](auto &s) { s.dns->matchDomains = {"example.com\nnameserver 6.6.6.6"}; },
            "nameserver"},
        {"overlong remote address", [](auto &s) { s.tunnelRemoteAddress = std::string(254, 'a'); }, "remote"},
        {"more routes than the cap",
            [](auto &s) {
                // This adds one route more than maximumRoutes on top of the routes the base
                // already has.
                for (std::size_t i = 0; i <= maximumRoutes; ++i) {
                    s.ipv4->includedRoutes.push_back(
                        {"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0", "255.255.255.0",
                            std::nullopt});
                }
            },
            "1024"},
        {"MTU too large", [](auto &s) { s.mtu = 65536; }, "65536"},
        {"more exclusions than priorities",
            [](auto &s) {
                s.ipv4->excludedRoutes.clear();
                // 96 exclusions would need 31801 to 31896, and 31896 is where the DNS rules sit.
                for (int i = 0; i < 96; ++i) {
                    s.ipv4->excludedRoutes.push_back({"10.0.0." + std::to_string(i), "255.255.255.255", std::nullopt});
                }
            },
            "96 excluded routes"},
    };
    for (const Case &c : cases) {
        auto settings = extensionSettings({{"203.0.113.9", "255.255.255.255", std::nullopt}});
        c.spoil(settings);
        const auto result = planNetwork(settings, extensionUid, marks);
        EXPECT_FALSE(result.plan) << c.name;
        // The find checks that the message names the bad input.
        EXPECT_NE(result.error.find(c.errorMentions), std::string::npos) << c.name << ": " << result.error;
    }

    // The service checks settings with this same planner.
    for (const Case &c : cases) {
        auto settings = extensionSettings({{"203.0.113.9", "255.255.255.255", std::nullopt}});
        c.spoil(settings);
        // checkNetworkSettings returns nullopt for settings that plan and a message otherwise, so
        // each spoiled case must give a message.
        EXPECT_NE(checkNetworkSettings(settings, extensionUid), std::nullopt) << c.name;
    }
    EXPECT_EQ(checkNetworkSettings(extensionSettings({}), extensionUid), std::nullopt);
    auto smallest = extensionSettings({});
    // 576 is the smallest MTU accepted, one above the refused 575.
    smallest.mtu = 576;
    EXPECT_EQ(checkNetworkSettings(smallest, extensionUid), std::nullopt);

    // The largest exclusion list that fits the range still plans.
    auto settings = extensionSettings({});
    // 95 exclusions fill 31801 to 31895 exactly.
    for (int i = 0; i < 95; ++i) {
        settings.ipv4->excludedRoutes.push_back({"10.0.0." + std::to_string(i), "255.255.255.255", std::nullopt});
    }
    EXPECT_TRUE(planNetwork(settings, extensionUid, marks).plan);

    // Table 254 is Linux's main table, which the exclusion rules look up, so the plan may not use
    // it as its own.
    EXPECT_FALSE(planNetwork(extensionSettings({}), extensionUid, {254, 31800, 31899}).plan) << "main is not ours";
    // Equal first and last priorities leave no room for the rules between them.
    EXPECT_FALSE(planNetwork(extensionSettings({}), extensionUid, {51871, 31800, 31800}).plan);
}
