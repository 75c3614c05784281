// The configuration rewriting, the network settings, the forwarder's configuration text and the
// forwarder gate.

#include "kelvra/fwd/fwd_config.h"
#include "kelvra/system/log.h"
#include "rewriting_fixtures.h"
#include "tunnel_config_preparer.h"
#include "tunnel_forwarder.h"
#include "tunnel_network_settings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

namespace morvane_vless_linux {
namespace {

using Json = nlohmann::ordered_json;
using kelvra::netext::Ipv4Route;
using namespace morvane_vless_linux::testing;

// Captures the journal lines of one test.
class LogCapture {
public:
    // The sink lambda holds this object's address, so a capture must stay in place for the whole
    // test. Each test builds its own capture so that has() only sees the lines logged while that
    // capture is alive.
    LogCapture()
    {
        // Only the message text of each record is kept. A line logged at any level counts the same
        // in has().
        kelvra::log::setSink([this](const kelvra::log::Record &record) { lines.push_back(record.message); });
    }
    // Handing setSink an empty function swaps out the sink that points at this object, so that
    // logging after the capture is gone does not call into a destroyed object.
    ~LogCapture() { kelvra::log::setSink({}); }
    bool has(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Messages in the order they were logged; a line logged twice appears twice.
    std::vector<std::string> lines;
};

// Each fixture name maps to an input file and an expected file. The expected file holds the
// rewritten config together with the preparer's messages and its proxyUsesXhttp flag, so a change
// in any of the three fails the test.
TEST(TunnelXrayConfigPreparerTest, GoldenFixtures)
{
    // Only the presence of the variable matters, not its value. When it is set, the loop rewrites
    // each expected file instead of comparing against it.
    const bool update = std::getenv("KELVRA_UPDATE_GOLDEN") != nullptr;
    const auto names = rewritingFixtureNames();
    // Without this guard, an empty fixture directory would let the loop run zero times and the
    // test would pass with nothing checked.
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const auto prepared = TunnelXrayConfigPreparer::prepare(
            readText(rewritingFixtureDir() / (name + ".input.json")), fixtureResolver);
        // A refused input aborts this test at the first fixture that fails to prepare, and the
        // trace names that fixture.
        ASSERT_TRUE(prepared);
        // The prepared data is parsed back into JSON so that the comparison is structural, not a
        // comparison of whitespace in the output text.
        const Json actual = {{"config", Json::parse(prepared->data)}, {"messages", prepared->logMessages},
            {"proxyUsesXhttp", prepared->proxyUsesXhttp}};
        const auto expectedFile = rewritingFixtureDir() / (name + ".expected.json");
        if (update) {
            // Writes two-space indented JSON with a trailing newline. The continue skips the
            // comparison, so an update run always passes and the rewritten files have to be
            // checked by hand.
            std::ofstream(expectedFile) << actual.dump(2) << "\n";
            continue;
        }
        // The actual JSON is printed on a mismatch so that the difference can be read straight
        // from the test output.
        EXPECT_EQ(actual, Json::parse(readText(expectedFile))) << actual.dump(2);
    }
}

// Feeds each fixture's prepared output back through prepare. This checks that the rewriting
// settles after one pass: nothing is added twice and at most one name is looked up again.
TEST(TunnelXrayConfigPreparerTest, PreparingTwiceAddsNothing)
{
    for (const std::string &name : rewritingFixtureNames()) {
        SCOPED_TRACE(name);
        const auto once = TunnelXrayConfigPreparer::prepare(
            readText(rewritingFixtureDir() / (name + ".input.json")), fixtureResolver);
        ASSERT_TRUE(once);
        int resolverCalls = 0;
        // The wrapper counts lookups but returns exactly what fixtureResolver returns, so both
        // passes see the same addresses.
        const auto twice = TunnelXrayConfigPreparer::prepare(once->data, [&](const std::string &host) {
            ++resolverCalls;
            return fixtureResolver(host);
        });
        ASSERT_TRUE(twice);
        // The second pass must produce the same structure as the first. Duplicate tags, rules or
        // inbounds would make the two differ.
        EXPECT_EQ(Json::parse(twice->data), Json::parse(once->data));
        // One lookup is allowed because a server name that the first pass kept unresolved is still
        // a name on the second pass.
        EXPECT_LE(resolverCalls, 1);
        // Only these three messages may appear on the second pass. Any other message would mean
        // the already prepared config was rewritten again.
        for (const std::string &message : twice->logMessages) {
            // rfind with a start position of 0 only matches at the beginning of the string, so
            // these two checks are prefix tests.
            EXPECT_TRUE(message == "Disabled XRay file log outputs for packet tunnel"
                || message.rfind("Resolved proxy server domain ", 0) == 0
                || message.rfind("Keeping proxy server domain unresolved", 0) == 0)
                << message;
        }
    }
}

TEST(TunnelXrayConfigPreparerTest, EdgeCases)
{
    // Each case pairs an input config with a check that receives both the parsed result and the
    // preparer's messages.
    struct Case {
        const char *name;
        const char *input;
        std::function<void(const Json &config, const std::vector<std::string> &messages)> check;
    };
    const Case cases[] = {
        {"an empty blackhole tag is replaced by a tagged blackhole outbound",
            R"({"outbounds": [{"protocol": "vless", "tag": "proxy"}, {"protocol": "blackhole", "tag": ""}]})",
            [](const Json &config, const auto &) {
                // The two original outbounds stay, so the count goes from 2 to 3. The untagged
                // blackhole is kept, and a new blackhole tagged "blackhole" is appended at index
                // 2.
                EXPECT_EQ(config["outbounds"].size(), 3u);
                EXPECT_EQ(
                    config["outbounds"][2], Json::parse(R"({"tag":"blackhole","protocol":"blackhole","settings":{}})"));
                // The first routing rule is the one that sends traffic to the blackhole. It names
                // the new tag, because an empty tag cannot be routed to.
                EXPECT_EQ(config["routing"]["rules"][0]["outboundTag"], "blackhole");
            }},
        {"a tagged blackhole is reused", R"({"outbounds": [{"protocol": "blackhole", "tag": "block"}]})",
            [](const Json &config, const auto &) {
                // A blackhole that already has a tag is used as it is, so the outbound count stays
                // at 1.
                EXPECT_EQ(config["outbounds"].size(), 1u);
                EXPECT_EQ(config["routing"]["rules"][0]["outboundTag"], "block");
            }},
        {"the engine's access log is off, never printed", R"({"log": {"access": "", "extra": 1}})",
            [](const Json &config, const auto &) {
                // An empty access path becomes "none". The unknown "extra" key survives, and the
                // error, loglevel and dnsLog keys are added after it.
                EXPECT_EQ(config["log"],
                    Json::parse(R"({"access":"none","extra":1,"error":"","loglevel":"error","dnsLog":false})"));
            }},
        {"an untagged proxy among proxy and proxy-1 gets proxy-2",
            R"({"outbounds": [{"protocol": "vless"}, {"protocol": "freedom", "tag": "proxy"}, {"protocol": "freedom", "tag": "proxy-1"}]})",
            [](const Json &config, const auto &) {
                // Both "proxy" and "proxy-1" are taken, so the suffix counts up to the first free
                // name, "proxy-2".
                EXPECT_EQ(config["outbounds"][0]["tag"], "proxy-2");
                // The forced rule names the injected inbound and the proxy.
                EXPECT_EQ(config["routing"]["rules"][1],
                    Json::parse(R"({"type":"field","inboundTag":["socks"],"outboundTag":"proxy-2"})"));
            }},
        {"the engine's API, its inbound and the rule to it are removed",
            R"({"api": {"tag": "api", "services": ["HandlerService"]}, "stats": {},
                "inbounds": [{"tag": "api-in", "protocol": "dokodemo-door", "port": 10085, "listen": "127.0.0.1",
                              "settings": {"address": "127.0.0.1"}}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"}]}})",
            [](const Json &config, const auto &messages) {
                // The api and stats sections, the API inbound and the rule to it all go. The
                // injected socks inbound and the UDP/443 rule are what remain.
                EXPECT_FALSE(config.contains("api"));
                ASSERT_EQ(config["inbounds"].size(), 1u);
                EXPECT_EQ(config["inbounds"][0]["protocol"], "socks") << "only the forwarder's inbound is left";
                EXPECT_EQ(config["routing"]["rules"].size(), 1u) << "the UDP/443 rule alone";
                // The message must match in full, including the inbound's tag and the count of
                // rules removed.
                EXPECT_NE(std::find(messages.begin(), messages.end(),
                              "Removed the engine's API, the API's inbound \"api-in\", 1 routing rule(s) to the API "
                              "for packet tunnel"),
                    messages.end());
            }},
        {"an IPv6 literal server is never resolved",
            R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "2001:db8::1", "port": 443}]}}]})",
            [](const Json &config, const auto &messages) {
                // An address that is already an IP literal gets no dns hosts entry pinning it.
                EXPECT_FALSE(config["dns"].contains("hosts"));
                for (const auto &message : messages) {
                    // No message may contain "Resolved" at all, not even one about a different
                    // address.
                    EXPECT_EQ(message.find("Resolved"), std::string::npos);
                }
            }},
        {"an unresolvable domain stays unpinned",
            R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "nowhere.example.test", "port": 443}]}}]})",
            [](const Json &config, const auto &messages) {
                // A failed lookup leaves dns without hosts, and a message says that route
                // exclusion will resolve the name on its own.
                EXPECT_FALSE(config["dns"].contains("hosts"));
                EXPECT_NE(std::find(messages.begin(), messages.end(),
                              "Keeping proxy server domain unresolved in Xray config; route exclusion resolves it "
                              "separately"),
                    messages.end());
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = TunnelXrayConfigPreparer::prepare(c.input, fixtureResolver);
        ASSERT_TRUE(prepared);
        c.check(Json::parse(prepared->data), prepared->logMessages);
    }
    // JSON that is not an object, malformed text, a bare string and empty text are all refused,
    // not turned into a config.
    for (const char *refused : {"[1, 2]", "not json", "\"text\"", ""}) {
        EXPECT_FALSE(TunnelXrayConfigPreparer::prepare(refused, fixtureResolver)) << refused;
    }
    // 200 nested arrays inside one key. prepare must refuse input nested this deeply rather than
    // accept it.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(TunnelXrayConfigPreparer::prepare("{\"a\":" + deep + "}", fixtureResolver));
}

