/*
 * Checks the rewrites that turn a user's engine profile into what the host runs: the proxy-only
 * configuration, the delay probe built for port 40000, and the sharing configuration. Golden cases
 * are written with $-marks that fill expands into shared fragments, and each output is compared
 * with its expectation as parsed JSON. Cases flagged engineRuns are also adapted to the v2ray
 * dialect and passed to an installed v2ray with -test. Further tests pin the clamped log level,
 * what the probe and sharing core drop, error texts, and how parseTrafficTotals sums statistics
 * lines.
 */
#include "kelvra/xraycore/v2ray_dialect.h"
#include "runner_config.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using nlohmann::json;

// Picks the builder: buildProxyOnlyConfig, or buildDelayConfig with port 40000.
enum class Rewrite { proxyOnly, probe };

// expected holds $-marks that fill replaces before the comparison.
struct RewriteCase {
    const char *name;
    Rewrite rewrite;
    const char *input;
    const char *expected;
    bool engineRuns; // Debian's v2ray can run the output
};

// These are members, not an object: expectations splice them after a comma inside an object, as in
// "log": $LOG, $STATS.
constexpr const char *statsWiring = R"(
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "api": {"tag": "api", "services": ["StatsService"]})";
// The HTTP, SOCKS and API inbounds the proxy-only rewrite adds in the default cases, on ports
// 10809, 10808 and 10085.
constexpr const char *addedHttp = R"({"tag": "http_proxy", "listen": "127.0.0.1", "port": 10809, "protocol": "http",
  "settings": {"allowTransparent": false}, "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}})";
constexpr const char *addedSocks = R"({"tag": "socks", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
  "settings": {"auth": "noauth", "udp": true}})";
constexpr const char *addedApi = R"({"tag": "api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door",
  "settings": {"address": "127.0.0.1"}})";
// The rewrite places this rule ahead of the profile's own routing rules.
constexpr const char *apiRule = R"({"type": "field", "inboundTag": ["api"], "outboundTag": "api"})";
// The quiet log every rewrite writes: errors only, access log off.
constexpr const char *silentLog = R"({"access": "none", "error": "", "dnsLog": false, "loglevel": "error"})";

// Each mark is searched from the start again after every replacement, so all its occurrences go.
// This ends because no fragment contains a $. No mark is a prefix of another ($APIIN and $APIRULE
// part after $API), so one replacement never cuts into another mark.
std::string fill(std::string text)
{
    const std::pair<const char *, const char *> parts[] = {{"$STATS", statsWiring}, {"$HTTP", addedHttp},
        {"$SOCKS", addedSocks}, {"$APIIN", addedApi}, {"$APIRULE", apiRule}, {"$LOG", silentLog}};
    for (const auto &[mark, part] : parts) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, std::string(mark).size(), part);
        }
    }
    return text;
}

