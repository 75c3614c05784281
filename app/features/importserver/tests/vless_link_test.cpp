/*
 * Checks parseVlessLink, the code-or-link formatter and ImportedServers against exact
 * expectations. Whole configurations are compared through dump against a template filled in by
 * JSON patch. Defaults and refusals run as tables of cases, each printed on failure.
 * ImportedServers runs over in-memory preferences, so the stored list can be read and rewritten
 * directly.
 */
#include "core/preference_keys.h"
#include "features/importserver/imported_servers.h"
#include "features/importserver/vless_link.h"
#include "kelvra/system/preferences.h"

#include <gtest/gtest.h>

using namespace kelvra::importserver;
using kelvra::vpn::Json;
using kelvra::vpn::TransportKind;

namespace {

// Every link uses this user identifier, and it appears unchanged in the expected user objects.
const char *uuid = "3f5b1c2e-8a4d-4c1b-9f7e-2d6a0b9c8e71";

// The configuration every link gets, around the server's address, port, user and stream.
Json expectedConfig(const std::string &host, int port, const Json &user, const Json &stream)
{
    // The template's "HOST", port 0 and empty users are placeholders. The patch replaces address,
    // port, users (wrapping the one user in an array) and streamSettings, so each test spells out
    // only what differs between links.
    return Json::parse(R"({
      "log": {"loglevel": "warning"},
      "inbounds": [{"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
                    "settings": {"udp": true, "auth": "noauth"},
                    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}}],
      "outbounds": [{"tag": "proxy", "protocol": "vless",
                     "settings": {"vnext": [{"address": "HOST", "port": 0, "users": []}]},
                     "streamSettings": {}},
                    {"tag": "direct", "protocol": "freedom"},
                    {"tag": "block", "protocol": "blackhole"}],
      "routing": {"domainStrategy": "IPIfNonMatch",
                  "rules": [{"type": "field",
                             "ip": ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128",
                                    "fc00::/7", "fe80::/10"],
                             "outboundTag": "direct"},
                            {"type": "field", "port": "53", "outboundTag": "proxy"}]}
    })")
        .patch(Json::array({
            Json {{"op", "replace"}, {"path", "/outbounds/0/settings/vnext/0/address"}, {"value", host}},
            Json {{"op", "replace"}, {"path", "/outbounds/0/settings/vnext/0/port"}, {"value", port}},
            Json {{"op", "replace"}, {"path", "/outbounds/0/settings/vnext/0/users"}, {"value", Json::array({user})}},
            Json {{"op", "replace"}, {"path", "/outbounds/0/streamSettings"}, {"value", stream}},
        }));
}

} // namespace

TEST(VlessLink, RealityLinkBuildsTheExactConfiguration)
{
    // This link has surrounding blanks, an upper-case scheme and security value, and a grpc type
    // that the reality branch ignores. It also has escaped '+' and '/' in pbk and spx, and an
    // escaped blank in the fragment.
    const std::string link = std::string("  VLESS://") + uuid
        + "@edge.example.net:8443?type=grpc&security=REALITY&pbk=PUBKEY%2Bx&sid=ab12&sni=www.example.com"
          "&fp=firefox&spx=%2Fstart#Frankfurt%20Home";
    const auto profile = parseVlessLink(link);
    ASSERT_TRUE(profile);
    // The id joins the host and port; the region is the decoded fragment, "Frankfurt Home".
    EXPECT_EQ(profile->id, "link-edge.example.net-8443");
    EXPECT_EQ(profile->kind, TransportKind::vlessReality);
    EXPECT_EQ(profile->host, "edge.example.net");
    EXPECT_EQ(profile->sni, "www.example.com");
    EXPECT_EQ(profile->region, "Frankfurt Home");
    EXPECT_TRUE(profile->isPrivate);
    // Every parsed link is private and has an empty label.
    EXPECT_EQ(profile->label, "");
    const Json user
        = Json::parse(std::string(R"({"id":")") + uuid + R"(","encryption":"none","flow":"xtls-rprx-vision"})");
    const Json stream = Json::parse(R"({"network":"tcp","security":"reality","realitySettings":{"show":false,
        "fingerprint":"firefox","serverName":"www.example.com","publicKey":"PUBKEY+x","shortId":"ab12","spiderX":"/start"}})");
    // Comparing the dump strings checks the layout as well as the values. The user gets the
    // default vision flow because the link names none.
    EXPECT_EQ(profile->config.dump(), expectedConfig("edge.example.net", 8443, user, stream).dump());
}