// The proxy outbound dials the address resolved for its server's name (the engine would otherwise
// look the name up for each connection, IPv6 included); the name stays what TLS checks and what the
// WebSocket Host header says, unless the profile set those itself. Nothing else changes.
TEST(TunnelXrayConfigPreparerTest, TheProxyDialsTheResolvedAddressWithTheNameKept)
{
    // Builds a single VLESS outbound on port 8443 with one user. The address and the
    // streamSettings text vary between cases.
    const auto outbound = [](const char *address, const char *stream) {
        return std::string(
                   R"({"outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": ")")
            + address
            + R"(", "port": 8443, "users": [{"id": "0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01", "encryption": "none"}]}]}, "streamSettings": )"
            + stream + "}]}";
    };
    struct Case {
        const char *name;
        std::string input;
        const char *address; // what the outbound dials afterwards
        const char *stream; // its stream settings afterwards
    };
    const Case cases[] = {
        {"TLS without a server name gets the name", outbound("vpn.example.test", R"({"security": "tls"})"),
            "198.51.100.7", R"({"security": "tls", "tlsSettings": {"serverName": "vpn.example.test"}})"},
        {"an empty server name is none",
            outbound("vpn.example.test", R"({"security": "tls", "tlsSettings": {"serverName": "", "alpn": ["h2"]}})"),
            "198.51.100.7",
            R"({"security": "tls", "tlsSettings": {"serverName": "vpn.example.test", "alpn": ["h2"]}})"},
        {"a server name of the profile's own stays",
            outbound("vpn.example.test", R"({"security": "tls", "tlsSettings": {"serverName": "front.example.test"}})"),
            "198.51.100.7", R"({"security": "tls", "tlsSettings": {"serverName": "front.example.test"}})"},
        {"a WebSocket gets the Host header it sent before: name and port",
            outbound("vpn.example.test", R"({"network": "ws", "wsSettings": {"path": "/ws"}})"), "198.51.100.7",
            R"({"network": "ws", "wsSettings": {"path": "/ws", "headers": {"Host": "vpn.example.test:8443"}}})"},
        {"a Host header of the profile's own stays, in any case",
            outbound(
                "vpn.example.test", R"({"network": "ws", "wsSettings": {"headers": {"HOST": "cdn.example.test"}}})"),
            "198.51.100.7", R"({"network": "ws", "wsSettings": {"headers": {"HOST": "cdn.example.test"}}})"},
        {"Xray's host field stays, for the adapter to make the header",
            outbound("vpn.example.test", R"({"network": "ws", "wsSettings": {"host": "cdn.example.test"}})"),
            "198.51.100.7", R"({"network": "ws", "wsSettings": {"host": "cdn.example.test"}})"},
        {"HTTP/2 sends its own host list: only TLS learns the name",
            outbound("vpn.example.test", R"({"network": "h2", "security": "tls", "httpSettings": {"path": "/h2"}})"),
            "198.51.100.7",
            R"({"network": "h2", "security": "tls", "httpSettings": {"path": "/h2"}, "tlsSettings": {"serverName": "vpn.example.test"}})"},
        {"an address already an IPv4 address is left as it is",
            outbound("198.51.100.9", R"({"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"}})"),
            "198.51.100.9", R"({"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"}})"},
        {"a name that does not resolve is dialled by name",
            outbound("nowhere.example.test", R"({"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"}})"),
            "nowhere.example.test", R"({"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = TunnelXrayConfigPreparer::prepare(c.input, fixtureResolver);
        ASSERT_TRUE(prepared);
        const Json config = Json::parse(prepared->data);
        const Json &proxy = config["outbounds"][0];
        // The name is pinned only when it resolves. An IPv4 literal, or a name that did not
        // resolve, is dialled as written.
        EXPECT_EQ(proxy["settings"]["vnext"][0]["address"], c.address);
        // The comparison is between dumps, so key order counts: an added tlsSettings or headers
        // key must come after the keys already present, as in "path" followed by "headers".
        EXPECT_EQ(proxy["streamSettings"].dump(), Json::parse(c.stream).dump());
        // The users and the rest of the server entry are untouched.
        Json server = proxy["settings"]["vnext"][0];
        server.erase("address");
        EXPECT_EQ(server.dump(),
            R"({"port":8443,"users":[{"id":"0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01","encryption":"none"}]})");
    }

    // The same for the servers list of a trojan outbound.
    const auto trojan = TunnelXrayConfigPreparer::prepare(
        R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "vpn.example.test", "port": 443, "password": "p"}]}, "streamSettings": {"security": "tls"}}]})",
        fixtureResolver);
    // Trojan keeps its servers under settings.servers, not vnext. The same pinning applies there,
    // and TLS gets the original name.
    ASSERT_TRUE(trojan);
    const Json server = Json::parse(trojan->data)["outbounds"][0];
    EXPECT_EQ(server["settings"]["servers"][0]["address"], "198.51.100.7");
    EXPECT_EQ(server["streamSettings"]["tlsSettings"]["serverName"], "vpn.example.test");
}

