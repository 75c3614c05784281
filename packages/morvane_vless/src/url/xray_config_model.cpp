/*
 * Cleans a parsed Xray configuration recursively: sanitizeXrayJson dispatches on the value's kind,
 * and sanitizeObject rewrites an object's own keys before cleaning each member through
 * sanitizeXrayJson again. A member that cleans away is left out of its parent, so emptiness
 * propagates upward: {"a": {"b": null}} cleans away entirely.
 */
#include "morvane_vless/url/xray_config_model.h"

#include <array>
#include <utility>

namespace morvane_vless {

namespace {

// Only the bytes A to Z change; all others, non-ASCII ones included, pass through.
std::string asciiLower(std::string text)
{
    for (auto &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// alias spelling -> canonical spelling, applied in this order
constexpr std::array<std::pair<const char *, const char *>, 3> keyAliases {{
    {"xHTTPSettings", "xhttpSettings"},
    {"httpUpgradeSettings", "httpupgradeSettings"},
    {"splitHTTPSettings", "splithttpSettings"},
}};

std::optional<Json> sanitizeObject(const Json &object)
{
    Json copy = object;
    for (const auto &[alias, canonical] : keyAliases) {
        auto found = copy.find(alias);
        if (found == copy.end()) {
            continue;
        }
        Json moved = std::move(*found);
        copy.erase(alias);
        // When both spellings are present the canonical value wins and the alias's value is
        // dropped: {"xHTTPSettings": 1, "xhttpSettings": 2} keeps xhttpSettings 2.
        if (!copy.contains(canonical)) {
            copy[canonical] = std::move(moved);
        }
    }
    // Only a string network is lowered, e.g. "TCP" becomes "tcp"; any other kind is left as it is.
    if (auto network = copy.find("network"); network != copy.end() && network->is_string()) {
        *network = asciiLower(network->get<std::string>());
    }
    // Erased at this level only, but the recursion below repeats it in every nested object.
    copy.erase("allowInsecure");

    // A renamed key is appended after the existing keys, since the ordered JSON type keeps
    // insertion order.
    Json cleaned = Json::object();
    for (auto &[key, value] : copy.items()) {
        if (auto kept = sanitizeXrayJson(value)) {
            cleaned[key] = std::move(*kept);
        }
    }
    if (cleaned.empty()) {
        return std::nullopt;
    }
    return cleaned;
}

} // namespace

std::optional<Json> sanitizeXrayJson(const Json &value)
{
    if (value.is_object()) {
        return sanitizeObject(value);
    }
    if (value.is_array()) {
        Json cleaned = Json::array();
        for (const auto &element : value) {
            if (auto kept = sanitizeXrayJson(element)) {
                cleaned.push_back(std::move(*kept));
            }
        }
        if (cleaned.empty()) {
            return std::nullopt;
        }
        return cleaned;
    }
    // Numbers, booleans and texts pass unchanged, including 0, false and "", so only nulls and
    // discarded values vanish at this level.
    if (value.is_null() || value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

} // namespace morvane_vless