TEST(VlessLink, RealityDefaultsAndFlow)
{
    // flow holds the expected user flow, where nullopt means the user object must have no flow key
    // at all.
    struct Case {
        const char *query;
        Json realitySettings;
        std::optional<std::string> flow;
    };
    // The first case gives the chrome and vision defaults. The second shows that an empty flow
    // drops the key. The third shows that an empty fp stays empty instead of falling back to
    // chrome.
    const std::vector<Case> cases {
        {"security=reality&pbk=K",
            Json::parse(
                R"({"show":false,"fingerprint":"chrome","serverName":"","publicKey":"K","shortId":"","spiderX":"/"})"),
            "xtls-rprx-vision"},
        {"security=reality&pbk=K&flow=", Json::parse(R"({"show":false,"fingerprint":"chrome","serverName":"",
          "publicKey":"K","shortId":"","spiderX":"/"})"),
            std::nullopt},
        {"security=reality&pbk=K&flow=xtls-rprx-direct&fp=", Json::parse(R"({"show":false,"fingerprint":"",
          "serverName":"","publicKey":"K","shortId":"","spiderX":"/"})"),
            "xtls-rprx-direct"},
    };
    for (const auto &c : cases) {
        const auto profile = parseVlessLink(std::string("vless://") + uuid + "@1.2.3.4:443?" + c.query);
        ASSERT_TRUE(profile) << c.query;
        const auto &outbound = profile->config["outbounds"][0];
        EXPECT_EQ(outbound["streamSettings"]["realitySettings"], c.realitySettings) << c.query;
        const auto &user = outbound["settings"]["vnext"][0]["users"][0];
        EXPECT_EQ(user.contains("flow") ? std::optional(user["flow"].get<std::string>()) : std::nullopt, c.flow)
            << c.query;
        // With no fragment the region is the host. With no sni parameter the profile has no sni,
        // even though serverName is written as "".
        EXPECT_EQ(profile->region, "1.2.3.4") << c.query;
        EXPECT_FALSE(profile->sni) << c.query;
    }
}

TEST(VlessLink, WebSocketOverTlsBuildsTheExactConfiguration)
{
    // An upper-case type with no sni: serverName falls back to the host parameter, and the escaped
    // path decodes to "/ws?ed=2048".
    const auto profile = parseVlessLink(std::string("vless://") + uuid
        + "@cdn.example.org:443?type=WS&security=tls&host=front.example.org"
          "&path=%2Fws%3Fed%3D2048&fp=safari#My+server");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->kind, TransportKind::wsTlsCdn);
    EXPECT_EQ(profile->region, "My+server"); // "+" is a blank only in the query
    // sni stays empty although serverName came from the host parameter.
    EXPECT_FALSE(profile->sni);
    // A websocket user has no flow key.
    const Json user = Json::parse(std::string(R"({"id":")") + uuid + R"(","encryption":"none"})");
    const Json stream = Json::parse(R"({"network":"ws","security":"tls",
        "tlsSettings":{"serverName":"front.example.org","fingerprint":"safari","allowInsecure":false},
        "wsSettings":{"path":"/ws?ed=2048","headers":{"Host":"front.example.org"}}})");
    EXPECT_EQ(profile->config.dump(), expectedConfig("cdn.example.org", 443, user, stream).dump());

    // With no host parameter, serverName comes from sni, while the Host header and the default
    // path "/" use the link's host.
    const auto plain
        = parseVlessLink(std::string("vless://") + uuid + "@cdn.example.org:2053?type=ws&security=tls&sni=s.example");
    ASSERT_TRUE(plain);
    const auto &stream2 = plain->config["outbounds"][0]["streamSettings"];
    EXPECT_EQ(stream2["tlsSettings"]["serverName"], "s.example");
    EXPECT_EQ(stream2["wsSettings"], Json::parse(R"({"path":"/","headers":{"Host":"cdn.example.org"}})"));
    EXPECT_EQ(plain->sni, "s.example");
}