// parseConfig extracts values from a config without rewriting it. A nullopt result means no usable
// local inbound was found.
TEST(TunnelXrayConfigPreparerTest, ParsedValues)
{
    struct Case {
        const char *input;
        std::optional<TunnelParsedConfig> expected;
    };
    // The cases show that a socks inbound beats an http one whatever their order. A port given as
    // the string "1080" is passed over, so the http inbound's 8080 wins. A config with only
    // dokodemo-door yields nothing. The server comes from the first outbound with a non-empty
    // address, skipping freedom and the empty trojan entry.
    const Case cases[] = {
        {R"({"inbounds": [{"protocol": "http", "port": 8080}, {"protocol": "socks", "port": 1080}]})",
            TunnelParsedConfig {1080, std::nullopt, std::nullopt}},
        {R"({"inbounds": [{"protocol": "socks", "port": "1080"}, {"protocol": "http", "port": 8080}]})",
            TunnelParsedConfig {8080, std::nullopt, std::nullopt}},
        {R"({"inbounds": [{"protocol": "dokodemo-door", "port": 53}]})", std::nullopt},
        {R"({"inbounds": [{"protocol": "socks", "port": 1080}], "outbounds": [{"protocol": "freedom", "settings": {"address": "192.0.2.1"}}, {"protocol": "trojan", "settings": {"servers": [{"address": "", "port": 0}]}}, {"protocol": "vless", "settings": {"vnext": [{"address": "198.51.100.1", "port": 8443}]}}]})",
            TunnelParsedConfig {1080, "198.51.100.1", 0}},
        {"[]", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // optional equality: both sides must be empty, or both must hold equal values.
        EXPECT_EQ(TunnelXrayConfigPreparer::parseConfig(c.input), c.expected);
    }
}

// The engine reads protocol names in any case: a "Socks" or "HTTP" inbound is a local inbound
// like any other, and a "Freedom" or "BlackHole" outbound is not the proxy.
TEST(TunnelXrayConfigPreparerTest, ProtocolNamesInAnyCase)
{
    // The resolver returns nothing here, so no address is pinned. The check is purely about how
    // each protocol name is read.
    const auto prepared = TunnelXrayConfigPreparer::prepare(
        R"({"inbounds": [{"protocol": "HTTP", "port": 3128}, {"protocol": "Socks", "port": 1081}],
            "outbounds": [{"protocol": "Freedom", "tag": "direct"}, {"protocol": "BlackHole", "tag": "block"},
                          {"protocol": "VLESS", "settings": {"vnext": [{"address": "192.0.2.1", "port": 443}]}}]})",
        [](const std::string &) { return std::nullopt; });
    ASSERT_TRUE(prepared);
    const Json config = Json::parse(prepared->data);
    // "Socks" counts as a SOCKS inbound, so no second socks inbound is injected and the count
    // stays 2.
    ASSERT_EQ(config["inbounds"].size(), 2u) << "no SOCKS inbound is injected beside a \"Socks\" one";
    for (const Json &inbound : config["inbounds"]) {
        // Every local inbound is bound to the loopback address and has sniffing on, whatever case
        // its protocol name uses.
        EXPECT_EQ(inbound["listen"], "127.0.0.1") << inbound.dump();
        EXPECT_EQ(inbound["sniffing"]["enabled"], true) << inbound.dump();
    }
    // The mixed-case socks inbound, second in the list, gets no-auth settings with UDP on.
    EXPECT_EQ(config["inbounds"][1]["settings"], Json::parse(R"({"auth": "noauth", "udp": true})"));
    // "Freedom" and "BlackHole" are passed over, so the untagged "VLESS" outbound is the one named
    // "proxy".
    EXPECT_EQ(config["outbounds"][2]["tag"], "proxy");
    // The "BlackHole" outbound is recognised as an existing blackhole, so the count stays at 3.
    EXPECT_EQ(config["outbounds"].size(), 3u) << "the \"BlackHole\" outbound is the blackhole";
    // parseConfig also reads "SOCKS" in any case and takes its port.
    EXPECT_EQ(TunnelXrayConfigPreparer::parseConfig(R"({"inbounds": [{"protocol": "SOCKS", "port": 1081}]})"),
        (TunnelParsedConfig {1081, std::nullopt, std::nullopt}));
}

