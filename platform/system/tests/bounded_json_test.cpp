/*
 * Checks that parseBounded refuses text nested beyond maxNestingDepth, for both nlohmann::json and
 * ordered_json results. Arrays and objects count alike, and brackets inside strings do not count.
 * It also checks that key order is kept and that an explicit limit is honoured.
 */
#include "kelvra/system/bounded_json.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// nestedArrays(3) is [[[]]].
std::string nestedArrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// nestedObjects(2) is {"a":{"a":1}}, which holds depth objects around one scalar.
std::string nestedObjects(int depth)
{
    std::string text;
    for (int level = 0; level < depth; ++level) {
        text += R"({"a":)";
    }
    text += "1";
    text += std::string(static_cast<std::size_t>(depth), '}');
    return text;
}

} // namespace

TEST(BoundedJson, RefusesTextNestedBeyondTheLimit)
{
    const int limit = kelvra::json::maxNestingDepth;
    struct Case {
        const char *name;
        std::string text;
        bool accepted;
    };
    // The deep branch fails at the limit because the object around it adds one more level.
    const std::vector<Case> cases {
        {"arrays at the limit", nestedArrays(limit), true},
        {"arrays one level beyond", nestedArrays(limit + 1), false},
        {"objects at the limit", nestedObjects(limit), true},
        {"objects one level beyond", nestedObjects(limit + 1), false},
        {"a deep branch beside shallow ones", R"({"ok":[1,2],"deep":)" + nestedArrays(limit) + "}", false},
        {"brackets inside a text do not count", R"([")" + std::string(10'000, '[') + R"("])", true},
        {"a hundred thousand levels", nestedArrays(100'000), false},
        {"a scalar", "42", true},
        {"not JSON", R"({"a":)", false},
        {"empty text", "", false},
    };
    for (const auto &c : cases) {
        const auto decoded = kelvra::json::parseBounded(c.text);
        EXPECT_EQ(!decoded.is_discarded(), c.accepted) << c.name;
        const auto ordered = kelvra::json::parseBounded<nlohmann::ordered_json>(c.text);
        EXPECT_EQ(!ordered.is_discarded(), c.accepted) << c.name;
        if (c.accepted) {
            // What is accepted can be copied and printed safely.
            EXPECT_EQ(nlohmann::json::parse(ordered.dump()), decoded) << c.name;
        }
    }
}

TEST(BoundedJson, KeepsKeyOrderAndIntegers)
{
    const auto decoded = kelvra::json::parseBounded<nlohmann::ordered_json>(R"({"z":1,"a":[2.5,{"m":3}]})");
    EXPECT_EQ(decoded.dump(), R"({"z":1,"a":[2.5,{"m":3}]})");
    // [[1]] is two levels deep: it is refused under a limit of 1 and accepted under 2.
    EXPECT_TRUE(kelvra::json::parseBounded(std::string("[[1]]"), 1).is_discarded());
    EXPECT_FALSE(kelvra::json::parseBounded(std::string("[[1]]"), 2).is_discarded());
}
