/*
 * Turns the two engines' stats answers into "name>>>value" lines joined by newlines, and quotes a
 * pattern as protobuf text. The protobuf path first splits the answer into tokens, then walks them
 * holding a pending name and value that are written out at each entry boundary. The JSON path
 * reads the "stat" array directly. Both write through appendLine, so a counter whose value is
 * empty or missing appears as 0.
 */
#include "stats_text.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace kelvra::xraycore {
namespace {

// A quoted protobuf text string, escapes undone.
std::string unquoted(std::string_view quoted)
{
    std::string out;
    // Fewer than two characters cannot hold both quotes; the outer two characters are dropped
    // without checking what they are.
    if (quoted.size() < 2) {
        return out;
    }
    quoted = quoted.substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c != '\\' || i + 1 == quoted.size()) {
            out.push_back(c);
            continue;
        }
        const char next = quoted[++i];
        // Up to three octal digits form one byte: "\101" gives 1*64 + 0*8 + 1 = 65. The loop stops
        // one past the last digit, so i steps back for the for loop's own increment. Any other
        // escaped character stands for itself.
        if (next >= '0' && next <= '7') {
            int value = 0;
            std::size_t digits = 0;
            while (digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7') {
                value = value * 8 + (quoted[i] - '0');
                ++i;
                ++digits;
            }
            --i;
            out.push_back(static_cast<char>(value));
        } else if (next == 'n') {
            out.push_back('\n');
        } else if (next == 't') {
            out.push_back('\t');
        } else {
            out.push_back(next);
        }
    }
    return out;
}

void appendLine(std::string &out, const std::string &name, const std::string &value)
{
    if (!out.empty()) {
        out.push_back('\n');
    }
    out += name + ">>>" + (value.empty() ? "0" : value);
}

} // namespace

std::string statsLinesFromProtobufText(std::string_view answer)
{
    // Tokens: words, quoted strings (kept with their quotes) and the brackets < > { }.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < answer.size();) {
        const char c = answer[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"') {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string; an unclosed string runs to the end, and the cap below keeps j within the
            // answer.
            std::size_t j = i + 1;
            while (j < answer.size() && answer[j] != '"') {
                j += answer[j] == '\\' ? 2 : 1;
            }
            j = std::min(j + 1, answer.size());
            tokens.emplace_back(answer.substr(i, j - i));
            i = j;
        } else if (c == '<' || c == '>' || c == '{' || c == '}') {
            tokens.emplace_back(1, c);
            ++i;
        } else {
            std::size_t j = i;
            while (j < answer.size() && !std::isspace(static_cast<unsigned char>(answer[j])) && answer[j] != '<'
                && answer[j] != '>' && answer[j] != '{' && answer[j] != '}' && answer[j] != '"') {
                ++j;
            }
            tokens.emplace_back(answer.substr(i, j - i));
            i = j;
        }
    }
    std::string out;
    std::optional<std::string> name;
    std::string value;
    auto flush = [&] {
        if (name) {
            appendLine(out, *name, value);
        }
        name.reset();
        value.clear();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string &token = tokens[i];
        // "stat" markers and closing brackets end an entry and "name:" starts one; a value seen
        // without a name is dropped. stat: < name: "up" value: 113 > flushes at ">" and gives
        // "up>>>113".
        if (token == "stat:" || token == "stat" || token == ">" || token == "}") {
            flush();
        } else if (token == "name:" && i + 1 < tokens.size()) {
            flush();
            name = unquoted(tokens[++i]);
        } else if (token == "value:" && i + 1 < tokens.size()) {
            // The value token is kept as written, not unquoted.
            value = tokens[++i];
        }
    }
    flush();
    return out;
}

std::string statsLinesFromJson(std::string_view answer)
{
    std::string out;
    // With exceptions off, malformed JSON is marked discarded and yields an empty result instead
    // of throwing.
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("stat") || !json["stat"].is_array()) {
        return out;
    }
    for (const auto &stat : json["stat"]) {
        if (!stat.is_object() || !stat.contains("name") || !stat["name"].is_string()) {
            continue;
        }
        std::string value;
        // A string is copied as written and an integer printed in decimal; any other type, or no
        // value, stays empty and prints as 0.
        if (stat.contains("value")) {
            if (stat["value"].is_string()) {
                value = stat["value"].get<std::string>();
            } else if (stat["value"].is_number_integer()) {
                value = std::to_string(stat["value"].get<long long>());
            }
        }
        appendLine(out, stat["name"].get<std::string>(), value);
    }
    return out;
}

std::string protobufTextString(std::string_view text)
{
    // Quote and backslash get a backslash, bytes below 0x20 become three octal digits (a tab, 9,
    // becomes "\011"), and all other bytes pass through; the five-byte buffer fits the backslash,
    // three digits and the terminator.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            out += octal;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

} // namespace kelvra::xraycore