TEST(VlessLink, HostForms)
{
    const auto v6 = parseVlessLink(std::string("vless://") + uuid + "@[2001:db8::7]:443?security=reality&pbk=K");
    ASSERT_TRUE(v6);
    // The brackets are dropped in both the id and the configured address.
    EXPECT_EQ(v6->id, "link-2001:db8::7-443");
    EXPECT_EQ(v6->config["outbounds"][0]["settings"]["vnext"][0]["address"], "2001:db8::7");
    const auto upper
        = parseVlessLink(std::string("vless://") + uuid + "@Edge.Example.NET:65535?security=reality&pbk=K");
    ASSERT_TRUE(upper);
    // The upper-case host comes back lower-cased in the id, and 65535 is the highest port
    // accepted.
    EXPECT_EQ(upper->id, "link-edge.example.net-65535");
    // The user identifier is percent-decoded before it goes into the configuration.
    const auto escaped = parseVlessLink("vless://a%2Fb%40c@h.example:1?security=reality&pbk=K");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->config["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"], "a/b@c");
}

TEST(VlessLink, ANumericHostIsTakenOnlyAsAPlainDottedQuad)
{
    // What an address parser would read each host as is noted beside it.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases {
        {"203.0.113.1", "203.0.113.1"},
        {"203.0.113.010", std::nullopt}, // 203.0.113.8
        {"0203.0.113.1", std::nullopt}, // 131.0.113.1
        {"0xCB.0.113.1", std::nullopt}, // 203.0.113.1
        {"0XCB.0.113.1", std::nullopt},
        {"3405803777", std::nullopt}, // 203.0.113.1
        {"203.0.29441", std::nullopt}, // 203.0.115.1
        {"203.0.113.1.", std::nullopt},
        {"256.0.113.1", std::nullopt},
        {"edge.0x1", std::nullopt},
        {"edge-1.example", "edge-1.example"},
        {"203.0.113.1.example", "203.0.113.1.example"},
        {"0xcb.example", "0xcb.example"},
        {"[2001:db8::7]", "2001:db8::7"},
    };
    // Each host is put into the same link. The profile's host and its configured address must both
    // equal the expected text, and a refused host must give nullopt.
    for (const auto &[written, host] : cases) {
        const auto profile
            = parseVlessLink(std::string("vless://") + uuid + "@" + written + ":443?security=reality&pbk=K");
        // A profile that should have been refused shows up here as a mismatch, and the written
        // host is printed.
        EXPECT_EQ(profile ? std::optional(profile->host) : std::nullopt, host) << written;
        if (profile) {
            EXPECT_EQ(profile->config["outbounds"][0]["settings"]["vnext"][0]["address"], *host) << written;
        }
    }
}

TEST(VlessLink, BlanksAreAnyUnicodeWhiteSpace)
{
    const std::string link = std::string("vless://") + uuid + "@a.example:443?security=reality&pbk=K#One";
    // No-break space, em space and ideographic space before; line separator and a tab after.
    const std::string pasted = "\u00A0\u2003\u3000" + link + "\u2028\t";
    // looksLikeLink skips these leading blanks. parseVlessLink trims both ends, so the id matches
    // the bare link.
    EXPECT_TRUE(looksLikeLink(QString::fromStdString(pasted)));
    const auto profile = parseVlessLink(pasted);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->id, "link-a.example-443");

    kelvra::MemoryPreferences preferences;
    ImportedServers imported(preferences);
    ASSERT_TRUE(imported.add(pasted));
    // add stores the link without the pasted blanks.
    EXPECT_EQ(imported.links(), std::vector<std::string> {link});
}

