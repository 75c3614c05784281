#pragma once

// Decoding JSON text that comes from outside the process (backend answers, configurations,
// frames of other processes). The decoder itself is iterative, but copying, printing and
// walking a decoded value recurse once per level, so a value nested a few thousand levels deep
// overflows the stack. Text nested deeper than the limit is therefore refused like text that
// is not JSON at all.

#include <nlohmann/json.hpp>

namespace kelvra::json {

// Objects and arrays inside one another, counting the outermost. Real configurations and
// answers stay far below it.
inline constexpr int maxNestingDepth = 64;

// The decoded value, or a discarded value (is_discarded()) when the text is not JSON or nests
// deeper than maxDepth. Never throws for bad input.
template <typename JsonType = nlohmann::json, typename Input>
JsonType parseBounded(Input &&input, int maxDepth = maxNestingDepth)
{
    using Event = typename JsonType::parse_event_t;
    bool tooDeep = false;
    // At the start of a container, depth counts the containers around it.
    auto limitDepth = [&tooDeep, maxDepth](int depth, Event event, JsonType &) {
        if ((event == Event::object_start || event == Event::array_start) && depth >= maxDepth) {
            tooDeep = true;
            return false; // its contents are skipped, not built
        }
        return true;
    };
    JsonType decoded = JsonType::parse(std::forward<Input>(input), limitDepth, /*allow_exceptions=*/false);
    if (tooDeep) {
        return JsonType(nlohmann::json::value_t::discarded);
    }
    return decoded;
}

} // namespace kelvra::json