TEST(TunnelNetworkSettingsTest, BypassSubnets)
{
    struct Case {
        const char *text;
        std::optional<Ipv4Route> route;
        const char *logLine;
    };
    const Case cases[] = {
        {"10.0.0.0/8", Ipv4Route {"10.0.0.0", "255.0.0.0", std::nullopt}, nullptr},
        {"10.1.2.3/8", Ipv4Route {"10.1.2.3", "255.0.0.0", std::nullopt}, nullptr},
        {"10.0.0.0/0", Ipv4Route {"10.0.0.0", "0.0.0.0", std::nullopt}, nullptr},
        {"1.2.3.4/32", Ipv4Route {"1.2.3.4", "255.255.255.255", std::nullopt}, nullptr},
        {"1.2.3.4//24", Ipv4Route {"1.2.3.4", "255.255.255.0", std::nullopt}, nullptr},
        {"1.2.3.4/+24", Ipv4Route {"1.2.3.4", "255.255.255.0", std::nullopt}, nullptr},
        {"1.2.3.4", std::nullopt, "Ignoring invalid IPv4 bypass subnet: 1.2.3.4"},
        {"bad", std::nullopt, "Ignoring invalid IPv4 bypass subnet: bad"},
        {"192.168.1.0/33", std::nullopt, "Ignoring invalid IPv4 bypass subnet: 192.168.1.0/33"},
        {"192.168.1.0/-1", std::nullopt, "Ignoring invalid IPv4 bypass subnet: 192.168.1.0/-1"},
        {"fd00::/8", std::nullopt, "Ignoring non-IPv4 bypass subnet: fd00::/8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh capture for each case keeps one case's log line from satisfying another case's
        // check.
        LogCapture log;
        EXPECT_EQ(ipv4Route(c.text), c.route);
        // Cases with no expected line do not check the log at all.
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.has(c.logLine));
        }
    }
    // The prefix sets the leading one bits: 24 gives three 255 octets and a zero, and 0 gives all
    // zeros. 33 is beyond the 32 bits and gives nullopt.
    EXPECT_EQ(subnetMask(24), "255.255.255.0");
    EXPECT_EQ(subnetMask(0), "0.0.0.0");
    EXPECT_EQ(subnetMask(33), std::nullopt);
}

