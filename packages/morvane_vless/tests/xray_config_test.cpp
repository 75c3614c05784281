/*
 * Pins down the Xray config validator and the cleaning step. The validator throws
 * `std::invalid_argument` with one fixed message per kind of fault. The cleaning step rewrites
 * parsed JSON, and the text normaliser chains both. Each table gives input text and the exact
 * expected message or output, so any change of wording or order shows up.
 */
#include "morvane_vless/url/xray_config_model.h"
#include "morvane_vless/url/xray_config_validator.h"

#include <gtest/gtest.h>

using morvane_vless::Json;
using morvane_vless::normalizeXrayConfigText;
using morvane_vless::sanitizeXrayJson;
using morvane_vless::XrayConfigValidator;

namespace {

// Depth 3 gives "[[[]]]", that many levels of empty arrays as raw text.
std::string nestedArrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// An empty result means the text was accepted; only `std::invalid_argument` is caught, so other
// exceptions fail the test.
std::string validationMessage(const std::string &text)
{
    try {
        XrayConfigValidator::validateJsonString(text);
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(XrayConfigValidator, FixedMessagesForEachFault)
{
    // Null "log", "routing" and "inbounds" pass as if absent, and an empty protocol counts as
    // missing. Ports pass as the text "1080", as 1080.9 or as null, but "0", 70000, a non-numeric
    // text and a boolean fail. Network names pass in any case.
    const std::vector<std::pair<std::string, std::string>> cases {
        {R"({"outbounds":[{"protocol":"vless"}]})", ""},
        {R"({"outbounds":[{"protocol":"vless"}],"routing":{"domainStrategy":"AsIs"}})", ""},
        {R"({"outbounds":[{"protocol":"vless"}],"log":null,"routing":null,"inbounds":null})", ""},
        {R"({"outbounds":[{"protocol":"vless"}],)", "The provided string is not valid JSON"},
        {"", "The provided string is not valid JSON"},
        {R"([{"protocol":"vless"}])", "Xray config must be a JSON object"},
        {R"({"log":"warning","outbounds":[{"protocol":"vless"}]})", "Xray config \"log\" must be a JSON object"},
        {R"({"routing":[],"outbounds":[{"protocol":"vless"}]})", "Xray config \"routing\" must be a JSON object"},
        {R"({"inbounds":{},"outbounds":[{"protocol":"vless"}]})", "Xray config \"inbounds\" must be a JSON array"},
        {R"({"inbounds":[{"protocol":"socks"},7],"outbounds":[{"protocol":"vless"}]})",
            "Xray inbound at index 1 must be a JSON object"},
        {R"({"inbounds":[{"protocol":""}],"outbounds":[{"protocol":"vless"}]})",
            "Xray inbound at index 0 must contain \"protocol\""},
        {R"({"inbounds":[{"protocol":"socks","port":"1080"}],"outbounds":[{"protocol":"vless"}]})", ""},
        {R"({"inbounds":[{"protocol":"socks","port":1080.9}],"outbounds":[{"protocol":"vless"}]})", ""},
        {R"({"inbounds":[{"protocol":"socks","port":null}],"outbounds":[{"protocol":"vless"}]})", ""},
        {R"({"inbounds":[{"protocol":"socks","port":"0"}],"outbounds":[{"protocol":"vless"}]})",
            "Xray inbound at index 0 has invalid port"},
        {R"({"inbounds":[{"protocol":"socks","port":70000}],"outbounds":[{"protocol":"vless"}]})",
            "Xray inbound at index 0 has invalid port"},
        {R"({"inbounds":[{"protocol":"socks","port":"socks"}],"outbounds":[{"protocol":"vless"}]})",
            "Xray inbound at index 0 has invalid port"},
        {R"({"inbounds":[{"protocol":"socks","port":true}],"outbounds":[{"protocol":"vless"}]})",
            "Xray inbound at index 0 has invalid port"},
        {R"({"inbounds":[]})", "Xray config must contain an \"outbounds\" array"},
        {R"({"outbounds":{}})", "Xray config must contain an \"outbounds\" array"},
        {R"({"outbounds":[]})", "Xray config must contain at least one outbound"},
        {R"({"outbounds":[{"protocol":"freedom"},"x"]})", "Xray outbound at index 1 must be a JSON object"},
        {R"({"outbounds":[{"tag":"proxy"}]})", "Xray outbound at index 0 must contain \"protocol\""},
        {R"({"outbounds":[{"protocol":"vless","streamSettings":"ws"}]})",
            "Xray outbound at index 0 has invalid streamSettings"},
        {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":""}}]})",
            "Xray outbound at index 0 has invalid streamSettings.network"},
        {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":5}}]})",
            "Xray outbound at index 0 has invalid streamSettings.network"},
        {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"WS"}}]})", ""},
        {R"({"outbounds":[{"protocol":"vless","x":)" + nestedArrays(61) + "}]}", ""},
        {R"({"outbounds":[{"protocol":"vless","x":)" + nestedArrays(62) + "}]}",
            "The provided string is not valid JSON"},
        {R"({"outbounds":[{"protocol":"vless","x":)" + nestedArrays(100'000) + "}]}",
            "The provided string is not valid JSON"},
    };
    for (const auto &[text, message] : cases) {
        EXPECT_EQ(validationMessage(text), message) << text;
    }
}

