/*
 * Checks that hoistApiRoutingRule returns a config whose first routing rule is the stats rule
 * (inbound tag api, outbound tag api), and that it leaves its argument as it was. Each case has a
 * name, an input and the expected output. Inputs with no routing, no rules, or rules that are not
 * a list come back unchanged. So does a config that declares its own inbound tagged api. An api
 * rule found elsewhere is moved to the front, and empty rules gain one.
 */
#include "features/vpn/data/xray_config_patch.h"

#include <gtest/gtest.h>

using kelvra::vpn::hoistApiRoutingRule;
using kelvra::vpn::Json;

TEST(XrayConfigPatch, StatsRuleComesFirst)
{
    const std::string api = R"({"type":"field","inboundTag":["api"],"outboundTag":"api"})";
    const std::string a = R"({"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"})";
    const std::string b = R"({"type":"field","port":"53","outboundTag":"proxy"})";
    // This rule lists socks beside api, so the expected outputs do not treat it as the stats rule.
    // A fresh stats rule is put ahead of it, and it stays where it was.
    const std::string apiAmongOthers = R"({"inboundTag":["api","socks"],"outboundTag":"api"})";
    const std::string outbounds = R"("outbounds":[{"protocol":"vless"}])";
    const std::vector<std::tuple<const char *, std::string, std::string>> cases {
        {"no routing", "{" + outbounds + "}", "{" + outbounds + "}"},
        {"routing without rules", R"({"routing":{"domainStrategy":"AsIs"},)" + outbounds + "}",
            R"({"routing":{"domainStrategy":"AsIs"},)" + outbounds + "}"},
        {"rules not a list", R"({"routing":{"rules":{}}})", R"({"routing":{"rules":{}}})"},
        {"own api inbound keeps its rules",
            R"({"inbounds":[{"tag":"api","protocol":"dokodemo-door"}],"routing":{"rules":[)" + a + "," + api + "]}}",
            R"({"inbounds":[{"tag":"api","protocol":"dokodemo-door"}],"routing":{"rules":[)" + a + "," + api + "]}}"},
        {"api rule in the middle moves first",
            R"({"routing":{"domainStrategy":"IPIfNonMatch","rules":[)" + a + "," + api + "," + b
                + R"(],"balancers":[]},"z":1})",
            R"({"routing":{"domainStrategy":"IPIfNonMatch","rules":[)" + api + "," + a + "," + b
                + R"(],"balancers":[]},"z":1})"},
        {"api rule already first", R"({"routing":{"rules":[)" + api + "," + a + "]}}",
            R"({"routing":{"rules":[)" + api + "," + a + "]}}"},
        {"empty rules get the stats rule", R"({"routing":{"rules":[]}})", R"({"routing":{"rules":[)" + api + "]}}"},
        {"a rule with more inbound tags stays", R"({"routing":{"rules":[)" + apiAmongOthers + "]}}",
            R"({"routing":{"rules":[)" + api + "," + apiAmongOthers + "]}}"},
    };
    for (const auto &[name, input, expected] : cases) {
        const Json config = Json::parse(input);
        // A second parse of the same text is the untouched reference for the check below. If
        // config still equals it, the call built a new value instead of editing its input.
        const Json before = Json::parse(input);
        // Both sides go through Json::parse and dump, so the texts compare in one serialised form.
        // The name is streamed into the failure message so the failing case can be identified.
        EXPECT_EQ(hoistApiRoutingRule(config).dump(), Json::parse(expected).dump()) << name;
        EXPECT_EQ(config, before) << name;
    }
}
