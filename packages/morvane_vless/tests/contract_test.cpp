/*
 * Pins down the bridge's wire contract between the client and the host. It fixes the method names,
 * the error replies and their messages, and how the host reads arguments. Status events travel as
 * six or seven texts; they are read both by the strict host-side decoder and by the lenient
 * VlessStatus reader. Round-trip tests feed what the client builds straight into the host's
 * parsers, so the two sides cannot drift apart unnoticed.
 */
#include "morvane_vless/contract.h"
#include "morvane_vless/vless_status.h"

#include <gtest/gtest.h>

using namespace morvane_vless;
namespace contract = morvane_vless::contract;
using kelvra::channels::List;
using kelvra::channels::Map;
using kelvra::channels::Reply;
using kelvra::channels::Value;

namespace {

// Builds the smallest start map the host accepts; entries in extra overwrite or add keys, so one
// case can change a single field.
Map startMap(Map extra = {})
{
    Map map {{"remark", "DE/Frankfurt"}, {"config", "{}"}};
    for (auto &[key, value] : extra) {
        map[key] = value;
    }
    return map;
}

} // namespace

TEST(BridgeContract, MethodNamesAreMatchedExactly)
{
    // Matching is case-sensitive and exact, so "startvless", "StartVless" and "" are all unknown.
    EXPECT_EQ(contract::knownMethods().size(), 10u);
    EXPECT_TRUE(contract::isKnownMethod("startVless"));
    EXPECT_FALSE(contract::isKnownMethod("startvless"));
    EXPECT_FALSE(contract::isKnownMethod("StartVless"));
    EXPECT_FALSE(contract::isKnownMethod(""));
}

TEST(BridgeContract, FixedErrorMessages)
{
    // Most methods share the "Invalid arguments for X." pattern, but startSharing has its own
    // wording, and stopVless, which takes no arguments, maps to "".
    const std::vector<std::pair<std::string_view, std::string>> cases {
        {contract::method::initializeVless, "Invalid arguments for initializeVless."},
        {contract::method::startVless, "Invalid arguments for startVless."},
        {contract::method::getServerDelay, "Invalid arguments for getServerDelay."},
        {contract::method::getConnectedServerDelay, "Invalid arguments for getConnectedServerDelay."},
        {contract::method::startSharing, "startSharing needs a config"},
        {contract::method::stopVless, ""},
    };
    for (const auto &[method, message] : cases) {
        EXPECT_EQ(contract::invalidArgumentsMessage(method), message) << method;
    }
    EXPECT_EQ(contract::invalidArgumentsReply(contract::method::startVless),
        Reply::error("INVALID_ARGUMENTS", "Invalid arguments for startVless."));
    EXPECT_EQ(contract::vpnErrorReply("denied"), Reply::error("VPN_ERROR", "Failed to start VPN: denied"));
    EXPECT_EQ(contract::proxyOnlyErrorReply("busy"),
        Reply::error("PROXY_ONLY_ERROR", "Failed to start proxy-only mode: busy"));
    EXPECT_EQ(contract::sharingFailedReply("no core"), Reply::error("SHARING_FAILED", "no core"));
    EXPECT_EQ(contract::vpnErrorMessage("denied"), "Failed to start VPN: denied");
    EXPECT_EQ(contract::proxyOnlyErrorMessage("port busy"), "Failed to start proxy-only mode: port busy");
}

