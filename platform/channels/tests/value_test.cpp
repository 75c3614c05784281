/*
 * Tests Value construction, map lookup and describe, and the conversion of Values to and from
 * QVariant. The Qt tests require that toQVariant followed by fromQVariant gives back an equal
 * Value for every kind. They also require that fromQVariant maps nearby Qt types onto Value kinds
 * and answers an empty optional for anything it cannot represent.
 */
#include "kelvra/channels/qt_value.h"
#include "kelvra/channels/value.h"

#include <QPoint>
#include <QStringList>
#include <QVariantHash>
#include <gtest/gtest.h>

namespace kelvra::channels {
namespace {

// Constructors must pick the kind a caller means: a literal text is text, not bool; every integer
// type is an integer, never a bool or a double.
TEST(ValueTest, ConstructorsPickTheIntendedKind)
{
    EXPECT_EQ(Value("identifier").kind(), Value::Kind::text);
    EXPECT_EQ(Value(std::string_view("x")).kind(), Value::Kind::text);
    EXPECT_EQ(Value(7).kind(), Value::Kind::integer);
    EXPECT_EQ(Value(7u).kind(), Value::Kind::integer);
    EXPECT_EQ(Value(std::int64_t {-1}).kind(), Value::Kind::integer);
    EXPECT_EQ(Value(true).kind(), Value::Kind::boolean);
    EXPECT_EQ(Value(0.5).kind(), Value::Kind::real);
    EXPECT_EQ(Value(nullptr).kind(), Value::Kind::null);
    // A large int64 must come back unchanged from asInt.
    EXPECT_EQ(*Value(std::int64_t {9007199254740993}).asInt(), 9007199254740993);
    EXPECT_EQ(Value(1), Value(std::int64_t {1}));
    // Equality also needs the same kind: integer 1 built from int equals the one built from int64,
    // but neither equals real 1.0 or true.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
}

TEST(ValueTest, FindLooksUpMapEntriesOnly)
{
    Value map(Map {{"identifier", Value("com.kelvravpn.app.XrayTunnel")}, {"n", Value(3)}});
    ASSERT_NE(map.find("identifier"), nullptr);
    EXPECT_EQ(*map.find("identifier")->asText(), "com.kelvravpn.app.XrayTunnel");
    EXPECT_EQ(map.find("missing"), nullptr);
    // A list holding the key as an item, or a text equal to the key, still finds nothing.
    EXPECT_EQ(Value(List {Value("identifier")}).find("identifier"), nullptr);
    EXPECT_EQ(Value("identifier").find("identifier"), nullptr);
}

TEST(ValueTest, DescribeNestsAndQuotes)
{
    Value value(Map {{"a", Value(List {Value(1), Value("x"), Value()})}, {"b", Value(Bytes {1, 2, 3})}});
    EXPECT_EQ(describe(value), R"({"a": [1, "x", null], "b": <3 bytes>})");
}

TEST(QtValueTest, EveryKindSurvivesTheRoundTrip)
{
    // Covers nesting, an empty map, non-ASCII text and bytes including 0 and 255, so each kind's
    // edge cases go through the conversion both ways.
    const std::vector<Value> values = {
        Value(),
        Value(false),
        Value(std::int64_t {-9007199254740993}),
        Value(2.25),
        Value("tëxt"),
        Value(Bytes {0, 255, 10}),
        Value(List {Value(1), Value(List {Value("nested")}), Value()}),
        Value(Map {{"k", Value(Map {{"inner", Value(true)}})}, {"empty", Value(Map {})}}),
    };
    for (const Value &value : values) {
        // Conversion goes to QVariant and straight back; an empty optional fails the test before
        // the equality check.
        auto back = fromQVariant(toQVariant(value));
        ASSERT_TRUE(back.has_value()) << describe(value);
        EXPECT_EQ(*back, value) << describe(value);
    }
}

TEST(QtValueTest, AcceptsNeighbouringQtTypesAndRefusesOthers)
{
    EXPECT_EQ(fromQVariant(QVariant(42)), Value(42));
    // 3.5 is exact in a float, so a float QVariant becomes a real that equals Value(3.5).
    EXPECT_EQ(fromQVariant(QVariant(3.5f)), Value(3.5));
    EXPECT_EQ(fromQVariant(QVariant(QStringList {"a", "b"})), Value(List {Value("a"), Value("b")}));
    EXPECT_EQ(fromQVariant(QVariant(QVariantHash {{"k", 1}})), Value(Map {{"k", Value(1)}}));
    EXPECT_EQ(fromQVariant(QVariant::fromValue(nullptr)), Value());
    // An unsigned value above the int64 range is refused rather than wrapped into a negative
    // integer.
    EXPECT_FALSE(fromQVariant(QVariant(std::numeric_limits<qulonglong>::max())).has_value());
    EXPECT_FALSE(fromQVariant(QVariant(QPoint(1, 2))).has_value());
    // One bad item spoils the whole container rather than vanishing from it.
    EXPECT_FALSE(fromQVariant(QVariant(QVariantList {1, QPoint(1, 2)})).has_value());
}

} // namespace
} // namespace kelvra::channels