const RewriteCase rewriteCases[] = {
    {"no log, no inbounds: HTTP, SOCKS and statistics added", Rewrite::proxyOnly,
        R"({"outbounds": [{"protocol": "freedom", "tag": "direct"}]})",
        R"({"outbounds": [{"protocol": "freedom", "tag": "direct"}, {"tag": "api", "protocol": "freedom", "settings": {}}],
            "log": $LOG, $STATS, "routing": {"domainStrategy": "AsIs", "rules": [$APIRULE]},
            "inbounds": [$HTTP, $SOCKS, $APIIN]})",
        true},
    {"a debug log level goes down to error; the access log goes off", Rewrite::proxyOnly,
        R"({"log": {"loglevel": "debug", "access": "/tmp/access.log"}, "api": {"tag": "api", "services": ["StatsService"]},
            "outbounds": [{"protocol": "freedom"}]})",
        R"({"log": {"loglevel": "error", "access": "none", "error": "", "dnsLog": false},
            "api": {"tag": "api", "services": ["StatsService"]}, "outbounds": [{"protocol": "freedom"}],
            "stats": {}, "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
            "inbounds": [$HTTP, $SOCKS]})",
        true},
    {"a SOCKS inbound open to the network: kept on its port, local only, HTTP beside it", Rewrite::proxyOnly,
        R"({"inbounds": [{"tag": "mine", "port": 2080, "protocol": "socks"}, {"port": 7000, "listen": "0.0.0.0",
            "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}}], "outbounds": [{"protocol": "freedom"}]})",
        R"({"inbounds": [{"tag": "mine", "port": 2080, "protocol": "socks", "listen": "127.0.0.1"},
            {"port": 7000, "listen": "127.0.0.1", "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}},
            {"tag": "http_proxy", "listen": "127.0.0.1", "port": 2081, "protocol": "http",
             "settings": {"allowTransparent": false}, "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}},
            $APIIN],
            "outbounds": [{"protocol": "freedom"}, {"tag": "api", "protocol": "freedom", "settings": {}}],
            "log": $LOG, $STATS, "routing": {"domainStrategy": "AsIs", "rules": [$APIRULE]}})",
        true},
    {"a SOCKS port given as text: HTTP on its own port", Rewrite::proxyOnly,
        R"({"inbounds": [{"port": "2080", "protocol": "socks", "listen": "127.0.0.1"}], "api": {"tag": "x"}})",
        R"({"inbounds": [{"port": "2080", "protocol": "socks", "listen": "127.0.0.1"}, $HTTP], "api": {"tag": "x"},
            "log": $LOG, "stats": {}, "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}}})",
        false},
    {"an in_proxy tag of another protocol keeps SOCKS out; upper-case HTTP does not count", Rewrite::proxyOnly,
        R"({"inbounds": [{"tag": "in_proxy", "port": 3000, "protocol": "HTTP"}], "api": {"tag": "api"}})",
        R"({"inbounds": [{"tag": "in_proxy", "port": 3000, "protocol": "HTTP", "listen": "127.0.0.1"}, $HTTP],
            "api": {"tag": "api"}, "log": $LOG, "stats": {},
            "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}}})",
        false},
    {"routing rules stay behind the statistics rule; an api outbound is not added twice", Rewrite::proxyOnly,
        R"({"routing": {"domainStrategy": "IPIfNonMatch", "rules": [{"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"}]},
            "outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "api", "protocol": "freedom"}],
            "policy": {"levels": {"0": {"handshake": 4}}, "system": 1}, "stats": {"keep": true}})",
        R"({"routing": {"domainStrategy": "IPIfNonMatch", "rules": [$APIRULE, {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"}]},
            "outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "api", "protocol": "freedom"}],
            "policy": {"levels": {"0": {"handshake": 4}}, "system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
            "stats": {"keep": true}, "log": $LOG, "api": {"tag": "api", "services": ["StatsService"]},
            "inbounds": [$HTTP, $SOCKS, $APIIN]})",
        true},
    {"normalisation: aliases, network case, allowInsecure at any depth", Rewrite::proxyOnly,
        R"({"api": {}, "outbounds": [{"protocol": "vless", "streamSettings": {"network": "XHTTP",
            "xHTTPSettings": {"path": "/a"}, "xhttpSettings": {"path": "/b"}, "httpUpgradeSettings": {"path": "/u"},
            "tlsSettings": {"allowInsecure": true, "x": [{"allowInsecure": false}]}}}]})",
        R"({"api": {}, "outbounds": [{"protocol": "vless", "streamSettings": {"network": "xhttp",
            "xhttpSettings": {"path": "/b"}, "httpupgradeSettings": {"path": "/u"}, "tlsSettings": {"x": [{}]}}}],
            "log": $LOG, "stats": {}, "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
            "inbounds": [$HTTP, $SOCKS]})",
        false},
    {"probe: the first SOCKS inbound becomes the HTTP proxy and the only inbound; a quiet log is added", Rewrite::probe,
        R"({"inbounds": [{"tag": "dns", "port": 5353, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}},
            {"tag": "in", "port": 10808, "listen": "0.0.0.0", "protocol": "socks", "settings": {"udp": true}, "sniffing": {"enabled": true}},
            {"port": 10809, "protocol": "http"}], "outbounds": [{"protocol": "freedom"}]})",
        R"({"inbounds": [{"tag": "in", "port": 40000, "listen": "127.0.0.1", "protocol": "http", "settings": {}, "sniffing": {"enabled": true}}],
            "outbounds": [{"protocol": "freedom"}], "log": $LOG})",
        true},
    {"probe: a proxy inbound's protocol is read in any case", Rewrite::probe,
        R"({"inbounds": [{"tag": "fwd", "port": 8080, "protocol": "Dokodemo-Door"}, {"tag": "web", "port": 3128, "protocol": "HTTP"}],
            "outbounds": [{"protocol": "freedom"}]})",
        R"({"inbounds": [{"tag": "web", "port": 40000, "protocol": "http", "listen": "127.0.0.1", "settings": {}}],
            "outbounds": [{"protocol": "freedom"}], "log": $LOG})",
        true},
    {"probe: without a proxy inbound one is added; a log goes quiet", Rewrite::probe,
        R"({"log": {"loglevel": "info", "access": ""}, "inbounds": "none", "outbounds": [{"protocol": "freedom"}]})",
        R"({"log": {"loglevel": "error", "access": "none", "error": "", "dnsLog": false},
            "inbounds": [{"tag": "socks", "port": 40000, "listen": "127.0.0.1", "protocol": "http", "settings": {}}],
            "outbounds": [{"protocol": "freedom"}]})",
        true},
};

