/*
 * Checks how `VlessStatus` reads host status events, in both list and map form. It also covers
 * which payloads it refuses, the nesting limit, and its text form, hash and equality. Each table
 * case pairs a payload with the full expected status.
 */
#include "morvane_vless/vless_status.h"

#include <gtest/gtest.h>

using namespace morvane_vless;
using kelvra::channels::List;
using kelvra::channels::Map;

TEST(VlessStatus, ListAndMapForms)
{
    struct Case {
        const char *name;
        Value payload;
        VlessStatus expected;
    };
    using S = VlessConnectionState;
    // Lists are read by position and a missing tail reads as zero and "DISCONNECTED". A numeric
    // text like "1.5" gives 0, while the number 1.5 is cut to 1 and -2.7 to -2. The state text is
    // kept as sent, e.g. " connected ", while the enum is matched after trimming and upper-casing.
    // Only an exact "TRAFFIC_STOPPED" seventh element sets the last field.
    const std::vector<Case> cases {
        {"host's six texts", List {"12", "3", "4", "100", "200", "CONNECTED"},
            {12, 3, 4, 100, 200, "CONNECTED", S::connected}},
        {"five elements read as disconnected", List {"12", "3", "4", "100", "200"},
            {12, 3, 4, 100, 200, "DISCONNECTED", S::disconnected}},
        {"empty list", List {}, {0, 0, 0, 0, 0, "DISCONNECTED", S::disconnected}},
        {"text fraction gives 0, number fraction is cut", List {"1.5", 1.5, -2.7, "x", Value(), "CONNECTING"},
            {0, 1, -2, 0, 0, "CONNECTING", S::connecting}},
        {"state trimmed and upper-cased", List {0, 0, 0, 0, 0, " connected "},
            {0, 0, 0, 0, 0, " connected ", S::connected}},
        {"host's UNKNOWN", List {0, 0, 0, 0, 0, "UNKNOWN"}, {0, 0, 0, 0, 0, "UNKNOWN", S::unknown}},
        {"a traffic stop", List {"0", "0", "0", "1", "2", "DISCONNECTED", "TRAFFIC_STOPPED"},
            {0, 0, 0, 1, 2, "DISCONNECTED", S::disconnected, true}},
        {"another seventh text is no traffic stop", List {"0", "0", "0", "1", "2", "DISCONNECTED", "traffic_stopped"},
            {0, 0, 0, 1, 2, "DISCONNECTED", S::disconnected, false}},
        {"null state", List {0, 0, 0, 0, 0, Value()}, {0, 0, 0, 0, 0, "DISCONNECTED", S::disconnected}},
        {"a number as state", List {0, 0, 0, 0, 0, 3}, {0, 0, 0, 0, 0, "3", S::unknown}},
        {"map prefers camel case",
            Map {{"uploadSpeed", 5}, {"upload_speed", 9}, {"download_speed", 7}, {"state", "DISCONNECTING"}},
            {0, 5, 7, 0, 0, "DISCONNECTING", S::disconnecting}},
        {"a null camel-case key does not fall back", Map {{"uploadSpeed", Value()}, {"upload_speed", 9}},
            {0, 0, 0, 0, 0, "DISCONNECTED", S::disconnected}},
        {"map state from status when state is null",
            Map {{"state", Value()}, {"status", "connected"}, {"duration", "61"}, {"upload", 10}, {"download", 20}},
            {61, 0, 0, 10, 20, "connected", S::connected}},
    };
    // On failure the parsed status is printed with `toString`, next to the case name.
    for (const auto &c : cases) {
        EXPECT_EQ(VlessStatus::fromEvent(c.payload), c.expected)
            << c.name << ": " << VlessStatus::fromEvent(c.payload).toString();
    }
}

namespace {

// A state element made of lists inside one another, `levels` deep.
Value nestedLists(int levels)
{
    // levels 1 gives [] and levels 3 gives [[[]]]; the first list counts as a level.
    Value value = List {};
    for (int level = 1; level < levels; ++level) {
        value = List {std::move(value)};
    }
    return value;
}

} // namespace

TEST(VlessStatus, UnsupportedPayloads)
{
    // Plain texts, numbers, null and booleans are refused; only lists and maps are status
    // payloads.
    for (const auto &payload : {Value("CONNECTED"), Value(3), Value(), Value(true)}) {
        EXPECT_FALSE(VlessStatus::tryParse(payload)) << kelvra::channels::describe(payload);
    }
    // The event itself is one level: a state nested 63 levels is read, 64 levels is too deep.
    EXPECT_TRUE(VlessStatus::tryParse(List {0, 0, 0, 0, 0, nestedLists(63)}));
    EXPECT_FALSE(VlessStatus::tryParse(List {0, 0, 0, 0, 0, nestedLists(64)}));
    // The outer map and the inner map add two levels to the 63 lists, which puts the state past
    // the limit.
    EXPECT_FALSE(VlessStatus::tryParse(Map {{"state", Map {{"deeper", nestedLists(63)}}}}));
    // Over the limit, the description is one fixed placeholder instead of the nested text.
    EXPECT_EQ(describePayload(List {0, nestedLists(64)}), "<nested deeper than 64 levels>");
    EXPECT_EQ(describePayload(List {0, nestedLists(2)}), "[0, [[]]]");
    // `fromEvent` throws instead of returning empty, and the message quotes the payload's
    // description.
    try {
        VlessStatus::fromEvent(Value("CONNECTED"));
        FAIL() << "no error";
    } catch (const VlessStatusFormatError &error) {
        EXPECT_STREQ(error.what(), "Unsupported VLESS status payload: \"CONNECTED\"");
    }
}

TEST(VlessStatus, TextFormAndEquality)
{
    const VlessStatus status {1, 2, 3, 4, 5, "CONNECTED", VlessConnectionState::connected};
    EXPECT_EQ(status.toString(),
        "VlessStatus(duration: 1, uploadSpeed: 2, downloadSpeed: 3, upload: 4, download: 5, state: CONNECTED)");
    VlessStatus other = status;
    // Copies hash alike, as equal values must.
    EXPECT_EQ(std::hash<VlessStatus> {}(other), std::hash<VlessStatus> {}(status));
    other.state = "connected";
    // The enum is still connected here, so the inequality shows that the raw state text takes part
    // in equality.
    EXPECT_NE(other, status);
}
