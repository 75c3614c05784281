// Decoding of what arrives over the service's sockets: property values, frames and the strict
// address checks applied before any network change.

#include "kelvra/netext/property_value.h"
#include "kelvra/netext/types.h"
#include "kelvra/netext/wire.h"
#include "settings_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvra::netext;
using Json = nlohmann::json;

namespace {

TEST(PropertyValueTest, RoundTripKeepsBytesAndTextsApart)
{
    PropertyMap map;
    map["xrayConfig"] = Bytes {'{', '"', 0, 0xff, '}'};
    map["groupIdentifier"] = "group.example";
    map["bypassSubnets"] = PropertyList {"10.0.0.0/8", "192.168.0.0/16"};
    map["proxyOnly"] = false;
    map["count"] = 3;
    map["ratio"] = 0.5;
    map["nested"] = PropertyMap {{"empty", Bytes {}}, {"none", PropertyValue {}}};
    // Through text, as the wire carries it.
    auto decoded = propertyMapFromJson(Json::parse(toJson(map).dump()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, map);
    EXPECT_NE(decoded->at("xrayConfig").bytes(), nullptr);
    EXPECT_EQ(decoded->at("groupIdentifier").bytes(), nullptr);
}

TEST(PropertyValueTest, MalformedValuesAreRefused)
{
    const std::vector<std::string> bad {
        R"({"a": "plain"})", // untagged
        R"({"a": {"text": 1}})", // wrong type for tag
        R"({"a": {"bytes": "abc"}})", // base64 of a bad length
        R"({"a": {"bytes": "ab=c"}})", // padding inside
        R"({"a": {"bytes": "a*=="}})", // outside the alphabet
        R"({"a": {"text": "x", "int": 1}})", // two tags
        R"({"a": {"int": 1.5}})",
        R"([1])",
    };
    for (const std::string &text : bad) {
        EXPECT_FALSE(propertyMapFromJson(Json::parse(text))) << text;
    }
    Json deep = Json {{"null", nullptr}};
    for (int i = 0; i < 40; ++i)
        deep = Json {{"list", Json::array({deep})}};
    EXPECT_FALSE(propertyMapFromJson(Json {{"deep", deep}}));
}

TEST(Base64Test, KnownVectors)
{
    const std::vector<std::pair<std::string, std::string>> vectors {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(Bytes(plain.begin(), plain.end())), encoded);
        EXPECT_EQ(base64Decode(encoded), Bytes(plain.begin(), plain.end()));
    }
}

class FrameChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        raw_ = pair[0];
        receiver_ = std::make_unique<FrameChannel>(UniqueFd(pair[1]));
    }
    void TearDown() override { ::close(raw_); }

    void writeRaw(const std::string &bytes)
    {
        ASSERT_EQ(::write(raw_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    static std::string header(std::uint32_t size)
    {
        return std::string {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
    }

    int raw_ = -1;
    std::unique_ptr<FrameChannel> receiver_;
};

TEST_F(FrameChannelTest, FramesSplitAcrossReadsAndCarryingDescriptors)
{
    const std::string body = R"({"request":"list","id":1})";
    const std::string frame = header(static_cast<std::uint32_t>(body.size())) + body;
    writeRaw(frame.substr(0, 3));
    std::vector<Frame> frames;
    EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::ok);
    EXPECT_TRUE(frames.empty());
    writeRaw(frame.substr(3) + frame);
    EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::ok);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].json["request"], "list");

    FrameChannel sender {UniqueFd(::dup(raw_))};
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_TRUE(sender.send(Json {{"reply", 7}}, pipeFds[1]));
    ::close(pipeFds[1]);
    frames.clear();
    ASSERT_TRUE(receiver_->waitReadable(1000));
    EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::ok);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].fd.valid());
    EXPECT_FALSE(frames[0].json.contains("fd"));
    ASSERT_EQ(::write(frames[0].fd.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pipeFds[0], &c, 1), 1);
    ::close(pipeFds[0]);
}

TEST_F(FrameChannelTest, MalformedInputEndsTheChannel)
{
    const std::vector<std::string> bad {
        header(maxFrameSize + 1), // over the size cap, refused before buffering it
        header(5) + "nope!", // not JSON
        header(2) + "[]", // not an object
        header(11) + R"({"fd":true})", // claims a descriptor it does not carry
    };
    for (const std::string &input : bad) {
        writeRaw(input);
        std::vector<Frame> frames;
        EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::malformed) << input.substr(4);
        TearDown();
        SetUp();
    }
}

TEST(SettingsCheckTest, AddressesAndMasksAreParsedStrictly)
{
    struct Case {
        std::string text;
        bool address;
        bool mask;
    };
    const std::vector<Case> cases {
        {"198.18.0.1", true, false},
        {"0.0.0.0", true, true},
        {"255.255.255.0", true, true},
        {"255.255.255.255", true, true},
        {"255.0.255.0", true, false},
        {"01.2.3.4", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"256.1.1.1", false, false},
        {"1.2.3.4 ", false, false},
        {"0x7f.0.0.1", false, false},
        {"", false, false},
        {"1..2.3", false, false},
        {"-1.2.3.4", false, false},
        {"1.2.3.4/24", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isStrictIpv4(c.text), c.address) << c.text;
        EXPECT_EQ(isStrictSubnetMask(c.text), c.mask) << c.text;
    }
}

TEST(SettingsCheckTest, TunnelSettingsAreCheckedBeforeApplying)
{
    TunnelNetworkSettings good;
    good.tunnelRemoteAddress = "127.0.0.1";
    good.mtu = 1280;
    good.ipv4 = Ipv4Settings {{"198.18.0.1"}, {"255.255.255.0"}, {{"0.0.0.0", "0.0.0.0", std::nullopt}},
        {{"10.1.2.3", "255.0.0.0", std::nullopt}}};
    good.dns = DnsSettings {{"1.1.1.1", "8.8.8.8"}, {""}};
    EXPECT_EQ(checkNetworkSettings(good), std::nullopt); // host bits in an excluded route are masked later, not refused

    std::vector<std::function<void(TunnelNetworkSettings &)>> faults {
        [](auto &s) { s.mtu = 100; },
        [](auto &s) { s.ipv4->addresses = {"198.18.0.1; rm -rf /"}; },
        [](auto &s) { s.ipv4->subnetMasks = {"255.0.255.0"}; },
        [](auto &s) { s.ipv4->subnetMasks.clear(); },
        [](auto &s) { s.ipv4->excludedRoutes[0].destination = "10.1.2"; },
        [](auto &s) { s.ipv4->includedRoutes[0].gateway = "gateway"; },
        [](auto &s) { s.dns->servers = {"2606:4700::1111"}; },
        [](auto &s) { s.dns->matchDomains = {"example.com\nnameserver 6.6.6.6"}; },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        TunnelNetworkSettings bad = good;
        faults[i](bad);
        EXPECT_NE(checkNetworkSettings(bad), std::nullopt) << "fault " << i;
    }
}

} // namespace
