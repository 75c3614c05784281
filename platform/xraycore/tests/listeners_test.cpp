#include "handshake_limit.h"
#include "loopback_listeners.h"

#include <gtest/gtest.h>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

TEST(LoopbackListeners, OnlySocketsDirectlyInThePrivateDirectoryStayPaths)
{
    const std::filesystem::path directory = "/run/user/1000/kelvra/proxy-Ab12Cd";
    struct Case {
        const char *name;
        const char *listen;
        bool withDirectory;
        bool kept;
    };
    // The kept path must be exactly the directory plus one plain name. The following are
    // rewritten: "..", ".", a deeper subdirectory, a trailing slash, a path elsewhere, an '@'
    // abstract name and a relative path. Without a directory, even a correct path is rewritten.
    const Case cases[] = {
        {"a socket in the directory", "/run/user/1000/kelvra/proxy-Ab12Cd/http-1.sock", true, true},
        {"the same without a directory given", "/run/user/1000/kelvra/proxy-Ab12Cd/http-1.sock", false, false},
        {"a way out and back in", "/run/user/1000/kelvra/proxy-Ab12Cd/../proxy-Ab12Cd/x.sock", true, false},
        {"a dot on the way", "/run/user/1000/kelvra/proxy-Ab12Cd/./x.sock", true, false},
        {"below the directory", "/run/user/1000/kelvra/proxy-Ab12Cd/sub/x.sock", true, false},
        {"the directory itself", "/run/user/1000/kelvra/proxy-Ab12Cd/", true, false},
        {"a file of the user's elsewhere", "/home/someone/.bashrc", true, false},
        {"an abstract socket, open to every local user", "@kelvra", true, false},
        {"a relative path", "http-1.sock", true, false},
    };
    for (const Case &c : cases) {
        // The configuration is rebuilt for each case because the call changes it in place.
        Json config = {{"inbounds", {{{"tag", "in"}, {"protocol", "http"}, {"listen", c.listen}}}}};
        const auto lines = confineListenersToLoopback(
            config, c.withDirectory ? std::optional<std::filesystem::path>(directory) : std::nullopt);
        const std::string listen = config["inbounds"][0]["listen"].get<std::string>();
        if (c.kept) {
            EXPECT_EQ(listen, c.listen) << c.name;
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            EXPECT_EQ(listen, "127.0.0.1") << c.name;
            EXPECT_EQ(lines.size(), 1u) << c.name;
        }
    }
}

// The engines ignore "listen" for the domainsocket transport, in every spelling they read.
TEST(LoopbackListeners, EveryDomainSocketInboundIsRefusedWithItsPlace)
{
    struct Case {
        const char *name;
        const char *config;
        const char *refusal; // nullptr: runs
    };
    // The network name is matched case-insensitively as Go folds it, and "ds" counts as a
    // spelling. A dsSettings block is refused even beside tcp, inside an inbound or under the
    // top-level transport. Outbounds are not checked.
    const Case cases[] = {
        {"domainsocket", R"({"inbounds": [{"tag": "in", "streamSettings": {"network": "domainsocket"}}]})",
            "inbounds.0 (in) / streamSettings.network / the domainsocket transport ignores \"listen\" and is not "
            "supported"},
        {"DomainSocket", R"({"inbounds": [{"streamSettings": {"network": "DomainSocket"}}]})",
            "inbounds.0 / streamSettings.network /"},
        {"ds", R"({"inbounds": [{}, {"streamSettings": {"network": "DS"}}]})", "inbounds.1 / streamSettings.network /"},
        {"the Kelvin sign, which Go lower-cases to k",
            "{\"inbounds\": [{\"streamSettings\": {\"network\": \"domainsoc\u212aet\"}}]}",
            "inbounds.0 / streamSettings.network /"},
        {"dsSettings beside tcp",
            R"({"inbounds": [{"streamSettings": {"network": "tcp", "dsSettings": {"path": "@x", "abstract": true}}}]})",
            "inbounds.0 / streamSettings.dsSettings /"},
        {"a top-level transport with dsSettings", R"({"transport": {"dsSettings": {"path": "/tmp/x"}}})",
            "transport.dsSettings /"},
        {"tcp, ws and an outbound's domainsocket run",
            R"({"inbounds": [{"streamSettings": {"network": "tcp"}}, {"streamSettings": {"network": "ws"}}],
                "transport": {"tcpSettings": {}}, "outbounds": [{"streamSettings": {"network": "domainsocket"}}]})",
            nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = listenerBeyondListen(Json::parse(c.config));
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, std::nullopt);
        } else {
            ASSERT_TRUE(refusal);
            // rfind at position 0 tests only that the refusal starts with the expected place. Only
            // the first case pins the whole message.
            EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << *refusal;
        }
    }
}

TEST(HandshakeLimit, EveryLevelOfTheInboundsGetsTheShortLimitAndShorterOnesStay)
{
    // The socks inbound uses level 2, the vmess clients use 5 and a non-numeric "x". Existing
    // levels 1 and 3 appear in policy even though no inbound names them.
    Json config = Json::parse(R"({
        "inbounds": [{"protocol": "socks", "settings": {"userLevel": 2}},
                     {"protocol": "vmess", "settings": {"clients": [{"level": 5}, {"level": "x"}]}}],
        "policy": {"system": {"statsOutboundUplink": true},
                   "levels": {"1": {"handshake": 300, "connIdle": 60}, "3": {"handshake": 2}}}})");
    EXPECT_TRUE(limitHandshakes(config, std::chrono::seconds(4)));
    // Level 1 drops from 300 to 4 and keeps connIdle, while level 3 keeps its shorter 2. Levels 0,
    // 2 and 5 are added with only a handshake entry, and policy.system is untouched.
    EXPECT_EQ(config["policy"], Json::parse(R"({"system": {"statsOutboundUplink": true},
        "levels": {"1": {"handshake": 4, "connIdle": 60}, "3": {"handshake": 2}, "0": {"handshake": 4},
                   "2": {"handshake": 4}, "5": {"handshake": 4}}})"));
    EXPECT_FALSE(limitHandshakes(config, std::chrono::seconds(4))) << "a second pass changes nothing";

    // An empty configuration gains a policy holding level 0 alone, and the call reports a change.
    Json bare = Json::object();
    EXPECT_TRUE(limitHandshakes(bare, std::chrono::seconds(4)));
    EXPECT_EQ(bare, Json::parse(R"({"policy": {"levels": {"0": {"handshake": 4}}}})"));
    // When policy or policy.levels has the wrong type, the call returns false and the text is left
    // as it was.
    for (const char *left : {R"({"policy": 3})", R"({"policy": {"levels": []}})"}) {
        Json config = Json::parse(left);
        EXPECT_FALSE(limitHandshakes(config, std::chrono::seconds(4))) << left;
        EXPECT_EQ(config, Json::parse(left)) << "left for the engine to refuse";
    }
}

} // namespace
} // namespace kelvra::xraycore
