/*
 * Serialises PropertyValue variants to JSON and back, with a small base64 codec for byte data.
 * Each value becomes a one-key object whose key names the alternative ("null", "bool", "int",
 * "double", "text", "bytes", "list" or "map"), and lists and maps recurse through toJson.
 * propertyValueFromJson is the inverse: it checks the tag and the JSON type together, limits
 * nesting depth and container size, and fails the whole decode when any nested value is bad.
 * propertyMapFromJson reuses it by wrapping a bare object in a "map" tag.
 */
#include "kelvra/netext/property_value.h"

#include <array>

namespace kelvra::netext {

namespace {

using Json = nlohmann::json;

// Depth grows by one for each list or map level. A value nested deeper than this fails to decode.
constexpr int maxDepth = 16;
// Maximum element count for one list or map. It is checked for each container, not as a total
// across the tree.
constexpr std::size_t maxEntries = 65536;
// The standard base64 alphabet, indexed by a 6-bit value.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet. It returns -1 for any other character, including '=' and whitespace,
// and callers reject on -1.
int decodeSymbol(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Packs three bytes into a 24-bit n and emits four 6-bit indices; for example, bytes 0x4D 0x61
// 0x6E give "TWFu". A trailing one or two bytes are zero-filled and padded with '=', so the output
// length is always a multiple of four: 4 input bytes give 8 characters.
std::string base64Encode(const Bytes &bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, so inputs shorter than two bytes cannot
    // wrap the unsigned subtraction.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Requires the length to be a multiple of four. '=' is accepted only in the third or fourth
// position of the last group, and no symbol may follow it. For example, "TQ==" gives the single
// byte 0x4D, "TQ=A" and "T===" fail, and an empty string gives empty bytes.
std::optional<Bytes> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::array<int, 4> v {};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return std::nullopt;
            }
            v[k] = decodeSymbol(c);
            if (v[k] < 0) {
                return std::nullopt;
            }
        }
        // Joins the four 6-bit values into 24 bits. The padding count decides how many of the
        // three bytes are kept: two '=' keep one byte, one '=' keeps two.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n & 0xff));
    }
    return out;
}

// Produces a one-key tagged object for each alternative. Bytes are stored as base64 text, and the
// final branch encodes v through the PropertyMap overload, so maps nest as {"map": {...}}.
Json toJson(const PropertyValue &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return Json {{"null", nullptr}};
            } else if constexpr (std::is_same_v<T, bool>) {
                return Json {{"bool", v}};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return Json {{"int", v}};
            } else if constexpr (std::is_same_v<T, double>) {
                return Json {{"double", v}};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return Json {{"text", v}};
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return Json {{"bytes", base64Encode(v)}};
            } else if constexpr (std::is_same_v<T, PropertyList>) {
                Json list = Json::array();
                for (const PropertyValue &item : v)
                    list.push_back(toJson(item));
                return Json {{"list", list}};
            } else {
                return Json {{"map", toJson(v)}};
            }
        },
        value.value);
}

// Map keys become JSON object keys, and each value is written in its tagged form.
Json toJson(const PropertyMap &map)
{
    Json out = Json::object();
    for (const auto &[key, value] : map)
        out[key] = toJson(value);
    return out;
}

// The tag and the JSON type must agree: {"int": 1.5} fails because 1.5 is not an integer, while
// {"double": 3} is accepted because any number passes is_number. An unknown tag, or an object with
// more than one key, gives nullopt.
std::optional<PropertyValue> propertyValueFromJson(const Json &json, int depth)
{
    if (depth > maxDepth || !json.is_object() || json.size() != 1) {
        return std::nullopt;
    }
    const auto entry = json.begin();
    const std::string &tag = entry.key();
    const Json &v = entry.value();
    if (tag == "null" && v.is_null())
        return PropertyValue {};
    if (tag == "bool" && v.is_boolean())
        return PropertyValue(v.get<bool>());
    if (tag == "int" && v.is_number_integer())
        return PropertyValue(v.get<std::int64_t>());
    if (tag == "double" && v.is_number())
        return PropertyValue(v.get<double>());
    if (tag == "text" && v.is_string())
        return PropertyValue(v.get<std::string>());
    if (tag == "bytes" && v.is_string()) {
        auto bytes = base64Decode(v.get_ref<const std::string &>());
        if (!bytes)
            return std::nullopt;
        return PropertyValue(std::move(*bytes));
    }
    // The size limit is checked before any element is decoded. One bad element fails the whole
    // list.
    if (tag == "list" && v.is_array() && v.size() <= maxEntries) {
        PropertyList list;
        for (const Json &item : v) {
            auto decoded = propertyValueFromJson(item, depth + 1);
            if (!decoded)
                return std::nullopt;
            list.push_back(std::move(*decoded));
        }
        return PropertyValue(std::move(list));
    }
    if (tag == "map" && v.is_object() && v.size() <= maxEntries) {
        PropertyMap map;
        for (const auto &[key, item] : v.items()) {
            auto decoded = propertyValueFromJson(item, depth + 1);
            if (!decoded)
                return std::nullopt;
            map.emplace(key, std::move(*decoded));
        }
        return PropertyValue(std::move(map));
    }
    return std::nullopt;
}

// Wraps the object in a "map" tag so that the map branch performs the type, size and depth checks.
// A JSON value that is not an object fails there.
std::optional<PropertyMap> propertyMapFromJson(const Json &json)
{
    auto value = propertyValueFromJson(Json {{"map", json}});
    if (!value || !value->map())
        return std::nullopt;
    return *value->map();
}

} // namespace kelvra::netext
