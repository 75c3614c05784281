/*
 * Reads VLESS status events leniently into VlessStatus and maps state words to
 * VlessConnectionState. fromEvent accepts a positional list or a keyed map and refuses anything
 * else. Before that, tooDeep rejects payloads nested past the bounded-JSON limit, which also keeps
 * describe from recursing too far. Every number goes through readNumber and the state through
 * textForm, both inside build. tryParse wraps fromEvent for callers that prefer an empty optional
 * to an exception, and hashValue combines every field.
 */
#include "morvane_vless/vless_status.h"

#include "kelvra/system/bounded_json.h"
#include "morvane_vless/contract.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace morvane_vless {

namespace {

std::int64_t readNumber(const Value *element)
{
    // Anything that cannot be read as a whole number becomes 0 rather than an error. A missing
    // element, "12abc", "", NaN and a list all give 0, while 3.9 gives 3 and -2.7 gives -2.
    if (element == nullptr) {
        return 0;
    }
    if (const auto *integer = element->asInt()) {
        return *integer;
    }
    if (const auto *number = element->asDouble()) {
        if (!std::isfinite(*number)) {
            return 0;
        }
        const double whole = std::trunc(*number);
        // The clamp comes before the cast because converting a double outside the int64 range is
        // undefined. 9.2e18 sits just below the int64 maximum, so 1e19 reads as that maximum.
        if (whole >= 9.2e18 || whole <= -9.2e18) {
            return whole > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        return static_cast<std::int64_t>(whole);
    }
    if (const auto *text = element->asText()) {
        const char *begin = text->data();
        const char *end = begin + text->size();
        // The same strict decimal parse as for ports: "+7" reads as 7, and "-7" as -7, while " 7"
        // and "7 " read as 0.
        if (begin != end && *begin == '+') {
            ++begin;
        }
        std::int64_t value = 0;
        auto [stop, error] = std::from_chars(begin, end, value);
        if (begin == end || error != std::errc() || stop != end) {
            return 0;
        }
        return value;
    }
    return 0;
}

// Text is returned verbatim, booleans become "true" or "false", and integers become decimal.
// Anything else falls back to describe's rendering.
std::string textForm(const Value &value)
{
    if (const auto *text = value.asText()) {
        return *text;
    }
    if (const auto *flag = value.asBool()) {
        return *flag ? "true" : "false";
    }
    if (const auto *integer = value.asInt()) {
        return std::to_string(*integer);
    }
    return kelvra::channels::describe(value);
}

// The first of the keys that the map holds (its value may be null).
const Value *firstPresent(const kelvra::channels::Map &map, std::initializer_list<const char *> keys)
{
    // A key that is present with a null value still wins. Given {"uploadSpeed": null,
    // "upload_speed": 5}, the null is returned and the speed reads as 0.
    for (const char *key : keys) {
        if (auto found = map.find(key); found != map.end()) {
            return &found->second;
        }
    }
    return nullptr;
}

// Whether lists and maps nest more than `remaining` levels deep (the value itself counts). The
// walk never goes deeper than that, so a hostile payload cannot exhaust the stack here.
bool nestsDeeperThan(const Value &value, int remaining)
{
    // A scalar never counts as a level. With remaining 1, [1] passes, because the scalar is
    // reached at 0. [[ ]] fails, because the inner list is met with 0 left.
    if (const auto *list = value.asList()) {
        if (remaining == 0) {
            return true;
        }
        for (const auto &item : *list) {
            if (nestsDeeperThan(item, remaining - 1)) {
                return true;
            }
        }
    } else if (const auto *map = value.asMap()) {
        if (remaining == 0) {
            return true;
        }
        for (const auto &entry : *map) {
            if (nestsDeeperThan(entry.second, remaining - 1)) {
                return true;
            }
        }
    }
    return false;
}

bool tooDeep(const Value &payload)
{
    // A payload may nest exactly maxNestingDepth lists or maps; one more level marks it too deep.
    return nestsDeeperThan(payload, kelvra::json::maxNestingDepth);
}

VlessStatus build(const Value *duration, const Value *uploadSpeed, const Value *downloadSpeed, const Value *upload,
    const Value *download, const Value *state)
{
    VlessStatus status;
    status.duration = readNumber(duration);
    status.uploadSpeed = readNumber(uploadSpeed);
    status.downloadSpeed = readNumber(downloadSpeed);
    status.upload = readNumber(upload);
    status.download = readNumber(download);
    // A missing or null state reads as "DISCONNECTED", so a status always carries a state word.
    status.state = (state == nullptr || state->isNull()) ? std::string("DISCONNECTED") : textForm(*state);
    status.connectionState = connectionStateFromText(status.state);
    return status;
}

} // namespace

VlessConnectionState connectionStateFromText(std::string_view state)
{
    // Only ASCII whitespace is trimmed. Empty or all-blank text is unknown before any matching
    // happens.
    const auto first = state.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return VlessConnectionState::unknown;
    }
    const auto last = state.find_last_not_of(" \t\r\n\f\v");
    std::string word(state.substr(first, last - first + 1));
    // Only a to z are upper-cased, so " connected\n" maps to connected. Any word outside the four
    // below, such as "CONNECT", is unknown.
    for (auto &c : word) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (word == "CONNECTED") {
        return VlessConnectionState::connected;
    }
    if (word == "CONNECTING") {
        return VlessConnectionState::connecting;
    }
    if (word == "DISCONNECTED") {
        return VlessConnectionState::disconnected;
    }
    if (word == "DISCONNECTING") {
        return VlessConnectionState::disconnecting;
    }
    return VlessConnectionState::unknown;
}