TEST(TunnelNetworkSettingsTest, ExcludedRoutes)
{
    // One name maps to four addresses, including a duplicate, to test removing duplicates and
    // ordering.
    std::map<std::string, std::vector<std::string>> names = {
        {"three.example.test", {"9.9.9.9", "10.0.0.2", "10.0.0.2", "198.51.100.3"}},
    };
    int lookups = 0;
    // Counts lookups so the test can show that literal addresses never reach the resolver.
    IPv4Resolution resolve = [&](const std::string &host) {
        ++lookups;
        return names.count(host) ? names[host] : std::vector<std::string> {};
    };
    const std::vector<std::string> bypass = {"10.0.0.0/8", "bad", "fd00::/8", "192.168.1.0/33"};
    const Ipv4Route bypassRoute {"10.0.0.0", "255.0.0.0", std::nullopt};
    auto host = [](const char *address) { return Ipv4Route {address, "255.255.255.255", std::nullopt}; };

    // With no server, only the valid bypass subnet is excluded.
    EXPECT_EQ(buildIPv4ExcludedRoutes(std::nullopt, bypass, resolve), std::vector<Ipv4Route> {bypassRoute});
    // A literal IPv4 server becomes a /32 route placed after the bypass routes.
    EXPECT_EQ(buildIPv4ExcludedRoutes(std::string("198.51.100.9"), bypass, resolve),
        (std::vector<Ipv4Route> {bypassRoute, host("198.51.100.9")}));
    // Neither call needed a lookup: the first had no server and the second had a literal.
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(buildIPv4ExcludedRoutes(std::string("three.example.test"), {}, resolve),
        (std::vector<Ipv4Route> {host("10.0.0.2"), host("198.51.100.3"), host("9.9.9.9")}));
    LogCapture log;
    // A name with no addresses yields no routes, and a line logged with that name explains why.
    EXPECT_TRUE(buildIPv4ExcludedRoutes(std::string("nowhere.example.test"), {}, resolve).empty());
    EXPECT_TRUE(log.has("No IPv4 address resolved for outbound server nowhere.example.test"));
}

