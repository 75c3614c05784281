/*
 * Checks two pure helpers. summarizeConfiguration reads a parsed configuration and picks three
 * endpoints: the one to probe for readiness, the local proxy to measure delay through, and the
 * statistics API. The other helpers turn the engine's statistics answers, in protobuf text or
 * JSON, into name>>>value lines. Each summary case lists all three expected results, with nullopt
 * where nothing should be found.
 */
#include "config_inspection.h"
#include "stats_text.h"

#include <gtest/gtest.h>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

struct InspectionCase {
    const char *name;
    const char *config;
    std::optional<LocalEndpoint> firstLocalInbound;
    std::optional<ProxyEndpoint> delayProxy;
    std::optional<LocalEndpoint> statsApi;
};

TEST(ConfigurationSummary, FindsReadinessDelayAndStatisticsEndpoints)
{
    using Kind = ProxyEndpoint::Kind;
    const std::vector<InspectionCase> cases = {
        {"no inbounds", R"({"outbounds": []})", std::nullopt, std::nullopt, std::nullopt},
        {"socks before http",
            R"({"inbounds": [{"protocol": "http", "port": 10809, "listen": "127.0.0.1"},
                          {"protocol": "socks", "port": "10808"}]})",
            LocalEndpoint {"127.0.0.1", 10809}, ProxyEndpoint {Kind::socks, {"127.0.0.1", 10808}, "", ""},
            std::nullopt},
        {"http only, with an account, wildcard listen",
            R"({"inbounds": [{"protocol": "http", "port": 8080, "listen": "0.0.0.0",
                           "settings": {"accounts": [{"user": "u", "pass": "p"}]}}]})",
            LocalEndpoint {"127.0.0.1", 8080}, ProxyEndpoint {Kind::http, {"127.0.0.1", 8080}, "u", "p"}, std::nullopt},
        {"port 0, a port range and an IPv6 wildcard",
            R"({"inbounds": [{"protocol": "socks", "port": 0}, {"protocol": "socks", "port": "20000-20010", "listen": "::"}]})",
            LocalEndpoint {"::1", 20000}, ProxyEndpoint {Kind::socks, {"::1", 20000}, "", ""}, std::nullopt},
        {"a socket path is not probed",
            R"({"inbounds": [{"protocol": "socks", "port": 1080, "listen": "/run/x.sock"}]})", std::nullopt,
            std::nullopt, std::nullopt},
        {"classic statistics API through a routing rule",
            R"({"api": {"tag": "api", "services": ["StatsService"]},
             "inbounds": [{"tag": "socks", "protocol": "socks", "port": 10808},
                          {"tag": "api-in", "protocol": "dokodemo-door", "port": 10085, "listen": "127.0.0.1",
                           "settings": {"address": "127.0.0.1"}}],
             "routing": {"rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"}]}})",
            LocalEndpoint {"127.0.0.1", 10808}, ProxyEndpoint {Kind::socks, {"127.0.0.1", 10808}, "", ""},
            LocalEndpoint {"127.0.0.1", 10085}},
        {"Xray's api.listen", R"({"api": {"tag": "api", "listen": "127.0.0.1:10090"}, "inbounds": []})", std::nullopt,
            std::nullopt, LocalEndpoint {"127.0.0.1", 10090}},
    };
    // The statistics API is found either through a dokodemo-door inbound routed to the api tag, or
    // through api.listen given as host:port.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = summarizeConfiguration(Json::parse(c.config));
        EXPECT_EQ(summary.firstLocalInbound, c.firstLocalInbound);
        EXPECT_EQ(summary.delayProxy, c.delayProxy);
        EXPECT_EQ(summary.statsApi, c.statsApi);
    }
}

TEST(StatsText, TurnsEngineAnswersIntoLines)
{
    // A stat block without a value line counts as 0, and a block may sit on one line. An escaped
    // quote inside a name is unescaped in the output.
    const char *v2ctl = R"(stat: <
  name: "inbound>>>api>>>traffic>>>downlink"
>
stat: <
  name: "outbound>>>proxy>>>traffic>>>uplink"
  value: 113
>
stat: < name: "outbound>>>pro\"xy>>>traffic>>>downlink" value: 2048 >
)";
    // Lines are joined by newlines with none after the last, and empty input gives an empty
    // result.
    EXPECT_EQ(statsLinesFromProtobufText(v2ctl),
        "inbound>>>api>>>traffic>>>downlink>>>0\n"
        "outbound>>>proxy>>>traffic>>>uplink>>>113\n"
        "outbound>>>pro\"xy>>>traffic>>>downlink>>>2048");
    EXPECT_EQ(statsLinesFromProtobufText(""), "");

    // In the JSON form a value may be a string or a number, and a missing value counts as 0.
    const char *xray = R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "7"},
                                     {"name": "outbound>>>proxy>>>traffic>>>downlink"},
                                     {"name": "user>>>a>>>traffic>>>uplink", "value": 9}]})";
    EXPECT_EQ(statsLinesFromJson(xray),
        "outbound>>>proxy>>>traffic>>>uplink>>>7\n"
        "outbound>>>proxy>>>traffic>>>downlink>>>0\n"
        "user>>>a>>>traffic>>>uplink>>>9");
    EXPECT_EQ(statsLinesFromJson("{}"), "");

    // Quotes a string for protobuf text, escaping both the quote and the backslash.
    EXPECT_EQ(protobufTextString(R"(a"b\c)"), R"("a\"b\\c")");
}

} // namespace
} // namespace kelvra::xraycore
