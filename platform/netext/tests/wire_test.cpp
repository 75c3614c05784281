// Decoding of what arrives over the service's sockets: property values, frames, their limits and
// the network settings' wire form.

#include "kelvra/netext/network_settings.h"
#include "kelvra/netext/property_value.h"
#include "kelvra/netext/protocol.h"
#include "kelvra/netext/types.h"
#include "kelvra/netext/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvra::netext;
using Json = nlohmann::json;

namespace {

// Every kind of value must survive encoding to JSON text and parsing back, and bytes must not come
// back as text or the reverse.
TEST(PropertyValueTest, RoundTripKeepsBytesAndTextsApart)
{
    PropertyMap map;
    // The NUL and the 0xff byte make this value invalid as text, so it can only survive as
    // base64-tagged bytes.
    map["xrayConfig"] = Bytes {'{', '"', 0, 0xff, '}'};
    map["groupIdentifier"] = "group.example";
    map["bypassSubnets"] = PropertyList {"10.0.0.0/8", "192.168.0.0/16"};
    map["proxyOnly"] = false;
    map["count"] = 3;
    map["ratio"] = 0.5;
    // Empty bytes and an empty PropertyValue inside a nested map must also round-trip.
    map["nested"] = PropertyMap {{"empty", Bytes {}}, {"none", PropertyValue {}}};
    // Through text, as the wire carries it.
    auto decoded = propertyMapFromJson(Json::parse(toJson(map).dump()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, map);
    // Equality alone could hide a bytes value decoded as text, so the kind of each value is
    // checked directly.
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
        // Each text is valid JSON, so the refusal comes from propertyMapFromJson itself and not
        // from the parser.
        EXPECT_FALSE(propertyMapFromJson(Json::parse(text))) << text;
    }
    // Forty lists, each wrapping the one before, around a valid leaf: the map must be refused for
    // its depth alone.
    Json deep = Json {{"null", nullptr}};
    for (int i = 0; i < 40; ++i)
        deep = Json {{"list", Json::array({deep})}};
    EXPECT_FALSE(propertyMapFromJson(Json {{"deep", deep}}));
}

TEST(Base64Test, KnownVectors)
{
    // One, two and three input bytes give two pad signs, one pad sign and none; "foobar" checks
    // that a second group follows the first without padding.
    const std::vector<std::pair<std::string, std::string>> vectors {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(Bytes(plain.begin(), plain.end())), encoded);
        EXPECT_EQ(base64Decode(encoded), Bytes(plain.begin(), plain.end()));
    }
}