TEST(VlessLink, UnusableLinksGiveNothing)
{
    const std::string u = uuid;
    // Refusals fall into groups: wrong scheme or user, every port form other than plain decimal 1
    // to 65535, any IPv6 zone or future literal, a stream pair other than reality or websocket
    // over TLS, a broken escape or non-UTF-8 escape, and empty or bare text.
    const std::vector<std::pair<const char *, std::string>> cases {
        {"other scheme", "vmess://" + u + "@h.example:443?type=ws&security=tls"},
        {"no user", "vless://h.example:443?type=ws&security=tls"},
        {"empty user", "vless://@h.example:443?type=ws&security=tls"},
        {"no port", "vless://" + u + "@h.example?type=ws&security=tls"},
        {"port zero", "vless://" + u + "@h.example:0?type=ws&security=tls"},
        {"port too large", "vless://" + u + "@h.example:65536?type=ws&security=tls"},
        {"port not a number", "vless://" + u + "@h.example:44x?type=ws&security=tls"},
        // A URL parser reads a longer run of digits modulo 2^64: these would dial 443 and 1.
        {"port past the 64-bit limit (443 modulo 2^64)",
            "vless://" + u + "@203.0.113.10:18446744073709552059?security=reality&pbk=K"},
        {"port past the 64-bit limit (1 modulo 2^64)",
            "vless://" + u + "@203.0.113.10:18446744073709551617?security=reality&pbk=K"},
        {"port past the 32-bit limit (443 modulo 2^32)",
            "vless://" + u + "@203.0.113.10:4294967739?security=reality&pbk=K"},
        {"port past the limit after an IPv6 address",
            "vless://" + u + "@[2001:db8::7]:18446744073709552059?security=reality&pbk=K"},
        {"port with a leading zero", "vless://" + u + "@h.example:0443?security=reality&pbk=K"},
        {"port of zeros only", "vless://" + u + "@h.example:00?security=reality&pbk=K"},
        {"empty port", "vless://" + u + "@h.example:?security=reality&pbk=K"},
        {"port with a sign", "vless://" + u + "@h.example:+443?security=reality&pbk=K"},
        // A zone names an interface of the computer reading the link, and may hold any text.
        {"IPv6 zone with a newline", "vless://" + u + "@[fe80::1%25x%0Ay]:443?security=reality&pbk=K"},
        {"IPv6 zone naming an interface", "vless://" + u + "@[fe80::1%25eth0]:443?security=reality&pbk=K"},
        {"IPv6 zone on a global address", "vless://" + u + "@[2001:db8::7%25eth0]:443?security=reality&pbk=K"},
        {"IPv6 zone with a path", "vless://" + u + "@[fe80::1%25..%2F..%2Fetc]:443?security=reality&pbk=K"},
        {"IPv6 zone of 5,000 characters",
            "vless://" + u + "@[fe80::1%25" + std::string(5000, 'z') + "]:443?security=reality&pbk=K"},
        {"IP literal of the future form", "vless://" + u + "@[v1.fe80::1]:443?security=reality&pbk=K"},
        {"no host", "vless://" + u + "@:443?type=ws&security=tls"},
        {"websocket without security", "vless://" + u + "@h.example:443?type=ws"},
        {"websocket with security none", "vless://" + u + "@h.example:443?type=ws&security=none"},
        {"tls over tcp", "vless://" + u + "@h.example:443?security=tls"},
        {"tls over grpc", "vless://" + u + "@h.example:443?type=grpc&security=tls"},
        {"reality without key", "vless://" + u + "@h.example:443?security=reality"},
        {"reality with empty key", "vless://" + u + "@h.example:443?security=reality&pbk="},
        {"broken escape in query", "vless://" + u + "@h.example:443?security=reality&pbk=%zz"},
        {"broken escape in user", "vless://%G1@h.example:443?security=reality&pbk=K"},
        {"escape that is not UTF-8", "vless://" + u + "@h.example:443?security=reality&pbk=K#%FF"},
        {"blank inside", "vless://" + u + "@h.example:443?security=reality&pbk=K K"},
        {"empty text", ""},
        {"scheme only", "vless://"},
    };
    for (const auto &[name, link] : cases) {
        // The printed name shows which case unexpectedly parsed.
        EXPECT_FALSE(parseVlessLink(link)) << name;
    }
}