TEST(BridgeContract, StartArgumentsAsTheHostReadsThem)
{
    struct Case {
        const char *name;
        Value arguments;
        bool accepted;
        bool proxyOnly;
        std::vector<std::string> bypass;
    };
    // proxy_only counts only as the boolean true; text "true" and null both fall back to the VPN.
    // bypass_subnets is kept only when it is a list of nothing but texts, so one number empties
    // it. An empty config is accepted, but a missing or non-text config, a null remark, and
    // arguments that are not a map are refused.
    const std::vector<Case> cases {
        {"plain VPN start", startMap(), true, false, {}},
        {"proxy-only only for boolean true", startMap({{"proxy_only", true}}), true, true, {}},
        {"proxy_only as text runs the VPN", startMap({{"proxy_only", "true"}}), true, false, {}},
        {"proxy_only null", startMap({{"proxy_only", Value()}}), true, false, {}},
        {"bypass list of texts", startMap({{"bypass_subnets", List {"10.0.0.0/8", "192.168.0.0/16"}}}), true, false,
            {"10.0.0.0/8", "192.168.0.0/16"}},
        {"bypass list holding a number", startMap({{"bypass_subnets", List {"10.0.0.0/8", 5}}}), true, false, {}},
        {"bypass not a list", startMap({{"bypass_subnets", "10.0.0.0/8"}}), true, false, {}},
        {"empty config accepted", Map {{"remark", "r"}, {"config", ""}}, true, false, {}},
        {"unknown keys ignored", startMap({{"blocked_apps", Value()}, {"x", 1}}), true, false, {}},
        {"config missing", Map {{"remark", "r"}}, false, false, {}},
        {"config not text", Map {{"remark", "r"}, {"config", 1}}, false, false, {}},
        {"remark null", Map {{"remark", Value()}, {"config", "{}"}}, false, false, {}},
        {"arguments not a map", List {"r", "{}"}, false, false, {}},
        {"no arguments", Value(), false, false, {}},
    };
    for (const auto &c : cases) {
        const auto parsed = contract::parseStartArguments(c.arguments);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->proxyOnly, c.proxyOnly) << c.name;
            EXPECT_EQ(parsed->bypassSubnets, c.bypass) << c.name;
        }
    }
}

TEST(BridgeContract, OtherArgumentChecks)
{
    // Initialization needs both identifiers as text; a numeric groupIdentifier fails as surely as
    // a missing one.
    EXPECT_FALSE(contract::parseInitializeArguments(Map {{"providerBundleIdentifier", "com.kelvravpn.app"}}));
    EXPECT_FALSE(contract::parseInitializeArguments(
        Map {{"providerBundleIdentifier", "com.kelvravpn.app"}, {"groupIdentifier", 7}}));
    // startSharing refuses an empty config, while the server delay check only needs the config key
    // present, so "" passes there.
    EXPECT_FALSE(contract::parseStartSharingArguments(Map {{"config", ""}}));
    EXPECT_FALSE(contract::parseStartSharingArguments(Value()));
    EXPECT_EQ(contract::parseStartSharingArguments(Map {{"config", "{}"}})->config, "{}");
    EXPECT_FALSE(contract::parseServerDelayArguments(Map {{"url", "http://127.0.0.1/"}}));
    EXPECT_TRUE(contract::parseServerDelayArguments(Map {{"url", "http://127.0.0.1/"}, {"config", ""}}));
    // A null url counts as missing for the connected-server delay.
    EXPECT_FALSE(contract::parseConnectedServerDelayArguments(Map {{"url", Value()}}));
    EXPECT_EQ(contract::parseConnectedServerDelayArguments(Map {{"url", "u"}})->url, "u");
}

TEST(BridgeContract, WhatTheClientSendsIsWhatTheHostAccepts)
{
    // Feeds the client's own argument builders into the host's parsers, so any drift in key names
    // or types fails here.
    const auto init
        = contract::parseInitializeArguments(contract::initializeArguments("QW7RK2MDXN.group.com.kelvravpn.app"));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->providerBundleIdentifier, "com.kelvravpn.app");
    EXPECT_EQ(init->groupIdentifier, "QW7RK2MDXN.group.com.kelvravpn.app");

    const Value start = contract::startArguments("DE/Frankfurt", "{\"outbounds\":[]}", false);
    const auto &map = *start.asMap();
    // The builder always sends the keys it has no value for as null rather than leaving them out.
    EXPECT_TRUE(map.at("blocked_apps").isNull());
    EXPECT_TRUE(map.at("bypass_subnets").isNull());
    EXPECT_EQ(*map.at("notificationDisconnectButtonName").asText(), "DISCONNECT");
    const auto parsed = contract::parseStartArguments(start);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->remark, "DE/Frankfurt");
    EXPECT_EQ(parsed->config, "{\"outbounds\":[]}");
    EXPECT_FALSE(parsed->proxyOnly);
    EXPECT_TRUE(parsed->bypassSubnets.empty());

    EXPECT_EQ(contract::parseStartSharingArguments(contract::startSharingArguments("{}"))->config, "{}");
}

