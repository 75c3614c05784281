/*
 * Checks that a SecretScrubber built from the secrets found in one configuration replaces each
 * secret in a log line with "[secret]" and leaves other text alone. The configuration holds
 * credentials of several inbound and outbound kinds. Each case pairs a line with the line expected
 * after scrubbing.
 */
#include "config_secrets.h"

#include <gtest/gtest.h>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

// Parsed once for the test. The trojan password contains a quote, so the line that shows it in
// escaped form must be scrubbed too.
const Json configuration = Json::parse(R"({
  "inbounds": [{"protocol": "socks", "settings": {"accounts": [{"user": "alice", "pass": "socks-pass"}]}},
               {"protocol": "vmess", "settings": {"clients": [{"id": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}]}}],
  "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"users": [{"id": "B831381D-6324-4D53-AD4F-8CDA48B30811"}]}]},
                 "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [{"key": ["-----BEGIN KEY-----", "c2VjcmV0a2V5"]}]},
                                    "kcpSettings": {"seed": "kcp-seed"}}},
                {"protocol": "trojan", "settings": {"servers": [{"password": "tro\"jan"}]}},
                {"protocol": "shadowsocks", "settings": {"servers": [{"password": "ss-pass", "method": "aes-128-gcm"}]}},
                {"protocol": "vless", "streamSettings": {"realitySettings": {"privateKey": "priv-key", "shortIds": ["ab12"]}}}]
})");

TEST(SecretScrubber, RemovesEveryFormOfEverySecretFromALine)
{
    const SecretScrubber scrubber(configurationSecrets(configuration));
    // The UUID cases show the id matched in lower case, without dashes and in upper case. The
    // method name and the user name are not secrets and survive unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"V2Ray 4.34.0 started", "V2Ray 4.34.0 started"},
        {"invalid UUID: b831381d-6324-4d53-ad4f-8cda48b30811", "invalid UUID: [secret]"},
        {"user b831381d63244d53ad4f8cda48b30811 rejected", "user [secret] rejected"},
        {"client 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 gone", "client [secret] gone"},
        {"bad password tro\\\"jan and ss-pass", "bad password [secret] and [secret]"},
        {"socks auth socks-pass for alice", "socks auth [secret] for alice"},
        {"seed kcp-seed key c2VjcmV0a2V5", "seed [secret] key [secret]"},
        {"reality priv-key short id ab12", "reality [secret] short id [secret]"},
        {"method aes-128-gcm", "method aes-128-gcm"},
    };
    for (const auto &[line, scrubbed] : cases) {
        // Streaming the input line into the failure message makes a failing case name itself.
        EXPECT_EQ(scrubber.scrub(line), scrubbed) << line;
    }
}

} // namespace
} // namespace kelvra::xraycore