std::string rewrite(const RewriteCase &c)
{
    // The probe's port 40000 is why every golden probe output listens there.
    auto result = c.rewrite == Rewrite::proxyOnly ? buildProxyOnlyConfig(c.input) : buildDelayConfig(c.input, 40000);
    // EXPECT, not ASSERT, since this function returns a value. On an error the config is still
    // returned and compared.
    EXPECT_FALSE(result.error) << c.name << ": " << result.error.value_or("");
    return result.config;
}

// Exit status of `v2ray -test` for the configuration given on standard input.
int engineTest(const std::string &configuration)
{
    // Write mode makes the pipe the engine's standard input, which "-config stdin:" tells it to
    // read. Its output is discarded, so only the exit status is seen.
    std::FILE *pipe = ::popen("/usr/bin/v2ray -test -config stdin: >/dev/null 2>&1", "w");
    if (!pipe) {
        // -1 is never an exit status, since WEXITSTATUS yields 0 to 255, so the caller's
        // comparison with 0 fails.
        return -1;
    }
    std::fwrite(configuration.data(), 1, configuration.size(), pipe);
    // pclose closes the engine's input, waits for it to end and returns its wait status.
    const int status = ::pclose(pipe);
    // An engine ended by a signal also reads as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunnerConfig, RewritesGiveTheGoldenConfigurations)
{
    for (const auto &c : rewriteCases) {
        const std::string output = rewrite(c);
        // Both sides are parsed, so spacing and member order in the golden text do not matter.
        EXPECT_EQ(json::parse(output), json::parse(fill(c.expected))) << c.name;
    }
}

TEST(RunnerConfig, EveryHostConfigurationLogsAtMostErrors)
{
    struct Case {
        const char *log; // the profile's "log" member, or nothing
        const char *level;
    };
    // Every level other than "error" and "none" becomes "error": higher levels, a capitalised
    // name, a number, an empty log and no log at all. "none" stays as it is.
    const Case cases[] = {
        {R"({"loglevel": "debug"})", "error"},
        {R"({"loglevel": "info"})", "error"},
        {R"({"loglevel": "warning"})", "error"},
        {R"({"loglevel": "Debug"})", "error"},
        {R"({"loglevel": 3})", "error"},
        {R"({})", "error"},
        {nullptr, "error"},
        {R"({"loglevel": "error"})", "error"},
        {R"({"loglevel": "none"})", "none"},
    };
    for (const auto &c : cases) {
        // Gives, for example, {"outbounds": [...], "log": {"loglevel": "debug"}}, or no log member
        // when c.log is null.
        const std::string profile = std::string(R"({"outbounds": [{"protocol": "freedom"}])")
            + (c.log ? std::string(R"(, "log": )") + c.log : std::string()) + "}";
        SCOPED_TRACE(profile);
        const auto proxyOnly = buildProxyOnlyConfig(profile);
        const auto probe = buildDelayConfig(profile, 40000);
        ASSERT_FALSE(proxyOnly.error);
        ASSERT_FALSE(probe.error);
        EXPECT_EQ(json::parse(proxyOnly.config)["log"]["loglevel"], c.level) << "proxy-only";
        EXPECT_EQ(json::parse(probe.config)["log"]["loglevel"], c.level) << "delay probe";
        // The sharing builder returns the text itself, with no error member.
        const auto sharing = json::parse(buildSharingConfig(profile));
        EXPECT_EQ(sharing["log"]["loglevel"], c.level) << "sharing";
        EXPECT_EQ(sharing["outbounds"], json::parse(profile)["outbounds"]) << "sharing: nothing else changes";
    }
    // Unreadable input comes back unchanged from the sharing builder rather than as an error.
    EXPECT_EQ(buildSharingConfig("not json"), "not json");
}

// The API of a profile serves whoever reaches its port and can add and remove the engine's
// inbounds; the probe and the sharing core read no counters, so they run none.
TEST(RunnerConfig, TheProbeAndTheSharingCoreRunNoEngineApi)
{
    // The profile also runs HandlerService and routes its api-in inbound to the api outbound.
    const std::string profile = R"({
        "api": {"tag": "api", "services": ["HandlerService", "StatsService"]},
        "stats": {},
        "inbounds": [{"tag": "socks-in", "protocol": "socks", "port": 10808, "listen": "127.0.0.1"},
                     {"tag": "api-in", "protocol": "dokodemo-door", "port": 10085, "listen": "127.0.0.1",
                      "settings": {"address": "127.0.0.1"}}],
        "outbounds": [{"tag": "direct", "protocol": "freedom"}],
        "routing": {"rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"},
                              {"type": "field", "ip": ["192.0.2.0/24"], "outboundTag": "direct"}]}})";
    const auto probe = buildDelayConfig(profile, 40000);
    ASSERT_FALSE(probe.error);
    for (const auto &[name, text] :
        {std::pair {"delay probe", probe.config}, {"sharing", buildSharingConfig(profile)}}) {
        SCOPED_TRACE(name);
        const auto config = json::parse(text);
        EXPECT_FALSE(config.contains("api"));
        // Only the rule to the api outbound goes; the profile's other rule stays as it was.
        EXPECT_EQ(config["routing"]["rules"],
            json::parse(R"([{"type": "field", "ip": ["192.0.2.0/24"], "outboundTag": "direct"}])"));
    }
}