TEST(BridgeContract, StatusEventIsSixTextsBothWays)
{
    // Negative and twelve-digit numbers are included to show they travel as plain decimal text,
    // e.g. -5 becomes "-5" and 1'000'000'000'000 becomes "1000000000000".
    const contract::StatusEvent event {3723, -5, 2048, 1'000'000'000'000, 7, contract::StateWord::connecting};
    const Value encoded = contract::encodeStatusEvent(event);
    EXPECT_EQ(encoded, Value(List {"3723", "-5", "2048", "1000000000000", "7", "CONNECTING"}));
    EXPECT_EQ(contract::decodeStatusEvent(encoded), event);

    // The UI layer's lenient reader sees the same numbers and state.
    const auto status = VlessStatus::fromEvent(encoded);
    EXPECT_EQ(status.duration, 3723);
    EXPECT_EQ(status.uploadSpeed, -5);
    EXPECT_EQ(status.upload, 1'000'000'000'000);
    EXPECT_EQ(status.connectionState, VlessConnectionState::connecting);

    // Each state word must survive the text round trip, unknown included.
    for (auto word : {contract::StateWord::connected, contract::StateWord::connecting,
             contract::StateWord::disconnected, contract::StateWord::disconnecting, contract::StateWord::unknown}) {
        const auto text = contract::stateWordText(word);
        EXPECT_EQ(contract::stateWordFromText(text), word) << text;
    }
}

// A tunnel that ended because traffic stopped crossing it says so in a seventh text, only while it
// goes down; both readers see it.
TEST(BridgeContract, ATrafficStopTravelsAsASeventhTextWhileTheTunnelGoesDown)
{
    using contract::StateWord;
    struct Case {
        StateWord state;
        bool carried;
    };
    // Only the two going-down states carry the seventh text when asked to. For the other states
    // the flag is dropped and the list stays at six.
    const Case cases[] = {
        {StateWord::disconnecting, true},
        {StateWord::disconnected, true},
        {StateWord::connected, false},
        {StateWord::connecting, false},
        {StateWord::unknown, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(contract::stateWordText(c.state)));
        const Value encoded = contract::encodeStatusEvent({0, 0, 0, 10, 20, c.state, true});
        const auto *texts = encoded.asList();
        ASSERT_NE(texts, nullptr);
        ASSERT_EQ(texts->size(), c.carried ? 7u : 6u);
        if (c.carried) {
            EXPECT_EQ(texts->back(), Value("TRAFFIC_STOPPED"));
        }
        const auto decoded = contract::decodeStatusEvent(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->trafficStopped, c.carried);
        EXPECT_EQ(VlessStatus::fromEvent(encoded).trafficStopped, c.carried);
        // Leaving the stop flag out never produces one, whatever the state.
        EXPECT_FALSE(VlessStatus::fromEvent(contract::encodeStatusEvent({0, 0, 0, 10, 20, c.state})).trafficStopped);
    }
}

TEST(BridgeContract, StrictDecodingRejectsWhatTheHostNeverSends)
{
    // The strict decoder refuses several shapes the lenient VlessStatus reader still accepts: "+1"
    // reads as 1 there, "connected" maps to connected, and a map is read by key. A traffic stop
    // alongside CONNECTED is also refused here, though the lenient reader would just set the flag.
    const std::vector<std::pair<const char *, Value>> bad {
        {"five texts", List {"0", "0", "0", "0", "0"}},
        {"seven texts", List {"0", "0", "0", "0", "0", "DISCONNECTED", "x"}},
        {"a traffic stop while connected", List {"0", "0", "0", "0", "0", "CONNECTED", "TRAFFIC_STOPPED"}},
        {"eight texts", List {"0", "0", "0", "0", "0", "DISCONNECTED", "TRAFFIC_STOPPED", "x"}},
        {"a number element", List {0, "0", "0", "0", "0", "CONNECTED"}},
        {"a fraction", List {"1.5", "0", "0", "0", "0", "CONNECTED"}},
        {"a plus sign", List {"+1", "0", "0", "0", "0", "CONNECTED"}},
        {"a lower-case state", List {"0", "0", "0", "0", "0", "connected"}},
        {"a map", Map {{"state", "CONNECTED"}}},
        {"a text", "CONNECTED"},
    };
    for (const auto &[name, payload] : bad) {
        EXPECT_FALSE(contract::decodeStatusEvent(payload)) << name;
    }
}