// raw_ is the plain end the tests write bytes into; receiver_ is a FrameChannel that owns the
// other end of the socket pair.
class FrameChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        raw_ = pair[0];
        receiver_ = std::make_unique<FrameChannel>(UniqueFd(pair[1]));
    }
    void TearDown() override
    {
        if (raw_ >= 0) {
            ::close(raw_);
        }
    }

    void writeRaw(const std::string &bytes)
    {
        ASSERT_EQ(::write(raw_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The four-byte length prefix, most significant byte first: a size of 25 gives bytes 0, 0, 0,
    // 25.
    static std::string header(std::uint32_t size)
    {
        return std::string {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
    }

    int raw_ = -1;
    std::unique_ptr<FrameChannel> receiver_;
};

// A receiver that takes a few frames at a time gets them all, in order, and hears of the hang-up
// only once the last frame sent before it is taken.
TEST_F(FrameChannelTest, AFewFramesAtATimeAndTheHangUpAfterTheLast)
{
    std::string burst;
    for (int i = 0; i < 10; ++i) {
        // All ten frames go out in a single write, so the receiver finds them in its buffer
        // together.
        burst += *encodeFrame(Json {{"request", "list"}, {"id", i}});
    }
    writeRaw(burst);
    ::close(raw_);
    // Set to -1 so that TearDown does not close the descriptor a second time.
    raw_ = -1;
    std::vector<int> ids;
    std::vector<std::size_t> perCall;
    FrameChannel::ReadResult result = FrameChannel::ReadResult::ok;
    // The limit of ten calls ends the loop even if receive keeps returning ok without delivering
    // frames.
    while (result == FrameChannel::ReadResult::ok && perCall.size() < 10) {
        std::vector<Frame> frames;
        // At most four frames per call: ten frames arrive as 4, 4 and 2, and the third call also
        // reports the close.
        result = receiver_->receive(frames, 4);
        perCall.push_back(frames.size());
        for (const Frame &frame : frames) {
            ids.push_back(frame.json.value("id", -1));
        }
        // holdsFrame must stay true while frames are still buffered and must turn false once the
        // tenth is taken.
        EXPECT_EQ(receiver_->holdsFrame(), ids.size() < 10) << ids.size();
    }
    EXPECT_EQ(perCall, (std::vector<std::size_t> {4, 4, 2}));
    EXPECT_EQ(result, FrameChannel::ReadResult::closed);
    EXPECT_EQ(ids, (std::vector<int> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(FrameChannelTest, FramesSplitAcrossReadsAndCarryingDescriptors)
{
    const std::string body = R"({"request":"list","id":1})";
    // The body is 25 bytes, so the header is 0, 0, 0, 25.
    const std::string frame = header(static_cast<std::uint32_t>(body.size())) + body;
    // Three bytes are not a whole header, so receive must wait with ok and no frames.
    writeRaw(frame.substr(0, 3));
    std::vector<Frame> frames;
    EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::ok);
    EXPECT_TRUE(frames.empty());
    // The rest of the first frame and a whole second frame arrive together, and one receive
    // returns both.
    writeRaw(frame.substr(3) + frame);
    EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::ok);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].json["request"], "list");

    // A dup, so the sender owns its own descriptor while raw_ stays the fixture's to close.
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
    // The descriptor marker is taken out of the JSON once the descriptor itself is attached to the
    // frame.
    EXPECT_FALSE(frames[0].json.contains("fd"));
    ASSERT_EQ(::write(frames[0].fd.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(pipeFds[0], &c, 1), 1);
    ::close(pipeFds[0]);
}

TEST_F(FrameChannelTest, AFrameCarriesSeveralDescriptorsInOrderAndTheNextFrameNone)
{
    // The sender writes into a dup of raw_, the same connection the receiver reads.
    FrameChannel sender {UniqueFd(::dup(raw_))};
    constexpr int count = 4;
    int pipes[count][2];
    std::vector<int> writeEnds;
    for (auto &pipe : pipes) {
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        writeEnds.push_back(pipe[1]);
    }
    ASSERT_TRUE(sender.send(Json {{"reply", 8}}, writeEnds));
    ASSERT_TRUE(sender.send(Json {{"reply", 9}}));
    for (int fd : writeEnds) {
        ::close(fd);
    }
    std::vector<Frame> frames;
    // The frames may arrive over several reads; the twenty waits only bound the loop.
    for (int i = 0; i < 20 && frames.size() < 2; ++i) {
        ASSERT_TRUE(receiver_->waitReadable(1000));
        ASSERT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::ok);
    }
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(frames[0].fd.valid());
    // The first descriptor goes in fd and the others in moreFds, so four sent gives three there.
    ASSERT_EQ(frames[0].moreFds.size(), std::size_t(count - 1));
    EXPECT_FALSE(frames[0].json.contains("fd") || frames[0].json.contains("fds"));
    EXPECT_FALSE(frames[1].fd.valid());
    EXPECT_TRUE(frames[1].moreFds.empty());
    // Each descriptor is the one sent in its place: a digit written through it comes out of
    // that pipe.
    for (int i = 0; i < count; ++i) {
        // Index 0 is frames[0].fd and index i is moreFds[i - 1], matching the order the write ends
        // were sent in.
        const int fd = i == 0 ? frames[0].fd.get() : frames[0].moreFds[std::size_t(i - 1)].get();
        const char digit = static_cast<char>('0' + i);
        ASSERT_EQ(::write(fd, &digit, 1), 1);
        char got = 0;
        EXPECT_EQ(::read(pipes[i][0], &got, 1), 1);
        EXPECT_EQ(got, digit);
        ::close(pipes[i][0]);
    }
    // More than maxFrameDescriptors descriptors must make send return false.
    EXPECT_FALSE(sender.send(Json {{"reply", 10}}, std::vector<int>(maxFrameDescriptors + 1, writeEnds[0])));
}

TEST_F(FrameChannelTest, MalformedInputEndsTheChannel)
{
    // Each length prefix matches its body exactly, so the frame is refused for its content and not
    // for being cut short.
    const std::vector<std::string> bad {
        header(maxFrameSize + 1), // over the size cap, refused before buffering it
        header(5) + "nope!", // not JSON
        header(2) + "[]", // not an object
        header(11) + R"({"fd":true})", // claims a descriptor it does not carry
        header(9) + R"({"fds":2})", // a count without the descriptor flag
        header(19) + R"({"fd":true,"fds":1})", // a count below two
        header(20) + R"({"fd":true,"fds":99})", // a count above the limit
    };
    for (const std::string &input : bad) {
        writeRaw(input);
        std::vector<Frame> frames;
        EXPECT_EQ(receiver_->receive(frames), FrameChannel::ReadResult::malformed) << input.substr(4);
        // A refused frame ends the channel, so each input gets a fresh socket pair and receiver;
        // SetUp's new receiver replaces the old one.
        TearDown();
        SetUp();
    }
}

TEST(NetworkSettingsWireTest, MtuOutsideAnIntIsRefusedNotTruncated)
{
    // Only the mtu differs between calls; the remote address is a valid one.
    const auto withMtu = [](nlohmann::json mtu) {
        return networkSettingsFromJson(nlohmann::json {{"tunnelRemoteAddress", "192.0.2.1"}, {"mtu", mtu}});
    };
    const auto plain = withMtu(1280);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->mtu, 1280);
    // 4294968576 is 4294967296 plus 1280, so cutting it to 32 bits would yield the valid 1280;
    // each value must be refused instead.
    for (const nlohmann::json &bad : {nlohmann::json(4294968576ULL), nlohmann::json(-4294965016LL),
             nlohmann::json(18446744073709551615ULL), nlohmann::json(1280.5), nlohmann::json("1280")}) {
        EXPECT_FALSE(withMtu(bad)) << bad.dump();
    }
}

TEST(FrameLimitsTest, DeepNestingAndOversizedFramesEndTheChannel)
{
    // Brackets inside a JSON string do not count: the real nesting here is the object, the array
    // and the inner object, three levels.
    EXPECT_TRUE(withinJsonDepth(R"({"a":[1,{"b":"[[[[[[["}]})", 3));
    // Four nested arrays are one level over the limit of three.
    EXPECT_FALSE(withinJsonDepth(std::string(4, '[') + std::string(4, ']'), 3));
    EXPECT_TRUE(withinJsonDepth(R"({"a":"\"}")", 1)) << "an escaped backslash ends before the quote";

    struct Case {
        const char *name;
        std::string text;
        std::size_t limit;
        FrameChannel::ReadResult expected;
    };
    // Each case is refused for one cause only: the deep case gets a 1 MiB size limit, and the long
    // text has depth 1.
    const std::vector<Case> cases {
        {"within limits", R"({"request":"status"})", 64, FrameChannel::ReadResult::ok},
        {"nested too deep", std::string(maxFrameDepth + 1, '[') + std::string(maxFrameDepth + 1, ']'), 1 << 20,
            FrameChannel::ReadResult::malformed},
        {"larger than this end takes", R"({"request":")" + std::string(100, 'x') + R"("})", 64,
            FrameChannel::ReadResult::malformed},
    };
    for (const Case &c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        FrameChannel writer {UniqueFd(pair[0])};
        FrameChannel reader {UniqueFd(pair[1])};
        // A 64-byte limit lets the short request in and refuses the one with a 100-character
        // value.
        reader.setReceiveLimits(c.limit, 0);
        const auto frame = encodeFrame(nlohmann::json::parse(c.text));
        ASSERT_TRUE(frame) << c.name;
        ASSERT_EQ(::write(writer.fd(), frame->data(), frame->size()), static_cast<ssize_t>(frame->size()));
        std::vector<Frame> frames;
        EXPECT_EQ(reader.receive(frames), c.expected) << c.name;
    }
}

// Each request kind is encoded and decoded again, then hand-made malformed JSON must be refused.
TEST(ProtocolTest, EveryRequestDecodesWhatItsEncoderWroteAndNothingMalformed)
{
    TunnelConfiguration configuration;
    configuration.identifier = "ABC";
    configuration.localizedDescription = "Mine";
    PropertyMap options {{"key", PropertyValue(std::string("value"))}};

    const auto configurationRequest
        = decodeRequest<ConfigurationRequest>(encodeRequest(requests::load, ConfigurationRequest {"ABC"}));
    ASSERT_TRUE(configurationRequest);
    EXPECT_EQ(configurationRequest->configuration, "ABC");
    const auto save = decodeRequest<SaveRequest>(encodeRequest(SaveRequest {configuration}));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->configuration.localizedDescription, "Mine");
    const auto start = decodeRequest<StartRequest>(encodeRequest(StartRequest {"ABC", options}));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->options, options);
    const auto message
        = decodeRequest<ProviderMessageRequest>(encodeRequest(ProviderMessageRequest {"ABC", {1, 0, 255}}));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, (Bytes {1, 0, 255}));
    const auto registration = decodeRequest<RegisterRequest>(encodeRequest(RegisterRequest {"x.y", "/usr/bin/x"}));
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->executable, "/usr/bin/x");
    // Without an end, ended must decode as nullopt and not as an empty SessionEnd.
    const auto event = decodeStatusEvent(encodeEvent(StatusEvent {"ABC", VpnStatus::connected, 1234}));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, VpnStatus::connected);
    EXPECT_EQ(event->connectedDate, 1234);
    EXPECT_EQ(event->ended, std::nullopt);
    const auto ended = decodeStatusEvent(
        encodeEvent(StatusEvent {"ABC", VpnStatus::disconnecting, std::nullopt, SessionEnd {"x.tunnel", 2}}));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->ended, (SessionEnd {"x.tunnel", 2}));
    // A malformed or oversized end is no end; the status still counts.
    for (const Json &end : {Json {{"domain", std::string(256, 'd')}, {"code", 2}}, Json {{"domain", "x"}},
             Json {{"domain", 2}, {"code", 2}}, Json("x.tunnel")}) {
        // Status 1 is valid, so the event itself must still decode and only its end is dropped.
        const auto read = decodeStatusEvent(Json {{"configuration", "A"}, {"status", 1}, {"ended", end}});
        ASSERT_TRUE(read) << end;
        EXPECT_EQ(read->ended, std::nullopt) << end;
    }

    // Each decode is run while the list is built, and each entry holds true when the decode was
    // refused.
    const std::vector<std::pair<const char *, bool>> malformed {
        {"configuration not a text", !decodeRequest<ConfigurationRequest>(Json {{"configuration", 7}})},
        {"save without a configuration", !decodeRequest<SaveRequest>(Json {{"request", "save"}})},
        {"start options not a property map",
            !decodeRequest<StartRequest>(Json {{"configuration", "A"}, {"options", {{"k", "bare"}}}})},
        {"message data not base64",
            !decodeRequest<ProviderMessageRequest>(Json {{"configuration", "A"}, {"data", "*"}})},
        {"register without executable", !decodeRequest<RegisterRequest>(Json {{"extension", "x"}})},
        {"container group not a text", !decodeRequest<ContainerRequest>(Json {{"group", nullptr}})},
        {"status out of range", !decodeStatusEvent(Json {{"configuration", "A"}, {"status", 6}})},
    };
    for (const auto &[name, refused] : malformed) {
        EXPECT_TRUE(refused) << name;
    }
    // An error made by serviceError maps back to its code, and an error from another domain maps
    // to no service error.
    EXPECT_EQ(serviceErrorOf(serviceError(ServiceError::limitReached, "x")), ServiceError::limitReached);
    EXPECT_EQ(serviceErrorOf(Error {"elsewhere", 7, "x"}), std::nullopt);
}

} // namespace
