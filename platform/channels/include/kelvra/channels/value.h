#pragma once

// The values that cross a channel: null, bool, 64-bit integer, double, text, bytes, list, and map
// with text keys. A Value owns its contents; copies are deep.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvra::channels {

class Value;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
public:
    enum class Kind { null, boolean, integer, real, text, bytes, list, map };

    Value() = default;
    Value(std::nullptr_t) { }
    Value(bool value)
        : storage_(value)
    {
    }
    // Every integer type becomes a 64-bit integer (not bool, which has its own constructor).
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T value)
        : storage_(static_cast<std::int64_t>(value))
    {
    }
    Value(double value)
        : storage_(value)
    {
    }
    Value(std::string value)
        : storage_(std::move(value))
    {
    }
    Value(std::string_view value)
        : storage_(std::string(value))
    {
    }
    Value(const char *value)
        : storage_(std::string(value))
    {
    }
    Value(Bytes value)
        : storage_(std::move(value))
    {
    }
    Value(List value)
        : storage_(std::move(value))
    {
    }
    Value(Map value)
        : storage_(std::move(value))
    {
    }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Typed access: a pointer to the contents when the value is of that kind, else nullptr.
    const bool *asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t *asInt() const { return std::get_if<std::int64_t>(&storage_); }
    const double *asDouble() const { return std::get_if<double>(&storage_); }
    const std::string *asText() const { return std::get_if<std::string>(&storage_); }
    const Bytes *asBytes() const { return std::get_if<Bytes>(&storage_); }
    const List *asList() const { return std::get_if<List>(&storage_); }
    const Map *asMap() const { return std::get_if<Map>(&storage_); }
    List *asList() { return std::get_if<List>(&storage_); }
    Map *asMap() { return std::get_if<Map>(&storage_); }

    // The entry under `key` when this is a map that has it, else nullptr.
    const Value *find(std::string_view key) const;

    friend bool operator==(const Value &, const Value &);

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map> storage_;
};

// A readable rendering for logs and test failures (bytes as their length, texts quoted).
std::string describe(const Value &value);

} // namespace kelvra::channels
