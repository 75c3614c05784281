/*
 * Checks, repairs and escapes UTF-8 text. validSequenceLength measures the well-formed sequence at
 * the front of the text and rejects overlong forms, surrogates and values past U+10FFFF. isValid
 * walks the text with it, and repair replaces each byte that starts no valid sequence with U+FFFD.
 * escapeControls repairs first, so every sequence it then decodes is well formed, and writes
 * line-breaking and direction-changing characters as visible escapes.
 */
#include "kelvra/system/utf8.h"

#include <cstdint>
#include <cstdio>

namespace kelvra::utf8 {

namespace {

// The length of the well-formed sequence that starts the text (not empty), or 0 when none does.
std::size_t validSequenceLength(std::string_view text)
{
    // text[0] is read without a check, so callers must pass non-empty text.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not well formed.
    if (length > text.size()) {
        return 0;
    }
    for (std::size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<unsigned char>(text[next]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte & 0x3F);
    }
    // Indexed by length, these are the smallest values each length may carry, which rejects
    // overlong forms: C0 80 decodes to 0, which is below 0x80, so it gives 0.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The code point of a well-formed sequence of the given length.
std::uint32_t codePoint(std::string_view sequence)
{
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead;
    }
    const unsigned char leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t point = lead & leadBits[sequence.size()];
    for (std::size_t next = 1; next < sequence.size(); ++next) {
        point = (point << 6) | (static_cast<unsigned char>(sequence[next]) & 0x3F);
    }
    return point;
}

// Matches the C0 controls (tab and newline among them), DEL and the C1 range, the Arabic letter
// mark, the left-to-right and right-to-left marks, the line and paragraph separators with the
// embeddings and overrides, and the isolates.
bool breaksOrDisguisesALine(std::uint32_t point)
{
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F
        || (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

} // namespace

bool isValid(std::string_view text)
{
    while (!text.empty()) {
        const auto length = validSequenceLength(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string repair(std::string_view text)
{
    std::string repaired;
    repaired.reserve(text.size());
    while (!text.empty()) {
        const auto length = validSequenceLength(text);
        if (length == 0) {
            // Only the first byte is replaced and the scan resumes at the next one, so E2 82 cut
            // off at the end becomes two replacement characters.
            repaired += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        repaired.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return repaired;
}

std::string escapeControls(std::string_view text)
{
    const std::string repaired = repair(text);
    std::string_view rest = repaired;
    std::string escaped;
    escaped.reserve(repaired.size());
    while (!rest.empty()) {
        // The text was repaired first, so this length is never 0 and the loop always moves
        // forward.
        const std::string_view sequence = rest.substr(0, validSequenceLength(rest));
        rest.remove_prefix(sequence.size());
        const std::uint32_t point = codePoint(sequence);
        if (!breaksOrDisguisesALine(point)) {
            escaped.append(sequence);
            continue;
        }
        char code[16];
        if (point < 0x80) {
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(point));
        } else {
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(point));
        }
        escaped += code;
    }
    return escaped;
}

} // namespace kelvra::utf8
