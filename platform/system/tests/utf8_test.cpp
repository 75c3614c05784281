/*
 * Table-driven tests of kelvra::utf8's repair, isValid and escapeControls. The first table pairs
 * each input with its repaired form and derives validity from that pair, so one table checks three
 * things: what repair returns, that isValid agrees with whether repair changed anything, and that
 * repair's output passes isValid. The second table fixes what escapeControls makes of each
 * character that ends a line, drives a terminal or changes direction. It also checks that
 * characters beside those ranges and ill-formed bytes are not escaped.
 */
#include "kelvra/system/utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

// The replacement character's three bytes; the tables expect one copy for each byte that repair
// rejects.
const std::string replacement = "\xEF\xBF\xBD";

// Builds count copies, so replacements(3) is nine bytes: the expected repair of a three-byte
// sequence rejected byte by byte.
std::string replacements(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += replacement;
    }
    return text;
}

// Every case: the input, and what repair makes of it. The input is well-formed exactly when
// repair leaves it as it is.
TEST(Utf8, KeepsWellFormedTextAndReplacesEveryIllFormedByte)
{
    struct Case {
        const char *name;
        // A std::string rather than a pointer, so inputs built with the s suffix keep their
        // embedded zero bytes.
        std::string input;
        std::string repaired;
    };
    // Cases above the blank line are well-formed and pass through unchanged. Below it, overlong,
    // surrogate and too-large sequences give one replacement per byte. A cut sequence gives one
    // per byte it had, and the byte that cut it is read afresh, as the lead-after-lead case shows.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "plain text 123", "plain text 123"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"four-byte", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
        {"the last code point U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"just below and above the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        {"a replacement character of its own", replacement, replacement},
        {"C0 controls, NUL and DEL are kept", "a\0b\x01\t\r\n\x1B[31m\x7F"s, "a\0b\x01\t\r\n\x1B[31m\x7F"s},
        {"a C1 control (U+0085) is kept", "\xC2\x85", "\xC2\x85"},

        {"a byte that is never UTF-8",
            "a\xFF"
            "b",
            "a" + replacement + "b"},
        {"0xFE and 0xF8 leads, byte by byte", "\xFE\xF8\x88\x80\x80\x80", replacements(6)},
        {"a stray continuation byte", "x\x80y", "x" + replacement + "y"},
        {"a two-byte sequence cut at the end", "\xC3", replacement},
        {"a three-byte sequence cut before text", "\xE2\x82x", replacements(2) + "x"},
        {"a four-byte sequence cut at the end", "ok\xF0\x9D\x84", "ok" + replacements(3)},
        {"a lead followed by a lead", "\xC3\xC3\xA9", replacement + "\xC3\xA9"},
        {"overlong '/' in two bytes", "\xC0\xAF", replacements(2)},
        {"overlong U+007F in two bytes (C1)", "\xC1\xBF", replacements(2)},
        {"overlong '/' in three bytes", "\xE0\x80\xAF", replacements(3)},
        {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", replacements(3)},
        {"overlong '/' in four bytes", "\xF0\x80\x80\xAF", replacements(4)},
        {"the first high surrogate", "\xED\xA0\x80", replacements(3)},
        {"the last low surrogate", "\xED\xBF\xBF", replacements(3)},
        {"past U+10FFFF", "\xF4\x90\x80\x80", replacements(4)},
        {"good text around bad bytes keeps its place", "\xC3\xA9\xFF\xE2\x82\xAC\xC0",
            "\xC3\xA9" + replacement + "\xE2\x82\xAC" + replacement},
    };
    for (const Case &c : cases) {
        // Names the failing case in any assertion message from this pass.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kelvra::utf8::repair(c.input), c.repaired);
        // Validity is true exactly when the expected repair equals the input, so the table needs
        // no separate validity column.
        EXPECT_EQ(kelvra::utf8::isValid(c.input), c.input == c.repaired);
        // Whatever the input, repair's output must pass isValid.
        EXPECT_TRUE(kelvra::utf8::isValid(kelvra::utf8::repair(c.input)));
    }
}

// Outside text bound for a log line: nothing in it may end the line, start a forged one, drive
// a terminal or turn the line's direction; everything else, and its place, is kept.
TEST(Utf8, EscapesEveryCharacterThatBreaksOrDisguisesALine)
{
    struct Case {
        const char *name;
        std::string input;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text and a backslash", "HTTP/1.1 200 OK \\n", "HTTP/1.1 200 OK \\n"},
        {"letters beyond ASCII", "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9D\x84\x9E",
            "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"CR, LF and tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {"ESC of a terminal sequence", "\x1B[2J\x1B]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"DEL", "a\x7F", "a\\x7f"},
        {"NEL (U+0085) and the other C1 controls",
            "a\xC2\x85"
            "b\xC2\x80\xC2\x9B",
            "a\\u0085b\\u0080\\u009b"},
        {"the first letter after C1 stays", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        {"line and paragraph separators",
            "a\xE2\x80\xA8"
            "b\xE2\x80\xA9",
            "a\\u2028b\\u2029"},
        {"bidirectional overrides and embeddings", "\xE2\x80\xAE\xE2\x80\xAA\xE2\x80\xAD", "\\u202e\\u202a\\u202d"},
        {"bidirectional isolates and marks", "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
            "\\u2066\\u2069\\u200e\\u200f\\u061c"},
        {"neighbours of the controls stay", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
            "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"an ill-formed byte is replaced, not escaped", "a\xFF\xC2", "a" + replacements(2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole escaped line is compared, so the position of every kept character is checked
        // as well.
        EXPECT_EQ(kelvra::utf8::escapeControls(c.input), c.escaped);
    }
}

} // namespace
