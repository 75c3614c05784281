#pragma once

// A configuration's text read the way a Go engine decodes it. Go's JSON decoding matches an object
// key to a struct field without regard to case, with Unicode's simple folding ("ſ" reads as "s", the
// Kelvin sign as "k"), and the last of several matching keys wins. This reader refuses every text
// that the engine could read differently from the plain, exactly spelled reading the adapter does:
// keys given twice (also in another case), keys spelled otherwise than a field the engine knows, and
// nesting deeper than a fixed bound.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::xraycore {

constexpr int deepestConfigurationNesting = 64;

struct EngineJson {
    nlohmann::ordered_json value; // an object when `refusal` is empty
    // "<where> / <what> is not supported", without the engine's name.
    std::optional<std::string> refusal;
};

EngineJson readEngineJson(std::string_view text);

// The key as Go's decoding compares it with a field name: ASCII letters in lower case, "ſ" as "s",
// the Kelvin sign as "k"; every other character as written.
std::string goFoldedKey(std::string_view key);

// The spelling of the engine's field that the key matches, when the engine knows one.
std::optional<std::string_view> engineFieldFor(std::string_view key);

} // namespace kelvra::xraycore
