/*
 * PropertyValue wraps one std::variant alternative: null (monostate), bool, 64-bit integer,
 * double, text, bytes, list or map. Lists and maps hold PropertyValues again, so a value can nest.
 * The constructors convert implicitly from plain C++ values. Each accessor returns a pointer to
 * the held alternative, or null when another one is held. The toJson and ...FromJson functions
 * convert to and from the tagged wire form.
 */
#pragma once

// Values of a provider configuration and of start options: a small property-list model in which
// bytes stay bytes and texts stay texts across the wire.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvra::netext {

using Bytes = std::vector<std::uint8_t>;

// Declared ahead so that the list and map aliases can name it before its definition, which makes
// the variant recursive.
struct PropertyValue;
using PropertyList = std::vector<PropertyValue>;
using PropertyMap = std::map<std::string, PropertyValue>;

struct PropertyValue {
    using Variant
        = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, PropertyList, PropertyMap>;
    Variant value;

    PropertyValue() = default;
    PropertyValue(bool v)
        : value(v)
    {
    }
    PropertyValue(std::int64_t v)
        : value(v)
    {
    }
    // Without this overload, an int argument would be ambiguous between bool, int64_t and double.
    // With it, PropertyValue(5) holds an integer.
    PropertyValue(int v)
        : value(std::int64_t {v})
    {
    }
    PropertyValue(double v)
        : value(v)
    {
    }
    PropertyValue(std::string v)
        : value(std::move(v))
    {
    }
    // Without this overload, a string literal would pick the bool constructor, because a
    // pointer-to-bool conversion beats the user-defined conversion to std::string.
    PropertyValue(const char *v)
        : value(std::string(v))
    {
    }
    PropertyValue(Bytes v)
        : value(std::move(v))
    {
    }
    PropertyValue(PropertyList v)
        : value(std::move(v))
    {
    }
    PropertyValue(PropertyMap v)
        : value(std::move(v))
    {
    }

    // Compares the variants, so different alternatives are never equal: integer 1 and double 1.0
    // differ.
    bool operator==(const PropertyValue &) const = default;

    const std::string *text() const { return std::get_if<std::string>(&value); }
    const Bytes *bytes() const { return std::get_if<Bytes>(&value); }
    const bool *boolean() const { return std::get_if<bool>(&value); }
    const std::int64_t *integer() const { return std::get_if<std::int64_t>(&value); }
    const PropertyList *list() const { return std::get_if<PropertyList>(&value); }
    const PropertyMap *map() const { return std::get_if<PropertyMap>(&value); }
};

// Tagged wire form: {"text": ...}, {"bytes": base64}, {"bool": ...}, {"int": ...}, {"double": ...},
// {"list": [...]}, {"map": {...}}, {"null": null}.
nlohmann::json toJson(const PropertyValue &value);
nlohmann::json toJson(const PropertyMap &map);
[[nodiscard]] std::optional<PropertyValue> propertyValueFromJson(const nlohmann::json &json, int depth = 0);
[[nodiscard]] std::optional<PropertyMap> propertyMapFromJson(const nlohmann::json &json);

std::string base64Encode(const Bytes &bytes);
[[nodiscard]] std::optional<Bytes> base64Decode(std::string_view text);

} // namespace kelvra::netext
