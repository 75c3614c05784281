// The locale rule, the sharing configuration and the state's copy rules.

#include "features/sharing/sharing_models.h"

#include <gtest/gtest.h>

using namespace kelvra::sharing;

// The expected values pin the rule. The region is the first two-letter segment after the first
// one, split at '_' or '-' and uppercased. Everything from '.' or '@' onward is ignored, and empty
// or longer segments such as "Hant" are skipped.
TEST(CountryFromLocale, Table)
{
    // Some rows cover edge cases. "US_en" gives EN because the first segment is always taken as
    // the language. "es-419" and "en_U1" give nothing because the region must be letters.
    // "en.UTF-8_US" gives nothing because the cut at '.' comes before the region.
    const std::pair<const char *, const char *> cases[] {
        {"en_US.UTF-8", "US"},
        {"zh-Hant-TW", "TW"},
        {"en", ""},
        {"de_AT@euro", "AT"},
        {"de-AT.ISO-8859-15@euro", "AT"},
        {"pt_br", "BR"},
        {"sr_RS@latin", "RS"},
        {"es-419", ""},
        {"C", ""},
        {"", ""},
        {"en_U1", ""},
        {"US_en", "EN"},
        {"en__GB", "GB"},
        {"en_US_POSIX", "US"},
        {"en.UTF-8_US", ""},
    };
    for (const auto &[locale, country] : cases) {
        // Streaming the locale names the failing row in the test output.
        EXPECT_EQ(countryFromLocale(locale), country) << locale;
    }
}

TEST(ProviderConfig, SharingConfiguration)
{
    ProviderConfig config;
    config.portalHost = "portal.example";
    config.portalPort = 8443;
    config.uuid = "5a0e6f5c-1111-2222-3333-444455556666";
    config.realityPublicKey = "pk";
    config.realityShortId = "0a1b";
    config.realityServerName = "www.example.com";
    // Only the portal host, port, uuid and reality fields come from the config; the rest of this
    // document is expected verbatim.
    const auto expected = Json::parse(R"({
      "log": {"loglevel": "warning"},
      "outbounds": [
        {"tag": "to-portal", "protocol": "vless",
         "settings": {"address": "portal.example", "port": 8443, "id": "5a0e6f5c-1111-2222-3333-444455556666",
                      "encryption": "none", "reverse": {"tag": "reverse-in"}},
         "streamSettings": {"network": "tcp", "security": "reality",
           "realitySettings": {"show": false, "fingerprint": "chrome", "serverName": "www.example.com",
                               "publicKey": "pk", "shortId": "0a1b", "spiderX": "/"}}},
        {"tag": "exit", "protocol": "freedom"},
        {"tag": "block", "protocol": "blackhole"}
      ],
      "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
        {"type": "field", "inboundTag": ["reverse-in"],
         "ip": ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"],
         "outboundTag": "block"},
        {"type": "field", "inboundTag": ["reverse-in"],
         "domain": ["localhost", "domain:local", "domain:internal", "domain:home.arpa", "domain:lan"],
         "outboundTag": "block"},
        {"type": "field", "inboundTag": ["reverse-in"], "port": "25,110,143,465,587,993,995,6667,6881-6889",
         "outboundTag": "block"},
        {"type": "field", "inboundTag": ["reverse-in"], "outboundTag": "exit"}
      ]}
    })");
    // Ordered JSON: equal only with the keys in the same order.
    EXPECT_EQ(config.toJson(), expected);
    // dump(2) fixes two-space indentation and the expected key order, so the string form must
    // match byte for byte.
    EXPECT_EQ(config.toJsonString(), expected.dump(2));
    EXPECT_EQ(config.toJsonString().substr(0, 9), "{\n  \"log\"");
    // The configuration declares no inbounds; its routing rules match only the reverse-in tag set
    // in the portal outbound.
    EXPECT_FALSE(config.toJson().contains("inbounds"));
}

TEST(SharingState, CopyWith)
{
    const SharingState initial;
    // The default state is a consumer with no block and zero people.
    EXPECT_EQ(initial, (SharingState {SharingRole::consumer, std::nullopt, 0}));
    const auto blocked = initial.copyWith(std::nullopt, SharingBlocked::connectedAsConsumer);
    EXPECT_EQ(blocked.blocked, SharingBlocked::connectedAsConsumer);
    // A nullopt argument keeps the current value. With false as the third argument the block
    // survives, while the role and count change to provider and 3.
    const auto provider = blocked.copyWith(SharingRole::provider, std::nullopt, false, 3);
    EXPECT_EQ(provider, (SharingState {SharingRole::provider, SharingBlocked::connectedAsConsumer, 3}));
    // true as the third argument clears the block even though the second argument is nullopt.
    EXPECT_EQ(provider.copyWith(std::nullopt, std::nullopt, true).blocked, std::nullopt);
}