TEST(TunnelNetworkSettingsTest, WholeSettings)
{
    LogCapture log;
    // The server is a literal, there is one bypass subnet, and the resolver returns nothing. Every
    // route therefore comes from the inputs themselves.
    const auto settings = buildTunnelNetworkSettings(std::string("198.51.100.9"), {"192.0.2.0/24"}, {},
        [](const std::string &) { return std::vector<std::string> {}; });
    EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
    EXPECT_EQ(settings.mtu, 1280);
    ASSERT_TRUE(settings.ipv4);
    EXPECT_EQ(settings.ipv4->addresses, std::vector<std::string> {"198.18.0.1"});
    EXPECT_EQ(settings.ipv4->subnetMasks, std::vector<std::string> {"255.255.255.0"});
    EXPECT_EQ(settings.ipv4->includedRoutes,
        (std::vector<Ipv4Route> {Ipv4Route {"0.0.0.0", "0.0.0.0", std::string("198.18.0.1")}}));
    // The server's route is counted in the summary but not handed over: only the extension's own
    // traffic (by its user, with no rule) reaches the server outside the tunnel.
    EXPECT_EQ(settings.ipv4->excludedRoutes,
        (std::vector<Ipv4Route> {Ipv4Route {"192.0.2.0", "255.255.255.0", std::nullopt}}));
    ASSERT_TRUE(settings.dns);
    EXPECT_EQ(settings.dns->servers, tunnelDefaultDNSServers());
    EXPECT_EQ(settings.dns->matchDomains, std::vector<std::string> {""});
    // excludedRoutes=2 counts the bypass subnet plus the server's /32, although only the subnet is
    // in the list checked above.
    EXPECT_TRUE(log.has("IPv4 settings local=198.18.0.1/24 gateway=198.18.0.1 remoteLabel=127.0.0.1 "
                        "subnetMask=255.255.255.0 includedRoutes=default excludedRoutes=2"));
    EXPECT_TRUE(log.has("Excluded 1 IPv4 server route(s) from VPN: 198.51.100.9"));
    // The service accepts the wire form back.
    EXPECT_EQ(kelvra::netext::networkSettingsFromJson(kelvra::netext::toJson(settings)), settings);
}

