/*
 * Splits a "country/city" region at its first slash and turns a two-letter country part into a
 * flag, countryCodeOf building on countryPartOf and characterCount.
 */
#include "features/vpn/domain/region_text.h"

#include <algorithm>
#include <cctype>

namespace kelvra::vpn {

namespace {

std::string trimmed(const std::string &text)
{
    // Strips only spaces, tabs, CR and LF; text made of them alone gives an empty string.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void appendUtf8(std::string &out, char32_t code)
{
    // Always writes four bytes, so it suits only code points from U+10000 up, such as the regional
    // indicators flagOf passes.
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
}

} // namespace

std::string cityOf(const std::string &region)
{
    const auto slash = region.find('/');
    // Not trimmed: "DE/ Frankfurt" gives " Frankfurt", and "DE/a/b" gives "a/b".
    return slash == std::string::npos ? region : region.substr(slash + 1);
}

std::string countryPartOf(const std::string &region)
{
    return trimmed(region.substr(0, region.find('/')));
}

std::size_t characterCount(const std::string &utf8)
{
    // Every byte but a continuation byte (10xxxxxx) starts a character.
    return std::size_t(std::count_if(
        utf8.begin(), utf8.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

std::optional<std::string> countryCodeOf(const std::string &region)
{
    auto code = countryPartOf(region);
    // Requiring both counts to be 2 rules out multi-byte characters; " de /x" yields "DE".
    if (characterCount(code) != 2 || code.size() != 2) {
        return std::nullopt;
    }
    for (auto &c : code) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
        if (c < 'A' || c > 'Z') {
            return std::nullopt;
        }
    }
    return code;
}

std::string flagOf(const std::optional<std::string> &countryCode)
{
    std::string flag;
    if (!countryCode) {
        return flag;
    }
    for (char letter : *countryCode) {
        // 'A' (65) maps to U+1F1E6, so "DE" gives two four-byte symbols, eight bytes in all.
        appendUtf8(flag, char32_t(letter) + 127397);
    }
    return flag;
}

} // namespace kelvra::vpn
