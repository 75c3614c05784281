/*
 * Turns the decoded update member into an AppUpdate verdict. It reads the build numbers leniently,
 * keeps only an https address and a trimmed message, then compares the builds with the running
 * one. The required check runs before the latest-build check, so a minimum above the latest build
 * still forces an update. bannerMessage turns the verdict into text.
 */
#include "features/appupdate/app_update.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvra::appupdate {

namespace {

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int clamped(long long value)
{
    if (value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (value < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

// An integer unchanged, another number truncated, a text holding an integer parsed, else 0.
int integerOf(const nlohmann::ordered_json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        return 0;
    }
    if (it->is_number_integer()) {
        // Unsigned values are capped at the int maximum before the signed cast, so
        // 18446744073709551615 does not wrap to a negative value and yields 2147483647 instead.
        return it->is_number_unsigned() ? clamped(static_cast<long long>(
                   std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<int>::max())))
                                        : clamped(it->get<std::int64_t>());
    }
    if (it->is_number_float()) {
        // Truncates toward zero, so 41.9 becomes 41 and -2.7 becomes -2. Infinity and NaN give 0.
        // The ±1e15 clamp keeps the cast to long long defined, so 1e300 saturates to 2147483647.
        const double value = std::trunc(it->get<double>());
        if (!std::isfinite(value)) {
            return 0;
        }
        return clamped(static_cast<long long>(std::clamp(value, -1e15, 1e15)));
    }
    if (it->is_string()) {
        const std::string text = trimmed(it->get<std::string>());
        long long value = 0;
        // from_chars must consume the whole trimmed text. "41" parses, while "41a" stops early and
        // gives 0. from_chars also rejects a leading '+'.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return 0;
        }
        return clamped(value);
    }
    return 0;
}

} // namespace

AppUpdate updateFor(const std::optional<nlohmann::ordered_json> &update, int build)
{
    if (!update || !update->is_object()) {
        return {};
    }
    const int latestBuild = integerOf(*update, "latestBuild");
    const int minBuild = integerOf(*update, "minBuild");
    // A missing or non-positive latest build gives no verdict even when minBuild is set, and so
    // does an unknown own build of 0 or less.
    if (latestBuild <= 0 || build <= 0) {
        return {};
    }
    std::string url;
    if (const auto it = update->find("url"); it != update->end() && it->is_string()) {
        const auto text = it->get<std::string>();
        if (text.rfind("https://", 0) == 0) {
            url = text;
        }
    }
    std::string message;
    if (const auto it = update->find("message"); it != update->end() && it->is_string()) {
        message = trimmed(it->get<std::string>());
    }
    // This is checked before the comparison with the latest build. With latest 40, min 41 and
    // build 40, the update is required even though the build equals the latest one.
    if (minBuild > 0 && build < minBuild) {
        return {UpdateUrgency::required, message, url, latestBuild};
    }
    if (build >= latestBuild) {
        return {};
    }
    return {UpdateUrgency::available, message, url, latestBuild};
}

std::string bannerMessage(const AppUpdate &update)
{
    // A message from the server, already trimmed by updateFor, wins over the built-in lines.
    // Urgency none yields empty text.
    if (!update.message.empty()) {
        return update.message;
    }
    switch (update.urgency) {
    case UpdateUrgency::required:
        return "This version can no longer connect.";
    case UpdateUrgency::available:
        return "A newer version of Kelvra is available.";
    case UpdateUrgency::none:
        break;
    }
    return {};
}

} // namespace kelvra::appupdate