TEST(ForwarderConfigTextTest, SixteenLinesTheForwarderReads)
{
    // Only the SOCKS port and the log path are inputs. Every other line of the text is fixed.
    const std::string text = fwdConfigText(10807, "/tmp/dir/fwd-socks5-tunnel.log");
    // The exact text is pinned, including the order of lines, two-space indents and the absence of
    // a final newline.
    EXPECT_EQ(text,
        "tunnel:\n  mtu: 1280\nsocks5:\n  port: 10807\n  address: 127.0.0.1\n  udp: 'udp'\nmisc:\n"
        "  task-stack-size: 20480\n  tcp-buffer-size: 4096\n  max-session-count: 512\n  connect-timeout: 5000\n"
        "  tcp-read-write-timeout: 300000\n  udp-read-write-timeout: 60000\n"
        "  log-file: /tmp/dir/fwd-socks5-tunnel.log\n  log-level: error\n  limit-nofile: 65535");
    // Reading the text back with the forwarder's own parser shows that each line is understood,
    // not merely present.
    kelvra::fwd::Config config {};
    std::string error;
    ASSERT_TRUE(kelvra::fwd::parseConfig(text, config, error)) << error;
    EXPECT_EQ(config.mtu, 1280);
    EXPECT_EQ(config.socksPort, 10807);
    EXPECT_EQ(config.socksAddress, "127.0.0.1");
    // The line "udp: 'udp'" turns on UDP relaying through SOCKS associate.
    EXPECT_TRUE(config.udpOverAssociate);
    EXPECT_EQ(config.taskStackSize, 20480);
    EXPECT_EQ(config.tcpBufferSize, 4096);
    EXPECT_EQ(config.maxSessionCount, 512);
    EXPECT_EQ(config.connectTimeoutMs, 5000);
    EXPECT_EQ(config.tcpReadWriteTimeoutMs, 300000);
    EXPECT_EQ(config.udpReadWriteTimeoutMs, 60000);
    EXPECT_EQ(config.logFile, "/tmp/dir/fwd-socks5-tunnel.log");
    // "log-level: error" is read as the enumerated error level.
    EXPECT_EQ(config.logLevel, kelvra::fwd::LogLevel::error);
    EXPECT_EQ(config.limitNofile, 65535);
}

TEST(ForwarderGateTest, AQuitNeverOutlivesItsLaunch)
{
    int quits = 0;
    // Only quit is set, so the test counts how many quits the gate actually passes on.
    ForwarderOperations operations;
    operations.quit = [&] { ++quits; };
    ForwarderGate gate(operations);
    // A quit while no run of this launch is under way is not passed on (it would end the next run).
    gate.quit();
    EXPECT_EQ(quits, 0);
    // A launch called off before its thread got going never runs.
    EXPECT_FALSE(gate.beginRun([] { return true; }));
    // A running launch is told.
    ASSERT_TRUE(gate.beginRun([] { return false; }));
    gate.quit();
    // A quit during a run is forwarded exactly once.
    EXPECT_EQ(quits, 1);
    // After runFinished, the gate is back to having no run, so the next quit is dropped and the
    // count stays at 1.
    gate.runFinished();
    gate.quit();
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace morvane_vless_linux