TEST(CodeOrLinkField, FormatterAndLinkDetection)
{
    // A link is found after a tab and blanks, whatever the case of the scheme.
    EXPECT_TRUE(looksLikeLink("  \tVLESS://x"));
    // A single slash is not the scheme, and plain letters are read as a code.
    EXPECT_FALSE(looksLikeLink("vless:/x"));
    EXPECT_FALSE(looksLikeLink("ABC"));

    const CodeOrLinkFormatter formatter;
    // The previous value is "AB" with the cursor after the second letter.
    const TextEditingValue old {"AB", 2, 2};
    // A typed code is upper-cased and its cursor kept.
    EXPECT_EQ(formatter.formatEditUpdate(old, {"abc", 3, 3}), (TextEditingValue {"ABC", 3, 3}));
    EXPECT_EQ(
        formatter.formatEditUpdate(old, {QString(24, 'x'), 24, 24}), (TextEditingValue {QString(24, 'X'), 24, 24}));
    // One character past the code limit refuses the edit, and the old value comes back unchanged.
    EXPECT_EQ(formatter.formatEditUpdate(old, {QString(25, 'x'), 25, 25}), old);
    const QString link = QStringLiteral("vless://Abc@h.example:443?Security=reality&pbk=K");
    // A link keeps its upper-case letters as typed.
    EXPECT_EQ(formatter.formatEditUpdate(old, {link, 5, 5}).text, link);
    // 8 scheme characters plus 1016 make 1024, which is accepted; one more is refused.
    const QString longLink = QStringLiteral("vless://") + QString(1016, 'a');
    EXPECT_EQ(formatter.formatEditUpdate(old, {longLink, 3, 3}).text, longLink);
    EXPECT_EQ(formatter.formatEditUpdate(old, {longLink + "a", 3, 3}), old);
    // A cursor beyond the end of the result moves to its end.
    EXPECT_EQ(formatter.formatEditUpdate(old, {QStringLiteral("a"), 9, 9}), (TextEditingValue {"A", 1, 1}));
}

TEST(ImportedServers, StoresTrimmedLinksAndReplacesTheSameServer)
{
    kelvra::MemoryPreferences preferences;
    ImportedServers imported(preferences);
    const std::string first = std::string("vless://") + uuid + "@a.example:443?security=reality&pbk=K1#One";
    const std::string second = std::string("vless://") + uuid + "@b.example:443?type=ws&security=tls#Two";
    const std::string replacement = std::string("vless://") + uuid + "@a.example:443?type=ws&security=tls#Again";

    // A link that does not parse never creates the preferences key.
    EXPECT_FALSE(imported.add("vless://broken"));
    EXPECT_FALSE(preferences.containsKey(kelvra::app::preference_keys::importedLinks));

    // Surrounding blanks and the newline are trimmed before storing.
    ASSERT_TRUE(imported.add("  " + first + "\n"));
    ASSERT_TRUE(imported.add(second));
    // A link that no longer parses is placed between the two stored links.
    preferences.setStringList(kelvra::app::preference_keys::importedLinks,
        {imported.links()[0], "vless://no-longer-parses", imported.links()[1]});
    // The replacement has the same host and port as the first link. It removes that link, keeps
    // the broken one and the second, and goes to the end.
    const auto added = imported.add(replacement);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->id, "link-a.example-443");
    EXPECT_EQ(*preferences.getStringList(kelvra::app::preference_keys::importedLinks),
        (std::vector<std::string> {"vless://no-longer-parses", second, replacement}));
    // profiles skips the broken link, so two profiles remain in stored order.
    const auto profiles = imported.profiles();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].region, "Two");
    EXPECT_EQ(profiles[1].region, "Again");
    EXPECT_EQ(profiles[1].kind, TransportKind::wsTlsCdn);
}