std::string describePayload(const Value &payload)
{
    // The depth check has to come first, because describe walks the whole value and a deep payload
    // would recurse just as far.
    if (tooDeep(payload)) {
        return "<nested deeper than " + std::to_string(kelvra::json::maxNestingDepth) + " levels>";
    }
    return kelvra::channels::describe(payload);
}

VlessStatus VlessStatus::fromEvent(const Value &payload)
{
    // The depth check runs before any reading, so an over-deep list is refused even if its first
    // six elements are fine.
    if (tooDeep(payload)) {
        throw VlessStatusFormatError("Unsupported VLESS status payload: " + describePayload(payload));
    }
    if (const auto *list = payload.asList()) {
        // Positions past the end read as missing. A list like ["5"] gives duration 5, the other
        // numbers 0 and state DISCONNECTED.
        auto at = [list](std::size_t index) { return index < list->size() ? &(*list)[index] : nullptr; };
        VlessStatus status = build(at(0), at(1), at(2), at(3), at(4), at(5));
        const Value *end = at(6);
        const std::string *endText = end != nullptr ? end->asText() : nullptr;
        // Only an exact text match sets the flag. This reader does not check whether the state
        // allows a traffic stop.
        status.trafficStopped = endText != nullptr && *endText == contract::trafficStoppedText;
        return status;
    }
    if (const auto *map = payload.asMap()) {
        const Value *state = nullptr;
        // The state comes from the first of "state" and "status" that is non-null, unlike the
        // numbers, where a null under the first key still wins.
        for (const char *key : {"state", "status"}) {
            if (auto found = map->find(key); found != map->end() && !found->second.isNull()) {
                state = &found->second;
                break;
            }
        }
        // The map form has no slot for a traffic stop, so trafficStopped keeps its default.
        return build(firstPresent(*map, {"duration"}), firstPresent(*map, {"uploadSpeed", "upload_speed"}),
            firstPresent(*map, {"downloadSpeed", "download_speed"}), firstPresent(*map, {"upload"}),
            firstPresent(*map, {"download"}), state);
    }
    throw VlessStatusFormatError("Unsupported VLESS status payload: " + describePayload(payload));
}

std::optional<VlessStatus> VlessStatus::tryParse(const Value &payload)
{
    try {
        return fromEvent(payload);
    } catch (const VlessStatusFormatError &) {
        return std::nullopt;
    }
}

std::string VlessStatus::toString() const
{
    // connectionState and trafficStopped are left out of the text.
    return "VlessStatus(duration: " + std::to_string(duration) + ", uploadSpeed: " + std::to_string(uploadSpeed)
        + ", downloadSpeed: " + std::to_string(downloadSpeed) + ", upload: " + std::to_string(upload)
        + ", download: " + std::to_string(download) + ", state: " + state + ")";
}

std::size_t hashValue(const VlessStatus &status)
{
    // The fields are mixed in a fixed order, so two statuses with swapped upload and download
    // values hash differently.
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    for (auto number : {status.duration, status.uploadSpeed, status.downloadSpeed, status.upload, status.download}) {
        mix(std::hash<std::int64_t> {}(number));
    }
    mix(std::hash<std::string> {}(status.state));
    mix(static_cast<std::size_t>(status.connectionState));
    mix(static_cast<std::size_t>(status.trafficStopped));
    return seed;
}

} // namespace morvane_vless
