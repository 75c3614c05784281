/*
 * Renders a Value as debugging text by recursion: describe owns the stream and describeInto writes
 * one value into it, calling itself for each element of a list and each member of a map.
 */
#include "morvane_vless/channel_value.h"

#include <iomanip>
#include <sstream>

namespace morvane_vless {

namespace {

void describeInto(std::ostringstream &out, const Value &value)
{
    // The visitor picks one branch per kind at compile time; the final else is reached only by
    // ValueMap, the one kind the earlier branches leave.
    std::visit(
        [&out](const auto &item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out << "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out << (item ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                out << item;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // std::quoted puts the text in double quotes and escapes inner quotes and
                // backslashes, so a text holding a comma cannot be mistaken for a separator.
                out << std::quoted(item);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                // Byte contents are never printed, only their count: a three-byte value shows as
                // <3 bytes>.
                out << "<" << item.size() << " bytes>";
            } else if constexpr (std::is_same_v<T, ValueList>) {
                out << '[';
                // The separator is empty before the first element and ", " after it, so a
                // two-element list prints as [1, 2] with no leading comma.
                const char *separator = "";
                for (const auto &element : item) {
                    out << separator;
                    describeInto(out, element);
                    separator = ", ";
                }
                out << ']';
            } else {
                out << '{';
                const char *separator = "";
                for (const auto &[key, element] : item) {
                    out << separator << std::quoted(key) << ": ";
                    describeInto(out, element);
                    separator = ", ";
                }
                out << '}';
            }
        },
        value.data);
}

} // namespace

std::string describe(const Value &value)
{
    std::ostringstream out;
    describeInto(out, value);
    return out.str();
}

} // namespace morvane_vless