// The probe serves its own request and the sharing core its reverse tunnel: no other inbound of a
// profile (a local proxy, a port forward) runs in them, where it would serve every local user.
TEST(RunnerConfig, TheProbeAndTheSharingCoreRunOnlyTheInboundsTheyNeed)
{
    const std::string profile = R"({
        "inbounds": [{"tag": "socks-in", "protocol": "socks", "port": 10808},
                     {"tag": "http-in", "protocol": "http", "port": 10809},
                     {"tag": "forward", "protocol": "dokodemo-door", "port": 8022,
                      "settings": {"address": "192.0.2.5", "port": 22}}],
        "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
    const auto probe = buildDelayConfig(profile, 40000);
    ASSERT_FALSE(probe.error);
    // Of three inbounds only the SOCKS one remains. It keeps its tag but becomes HTTP on 40000, on
    // loopback, with empty settings.
    EXPECT_EQ(json::parse(probe.config)["inbounds"],
        json::parse(
            R"([{"tag": "socks-in", "protocol": "http", "port": 40000, "listen": "127.0.0.1", "settings": {}}])"));
    // The sharing configuration has no inbounds member at all.
    EXPECT_FALSE(json::parse(buildSharingConfig(profile)).contains("inbounds"));
}

TEST(RunnerConfig, RewrittenConfigurationsRunOnTheEngine)
{
    // Needs the engine at this path; without it the test is skipped rather than failed.
    if (::access("/usr/bin/v2ray", X_OK) != 0) {
        GTEST_SKIP() << "no v2ray engine installed";
    }
    for (const auto &c : rewriteCases) {
        if (!c.engineRuns) {
            continue;
        }
        // The rewrite is first adapted to v2ray's dialect. A refusal fails the case and prints the
        // refusal text.
        const auto adapted = kelvra::xraycore::adaptForV2ray(rewrite(c));
        ASSERT_NE(adapted.verdict, kelvra::xraycore::DialectOutcome::Verdict::refused)
            << c.name << ": " << adapted.refusal;
        EXPECT_EQ(engineTest(adapted.configuration), 0) << c.name;
    }
}

