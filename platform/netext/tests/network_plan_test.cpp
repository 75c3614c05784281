#include "extension_settings.h"
#include "kelvra/netext/network_plan.h"

#include <gtest/gtest.h>

using namespace kelvra::netext;
using kelvra::netext::testing::extensionSettings;

namespace {

constexpr RoutingMarks marks {51871, 31800, 31899};
constexpr uid_t extensionUid = 998;

std::uint32_t ip(const char *text)
{
    return *parseIpv4Address(text);
}

Ipv4Prefix prefix(const char *address, int length)
{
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
    EXPECT_EQ(plan.routes, (std::vector<PlannedRoute> {{51871, prefix("0.0.0.0", 0), ip("198.18.0.1")}}));

    ASSERT_TRUE(plan.dns);
    EXPECT_EQ(plan.dns->servers, (std::vector<std::uint32_t> {ip("1.1.1.1"), ip("8.8.8.8")}));
    EXPECT_EQ(plan.dns->routingDomains, std::vector<std::string> {"."});
    EXPECT_TRUE(plan.dns->defaultRoute);

    std::vector<std::string> lines;
    for (const PlannedRule &rule : plan.rules) {
        lines.push_back(describeRule(rule));
    }
    // Most specific exclusion first; main decides for nothing else (no suppress_prefixlength
    // rule that would let any specific route of main win); the tunnel rules last, so exclusions
    // win over them; IPv6 refused for everyone but the extension, link-local excepted.
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "to 203.0.113.9 lookup main priority 31800",
            "to 192.168.7.0/24 lookup main priority 31801",
            "to 10.0.0.0/8 lookup main priority 31802",
            "-6 to fe80::/10 lookup main priority 31898",
            "not uidrange 998 lookup 51871 priority 31899",
            "-6 not uidrange 998 unreachable priority 31899",
        }));
    EXPECT_EQ(plan.rules.back().family, RuleFamily::ipv6);
    EXPECT_EQ(plan.rules.back().action, RuleAction::unreachable);
    EXPECT_EQ(plan.rules.back().uid, extensionUid);
    EXPECT_TRUE(plan.rules.back().invert);
    EXPECT_EQ(describeRoute(plan.routes[0], "kelvratun0"), "default via 198.18.0.1 dev kelvratun0 table 51871");
}

TEST(NetworkPlan, MainDecidesForTheLocalSubnetsButNotForWhatANetworkCanHandOut)
{
    const std::vector<Ipv4Prefix> local = {
        prefix("192.0.2.77", 24), // host bits set
        prefix("198.51.100.0", 24),
        prefix("192.0.2.0", 24), // the same subnet on another interface
        prefix("10.0.0.0", 8),
        prefix("0.0.0.0", 0), // a netmask of 0.0.0.0 from a hostile DHCP server
        prefix("128.0.0.0", 1),
        prefix("203.0.112.0", 7),
    };
    const auto result = planNetwork(
        extensionSettings({{"203.0.113.9", "255.255.255.255", std::nullopt}}), extensionUid, marks, local);
    ASSERT_TRUE(result.plan) << result.error;
    std::vector<std::string> lines;
    for (const PlannedRule &rule : result.plan->rules) {
        lines.push_back(describeRule(rule));
    }
    EXPECT_EQ(lines,
        (std::vector<std::string> {
            "to 203.0.113.9 lookup main priority 31800",
            "to 192.0.2.0/24 lookup main priority 31898",
            "to 198.51.100.0/24 lookup main priority 31898",
            "to 10.0.0.0/8 lookup main priority 31898",
            "-6 to fe80::/10 lookup main priority 31898",
            "not uidrange 998 lookup 51871 priority 31899",
            "-6 not uidrange 998 unreachable priority 31899",
        }));

    std::vector<Ipv4Prefix> many;
    for (std::uint32_t i = 0; i < 2 * maximumLocalSubnets; ++i) {
        many.push_back({ip("10.0.0.0") + (i << 8), 24});
    }
    const auto bounded = planNetwork(extensionSettings({}), extensionUid, marks, many);
    ASSERT_TRUE(bounded.plan);
    EXPECT_EQ(bounded.plan->rules.size(), maximumLocalSubnets + 3);
}

TEST(Ipv6Text, PrefixesReadBackAsWritten)
{
    EXPECT_EQ(formatPrefix(ipv6LinkLocal), "fe80::/10");
    EXPECT_EQ(parseIpv6Prefix("fe80::/10"), ipv6LinkLocal);
    EXPECT_EQ(formatPrefix(*parseIpv6Prefix("::/0")), "default");
    EXPECT_EQ(formatPrefix(*parseIpv6Prefix("2001:db8::1/128")), "2001:db8::1");
    for (const char *bad : {"fe80::", "fe80::/129", "fe80::/-1", "fe80::/1x", "fe80::/", "10.0.0.0/8", "x/10"}) {
        EXPECT_FALSE(parseIpv6Prefix(bad)) << bad;
    }
}

TEST(NetworkPlan, NothingToRouteMeansNoRules)
{
    TunnelNetworkSettings settings;
    settings.mtu = 1500;
    auto result = planNetwork(settings, extensionUid, marks);
    ASSERT_TRUE(result.plan);
    EXPECT_TRUE(result.plan->rules.empty());
    EXPECT_TRUE(result.plan->routes.empty());
    EXPECT_FALSE(result.plan->dns);

    settings = extensionSettings({{"10.0.0.0", "255.0.0.0", std::nullopt}});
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
                for (int i = 0; i < 99; ++i) {
                    s.ipv4->excludedRoutes.push_back({"10.0.0." + std::to_string(i), "255.255.255.255", std::nullopt});
                }
            },
            "99 excluded routes"},
    };
    for (const Case &c : cases) {
        auto settings = extensionSettings({{"203.0.113.9", "255.255.255.255", std::nullopt}});
        c.spoil(settings);
        const auto result = planNetwork(settings, extensionUid, marks);
        EXPECT_FALSE(result.plan) << c.name;
        EXPECT_NE(result.error.find(c.errorMentions), std::string::npos) << c.name << ": " << result.error;
    }

    // The service checks settings with this same planner.
    for (const Case &c : cases) {
        auto settings = extensionSettings({{"203.0.113.9", "255.255.255.255", std::nullopt}});
        c.spoil(settings);
        EXPECT_NE(checkNetworkSettings(settings, extensionUid), std::nullopt) << c.name;
    }
    EXPECT_EQ(checkNetworkSettings(extensionSettings({}), extensionUid), std::nullopt);
    auto smallest = extensionSettings({});
    smallest.mtu = 576;
    EXPECT_EQ(checkNetworkSettings(smallest, extensionUid), std::nullopt);

    // The largest exclusion list that fits the range still plans.
    auto settings = extensionSettings({});
    for (int i = 0; i < 98; ++i) {
        settings.ipv4->excludedRoutes.push_back({"10.0.0." + std::to_string(i), "255.255.255.255", std::nullopt});
    }
    EXPECT_TRUE(planNetwork(settings, extensionUid, marks).plan);

    EXPECT_FALSE(planNetwork(extensionSettings({}), extensionUid, {254, 31800, 31899}).plan) << "main is not ours";
    EXPECT_FALSE(planNetwork(extensionSettings({}), extensionUid, {51871, 31800, 31800}).plan);
}
