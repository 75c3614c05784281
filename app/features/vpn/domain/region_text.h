#pragma once

// How a profile's region of the form "country/city" is read: one rule for every screen that shows
// it (the home screen's location card and the server list). Lengths count characters, not bytes.

#include <cstddef>
#include <optional>
#include <string>

namespace kelvra::vpn {

// The part after the first "/" (the whole region when it has none).
std::string cityOf(const std::string &region);
// The part before the first "/" (the whole region when it has none), trimmed.
std::string countryPartOf(const std::string &region);
// The country part as an upper-case two-letter code, when it is exactly two characters that
// upper-case to A to Z; otherwise nothing.
std::optional<std::string> countryCodeOf(const std::string &region);
// Characters (code points) of UTF-8 text.
std::size_t characterCount(const std::string &utf8);
// The code's flag (each letter's regional-indicator symbol), or empty without a code.
std::string flagOf(const std::optional<std::string> &countryCode);

} // namespace kelvra::vpn
