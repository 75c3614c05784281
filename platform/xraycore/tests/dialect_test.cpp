/*
 * Runs the engine-dialect adapter, adaptForV2ray, on table-driven configurations and checks its
 * verdict, its output text and its change list. Each table case patches the baseline client, and
 * the expected verdict decides what is asserted. An accepted output must equal the input byte for
 * byte. A translated output must hold the expected value at a pointer and be accepted on a second
 * pass. A refused output must be empty and carry the exact message. Other tests feed raw texts a
 * parsed object model would lose, check that translation keeps key order and unrelated values, and
 * check that only the first refusal is reported.
 */
#include "dialect_cases.h"
#include "engine_json.h"
#include "kelvra/xraycore/v2ray_dialect.h"

#include <gtest/gtest.h>

namespace kelvra::xraycore {
namespace {

using testing::DialectCase;
using testing::Expect;
using Json = nlohmann::ordered_json;

std::string inputOf(const DialectCase &c)
{
    // An empty patch yields a truncated text instead of the unchanged baseline, so such a case
    // tests input that is not JSON at all.
    if (c.patch.empty()) {
        return "{\"inbounds\": [";
    }
    // Each case patches a fresh baseline. ordered_json keeps the baseline's key order when dumped,
    // which the byte-for-byte comparison of accepted cases relies on.
    return testing::baselineClient().patch(Json::parse(c.patch)).dump();
}

class DialectTable : public ::testing::TestWithParam<DialectCase> { };

TEST_P(DialectTable, GivesTheExpectedVerdict)
{
    const DialectCase &c = GetParam();
    const std::string input = inputOf(c);
    const DialectOutcome outcome = adaptForV2ray(input);
    switch (c.expect) {
    case Expect::accepted:
        ASSERT_EQ(outcome.verdict, DialectOutcome::Verdict::accepted) << outcome.refusal;
        // The adapter is handed the same string that is compared here, so any reformatting, even
        // of whitespace or key order, fails an accepted case.
        EXPECT_EQ(outcome.configuration, input) << "an accepted configuration runs byte for byte as written";
        EXPECT_TRUE(outcome.changes.empty());
        break;
    case Expect::translated: {
        ASSERT_EQ(outcome.verdict, DialectOutcome::Verdict::translated) << outcome.refusal;
        EXPECT_FALSE(outcome.changes.empty());
        const Json result = Json::parse(outcome.configuration);
        const Json::json_pointer pointer(c.checkPointer);
        ASSERT_TRUE(result.contains(pointer)) << result.dump();
        EXPECT_EQ(result.at(pointer), Json::parse(c.checkValue)) << result.dump();
        // Adapting the translated text again must give accepted, which shows one pass leaves
        // nothing the adapter would still change or refuse.
        const DialectOutcome again = adaptForV2ray(outcome.configuration);
        EXPECT_EQ(again.verdict, DialectOutcome::Verdict::accepted) << "the translation is complete: " << again.refusal;
        break;
    }
    case Expect::refused:
        ASSERT_EQ(outcome.verdict, DialectOutcome::Verdict::refused);
        EXPECT_EQ(outcome.refusal, c.refusal);
        EXPECT_TRUE(outcome.configuration.empty());
        break;
    }
}

// Test parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'; "security given twice" becomes "security_given_twice".
INSTANTIATE_TEST_SUITE_P(V2ray434, DialectTable, ::testing::ValuesIn(testing::dialectCases()), [](const auto &info) {
    std::string name;
    for (char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

struct TextCase {
    std::string name;
    std::string text;
    std::string refusal; // empty: accepted
};

// Builds an object whose one member holds levels−1 nested empty arrays, so with the outer object
// the depth is exactly levels; nested(3) gives {"x":[[]]}.
std::string nested(int levels)
{
    return "{\"x\":" + std::string(static_cast<std::size_t>(levels - 1), '[')
        + std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

// Texts that no JSON object model can hold: repeated keys, nesting, comments.
TEST(Dialect, ReadsTheTextAsTheEngineWould)
{
    const std::string stream = R"("streamSettings":{"network":"tcp","security":"tls","security":"reality"})";
    const std::vector<TextCase> cases = {
        {"security given twice", R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[]},)" + stream + "}]}",
            R"(v2ray 4.34 / outbounds.streamSettings / "security" given twice is not supported)"},
        {"outbounds given twice",
            R"({"outbounds":[{"protocol":"freedom"}],"outbounds":[{"protocol":"vless","settings":{"vnext":[]},"streamSettings":{"security":"reality"}}]})",
            R"(v2ray 4.34 / configuration / "outbounds" given twice is not supported)"},
        {"outbounds beside Outbounds", R"({"outbounds":[],"Outbounds":[]})",
            R"(v2ray 4.34 / configuration / "Outbounds" beside "outbounds" is not supported)"},
        {"nesting at the bound", nested(deepestConfigurationNesting), ""},
        {"nesting past the bound", nested(deepestConfigurationNesting + 1),
            "v2ray 4.34 / configuration / nesting deeper than 64 levels is not supported"},
        {"nesting a hundred thousand levels deep", nested(100000),
            "v2ray 4.34 / configuration / nesting deeper than 64 levels is not supported"},
        {"comments", "{\"log\": {} // note\n}", "v2ray 4.34 / configuration / not a JSON object"},
        {"text after the object", R"({"log": {}} {"outbounds": []})", "v2ray 4.34 / configuration / not a JSON object"},
    };
    // Each text goes straight to the adapter without parsing here, so repeated keys, case variants
    // and nesting depth reach it exactly as written. An empty expected refusal means the text must
    // be accepted.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DialectOutcome outcome = adaptForV2ray(c.text);
        if (c.refusal.empty()) {
            EXPECT_EQ(outcome.verdict, DialectOutcome::Verdict::accepted) << outcome.refusal;
        } else {
            EXPECT_EQ(outcome.verdict, DialectOutcome::Verdict::refused);
            EXPECT_EQ(outcome.refusal, c.refusal);
        }
    }
}

TEST(Dialect, TranslationKeepsEverythingElseInPlace)
{
    // The baseline is expected to translate only because "quic" is appended to
    // sniffing.destOverride. The expected output is then the same object with that element erased
    // at index 2, which assumes the baseline list held two entries. The "custom" member checks
    // that keys b then a keep their written order.
    Json config = testing::baselineClient();
    config["inbounds"][0]["sniffing"]["destOverride"].push_back("quic");
    config["custom"] = {{"b", 1}, {"a", 2}};
    const DialectOutcome outcome = adaptForV2ray(config.dump());
    ASSERT_EQ(outcome.verdict, DialectOutcome::Verdict::translated);
    config["inbounds"][0]["sniffing"]["destOverride"].erase(2);
    EXPECT_EQ(outcome.configuration, config.dump()) << "key order and every other value stay as written";
    EXPECT_EQ(outcome.changes, std::vector<std::string> {"v2ray 4.34 / sniffing.destOverride / quic dropped"});
}

TEST(Dialect, ReportsTheFirstRefusalAndIgnoresLaterOnes)
{
    // Two unsupported settings are introduced, a grpc network and a flow on the first user. Only
    // the network message is expected, so the adapter must stop at the first refusal in its
    // checking order.
    Json config = testing::baselineClient();
    config["outbounds"][0]["streamSettings"]["network"] = "grpc";
    config["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
    const DialectOutcome outcome = adaptForV2ray(config.dump());
    EXPECT_EQ(outcome.refusal, "v2ray 4.34 / streamSettings.network / grpc is not supported");
}

} // namespace
} // namespace kelvra::xraycore
