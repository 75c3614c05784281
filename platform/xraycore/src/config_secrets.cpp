/*
 * Collects the secrets in a configuration and removes them from engine output.
 * configurationSecrets walks the whole JSON tree and keeps every non-empty string held under a key
 * in secretFields, strings in arrays under such a key included. SecretScrubber expands each secret
 * into the lower-case forms it may appear in and sorts them. scrub then searches a lower-cased
 * copy of each line for those forms, longest first, and writes the marker over each match.
 */
#include "config_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

// Keys are compared exactly as written; a string is secret only when its own key, or the key of
// the array holding it, is in this list.
constexpr std::array<std::string_view, 11> secretFields {
    "id", "password", "pass", "secret", "privateKey", "preSharedKey", "psk", "seed", "key", "shortId", "shortIds"};

constexpr std::string_view marker = "[secret]";

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The secret flag passes down into array elements but is recomputed for each object member, so an
// object under a secret key contributes only its own secret-named members.
void collect(const Json &value, bool secret, std::vector<std::string> &out)
{
    if (value.is_string()) {
        // Empty values are skipped, since an empty form would match at every position of every
        // line.
        if (secret && !value.get_ref<const std::string &>().empty()) {
            out.push_back(value.get<std::string>());
        }
    } else if (value.is_array()) {
        for (const Json &item : value) {
            collect(item, secret, out);
        }
    } else if (value.is_object()) {
        for (const auto &item : value.items()) {
            const bool field = std::find(secretFields.begin(), secretFields.end(), item.key()) != secretFields.end();
            collect(item.value(), field, out);
        }
    }
}

// A user id's 32 hexadecimal digits, when the text is one.
std::string uuidDigits(std::string_view text)
{
    // Dashes are ignored wherever they stand; any other non-hex character rejects the text, and
    // the digits come back lower-case.
    std::string digits;
    for (char c : text) {
        if (c == '-') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
        digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return digits.size() == 32 ? digits : std::string();
}

} // namespace

std::vector<std::string> configurationSecrets(const Json &configuration)
{
    std::vector<std::string> secrets;
    collect(configuration, false, secrets);
    return secrets;
}

SecretScrubber::SecretScrubber(const std::vector<std::string> &secrets)
{
    for (const auto &secret : secrets) {
        forms_.push_back(lowered(secret));
        // The JSON-escaped form, its quotes stripped, matches a secret printed inside a JSON
        // string, where its quotes, backslashes or control characters appear escaped.
        const std::string escaped = Json(secret).dump();
        forms_.push_back(lowered(escaped.substr(1, escaped.size() - 2)));
        // A user id also gets its bare 32 digits and the dashed 8-4-4-4-12 layout, so it is
        // matched however the engine formats it.
        if (const std::string digits = uuidDigits(secret); !digits.empty()) {
            forms_.push_back(digits);
            forms_.push_back(digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-"
                + digits.substr(16, 4) + "-" + digits.substr(20));
        }
    }
    // Longest first, so a secret that contains a shorter one is replaced whole before the shorter
    // can split it; equal lengths sort alphabetically so that unique, which only drops adjacent
    // equals, removes every duplicate.
    std::sort(forms_.begin(), forms_.end(),
        [](const auto &a, const auto &b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string SecretScrubber::scrub(std::string line) const
{
    for (const auto &form : forms_) {
        // The lower-case copy is rebuilt for each form because earlier replacements changed the
        // line's length.
        std::string lower = lowered(line);
        std::size_t at = 0;
        while ((at = lower.find(form, at)) != std::string::npos) {
            line.replace(at, form.size(), marker);
            // The marker goes into both copies at the same offset, keeping their positions aligned
            // for the next search.
            lower.replace(at, form.size(), marker);
            // Searching resumes after the marker, so the scan always moves forward.
            at += marker.size();
        }
    }
    return line;
}

} // namespace kelvra::xraycore
