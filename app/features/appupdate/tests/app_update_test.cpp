// The update verdict as one table: the answer's "update" member against build 40.

#include "features/appupdate/app_update.h"

#include <gtest/gtest.h>

using kelvra::appupdate::AppUpdate;
using kelvra::appupdate::updateFor;
using kelvra::appupdate::UpdateUrgency;
using Json = nlohmann::ordered_json;

namespace {

// One row of the table: a readable name that becomes the test's name, the member's JSON text, the
// running build, and the whole expected verdict.
struct Case {
    const char *name;
    const char *update; // JSON text, or nullptr for no member
    int build;
    AppUpdate expected;
};

// The default AppUpdate: urgency none, empty texts and latest build 0.
const AppUpdate none {};

// Every row but one runs against build 40; "unknown own build" passes 0. In the last row, 1e300
// truncates and saturates to 2147483647 as the latest build. The unsigned maximum saturates to the
// same value as the minimum, which is above 40, so the verdict is required.
const Case cases[] = {
    {"no member", nullptr, 40, none},
    {"not an object", R"([41])", 40, none},
    {"a newer build, no message", R"({"latestBuild": 41, "minBuild": 0})", 40, {UpdateUrgency::available, "", "", 41}},
    {"below the minimum", R"({"latestBuild": 45, "minBuild": 41, "url": "https://example.com/get"})", 40,
        {UpdateUrgency::required, "", "https://example.com/get", 45}},
    {"latest build as text", R"({"latestBuild": "41"})", 40, {UpdateUrgency::available, "", "", 41}},
    {"latest build as a real number", R"({"latestBuild": 41.9})", 40, {UpdateUrgency::available, "", "", 41}},
    {"latest build as a text that is no integer", R"({"latestBuild": "41a"})", 40, none},
    {"latest build of a boolean", R"({"latestBuild": true})", 40, none},
    {"the same build", R"({"latestBuild": 40})", 40, none},
    {"plain http address dropped", R"({"latestBuild": 41, "url": "http://example.com/get"})", 40,
        {UpdateUrgency::available, "", "", 41}},
    {"address that is not text", R"({"latestBuild": 41, "url": 5})", 40, {UpdateUrgency::available, "", "", 41}},
    {"minimum without latest build", R"({"minBuild": 50})", 40, none},
    {"message trimmed", R"({"latestBuild": 41, "message": "  Get it now \n"})", 40,
        {UpdateUrgency::available, "Get it now", "", 41}},
    {"message that is not text", R"({"latestBuild": 41, "message": ["x"]})", 40,
        {UpdateUrgency::available, "", "", 41}},
    {"required above the latest build", R"({"latestBuild": 40, "minBuild": 41})", 40,
        {UpdateUrgency::required, "", "", 40}},
    {"unknown own build", R"({"latestBuild": 41})", 0, none},
    {"huge numbers stay in range", R"({"latestBuild": 1e300, "minBuild": 18446744073709551615})", 40,
        {UpdateUrgency::required, "", "", 2147483647}},
};

class UpdateFor : public ::testing::TestWithParam<Case> { };

TEST_P(UpdateFor, GivesTheVerdict)
{
    const Case &c = GetParam();
    std::optional<Json> update;
    if (c.update != nullptr) {
        // Json::parse throws on malformed text, so the text in every row must be valid JSON.
        update = Json::parse(c.update);
    }
    const AppUpdate got = updateFor(update, c.build);
    // The fields are compared one by one, so a failure shows which part differs.
    EXPECT_EQ(got.urgency, c.expected.urgency);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.url, c.expected.url);
    EXPECT_EQ(got.latestBuild, c.expected.latestBuild);
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "no member" becomes no_member.
INSTANTIATE_TEST_SUITE_P(Table, UpdateFor, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string name;
    for (const char c : std::string(info.param.name)) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return name;
});

} // namespace