TEST(XrayConfigModel, Cleaning)
{
    // Expected outputs are compared as dumped text, so key order counts. Aliases are moved to the
    // end under the canonical key and dropped when that key already exists. Nulls, empty arrays
    // and objects emptied by cleaning vanish at any depth, while empty texts stay.
    const std::vector<std::tuple<const char *, std::string, std::string>> cases {
        {"network lower-cased at any depth", R"({"a":{"b":[{"network":"WS"}]},"network":"TCP"})",
            R"({"a":{"b":[{"network":"ws"}]},"network":"tcp"})"},
        {"allowInsecure removed, an object holding only it disappears",
            R"({"tlsSettings":{"allowInsecure":true},"keep":1})", R"({"keep":1})"},
        {"empty arrays and nulls disappear, empty texts stay", R"({"a":[],"b":null,"c":"","d":[null,[],{}]})",
            R"({"c":""})"},
        {"alias moved to the end under its canonical key", R"({"xHTTPSettings":{"path":"/x"},"network":"xhttp"})",
            R"({"network":"xhttp","xhttpSettings":{"path":"/x"}})"},
        {"canonical key wins over the alias",
            R"({"xHTTPSettings":{"path":"/alias"},"xhttpSettings":{"path":"/canonical"}})",
            R"({"xhttpSettings":{"path":"/canonical"}})"},
        {"the other two aliases", R"({"httpUpgradeSettings":{"path":"/u"},"splitHTTPSettings":{"path":"/s"}})",
            R"({"httpupgradeSettings":{"path":"/u"},"splithttpSettings":{"path":"/s"}})"},
        {"integers stay integers, order is kept", R"({"z":1,"a":2.5,"m":false,"port":443})",
            R"({"z":1,"a":2.5,"m":false,"port":443})"},
    };
    for (const auto &[name, input, expected] : cases) {
        const auto cleaned = sanitizeXrayJson(Json::parse(input));
        ASSERT_TRUE(cleaned) << name;
        EXPECT_EQ(cleaned->dump(), expected) << name;
    }
    // When cleaning removes everything, the result is empty instead of an empty object; a null
    // input is also empty, but an empty text is kept.
    EXPECT_FALSE(sanitizeXrayJson(Json::parse(R"({"a":{"allowInsecure":false},"b":[]})")));
    EXPECT_FALSE(sanitizeXrayJson(Json()));
    EXPECT_EQ(*sanitizeXrayJson(Json("")), Json(""));
}

// The normaliser validates first, then cleans and dumps. A second pass over its own output changes
// nothing, and validator faults reach the caller as `std::invalid_argument`.
TEST(XrayConfigModel, NormalisedTextIsValidatedCleanedAndStable)
{
    const std::string input
        = R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"WS","security":"tls","tlsSettings":{"serverName":"cdn.example","allowInsecure":false}}}],"inbounds":[{"protocol":"socks","port":10808}]})";
    const std::string expected
        = R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example"}}}],"inbounds":[{"protocol":"socks","port":10808}]})";
    EXPECT_EQ(normalizeXrayConfigText(input), expected);
    EXPECT_EQ(normalizeXrayConfigText(expected), expected);
    EXPECT_THROW(normalizeXrayConfigText(R"({"outbounds":[]})"), std::invalid_argument);
    EXPECT_THROW(normalizeXrayConfigText(R"({"outbounds":[{"protocol":"vless","x":)" + nestedArrays(100'000) + "}]}"),
        std::invalid_argument);
}