TEST(RunnerConfig, UnusableConfigurationsAreRefusedWithoutQuotingThem)
{
    struct Case {
        const char *input;
        const char *error;
    };
    // The truncated input carries an id value, but the message names only the kind of failure.
    // JSON that is readable but not an object gets the shorter message.
    const Case cases[] = {
        {R"({"outbounds": [{"id": "secret-uuid")", "Invalid XRay config JSON: not readable as JSON"},
        {R"(["an", "array"])", "Invalid XRay config JSON"},
        {R"("text")", "Invalid XRay config JSON"},
    };
    for (const auto &c : cases) {
        // Both builders must give the same message for each input.
        for (const auto &result : {buildProxyOnlyConfig(c.input), buildDelayConfig(c.input, 1)}) {
            ASSERT_TRUE(result.error) << c.input;
            EXPECT_EQ(*result.error, c.error);
        }
    }
    // A hundred nested arrays must still come back as an error.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(buildProxyOnlyConfig(deep).error);
}

TEST(RunnerConfig, TrafficTotalsFromStatisticsLines)
{
    struct Case {
        const char *name;
        const char *stats;
        std::optional<std::pair<std::int64_t, std::int64_t>> totals;
    };
    // Worked cases: the first adds the two uplinks, 100 + 20 = 120, and reads " \t250 " as 250. In
    // the second only "+7" counts, since "12x" has text after its digits and the first line has no
    // ">>>". The third counts nothing from an inbound counter.
    const Case cases[] = {
        {"uplinks add up; blanks around a number",
            "outbound>>>proxy>>>traffic>>>uplink>>>100\n"
            "outbound>>>proxy>>>traffic>>>downlink>>> \t250 \n"
            "outbound>>>direct>>>traffic>>>uplink>>>20",
            std::pair<std::int64_t, std::int64_t> {120, 250}},
        {"lines without a number or a separator are skipped",
            "no separator uplink 5\noutbound>>>a>>>uplink>>>12x\noutbound>>>a>>>downlink>>>+7\n",
            std::pair<std::int64_t, std::int64_t> {0, 7}},
        {"other counters do not count", "inbound>>>api>>>traffic>>>bytes>>>9",
            std::pair<std::int64_t, std::int64_t> {0, 0}},
        {"an empty answer keeps the totals", "", std::nullopt},
    };
    for (const auto &c : cases) {
        // An empty answer gives nullopt, not {0, 0}. Lines that match no outbound traffic counter
        // give {0, 0}.
        EXPECT_EQ(parseTrafficTotals(c.stats), c.totals) << c.name;
    }
}

} // namespace
} // namespace morvane_vless_linux
