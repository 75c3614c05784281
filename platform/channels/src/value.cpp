/*
 * Implements map lookup, equality and text rendering for Value, plus the Reply factories and Reply
 * rendering. describe turns a Value into JSON-like text by recursing through lists and maps.
 * describe(Reply) wraps that text in a label for each reply kind, which the tests print next to
 * failed comparisons.
 */
#include "kelvra/channels/value.h"

#include "kelvra/channels/reply.h"

#include <sstream>

namespace kelvra::channels {

const Value *Value::find(std::string_view key) const
{
    // Only a map has entries; every other kind, a list included, answers null, and so does a key
    // that is absent.
    const Map *map = asMap();
    if (map == nullptr) {
        return nullptr;
    }
    auto found = map->find(key);
    return found == map->end() ? nullptr : &found->second;
}

bool operator==(const Value &left, const Value &right)
{
    // Compares the whole storage, so kind and content must both match: the tests show Value(1)
    // differs from Value(1.0) and from Value(true).
    return left.storage_ == right.storage_;
}

namespace {

void describeInto(std::ostringstream &out, const Value &value)
{
    switch (value.kind()) {
    case Value::Kind::null:
        out << "null";
        break;
    case Value::Kind::boolean:
        out << (*value.asBool() ? "true" : "false");
        break;
    case Value::Kind::integer:
        out << *value.asInt();
        break;
    case Value::Kind::real:
        out << *value.asDouble();
        break;
    case Value::Kind::text:
        out << '"' << *value.asText() << '"';
        break;
    case Value::Kind::bytes:
        // Bytes show only their count, such as <3 bytes>, never their content.
        out << "<" << value.asBytes()->size() << " bytes>";
        break;
    case Value::Kind::list: {
        out << '[';
        // The separator starts empty so that only the items after the first are preceded by ", ",
        // giving [1, "x", null].
        const char *separator = "";
        for (const Value &item : *value.asList()) {
            out << separator;
            describeInto(out, item);
            separator = ", ";
        }
        out << ']';
        break;
    }
    case Value::Kind::map: {
        out << '{';
        const char *separator = "";
        for (const auto &[key, item] : *value.asMap()) {
            // Each key is wrapped in quotes and followed by a colon, so an entry renders as "a":
            // [1].
            out << separator << '"' << key << "\": ";
            describeInto(out, item);
            separator = ", ";
        }
        out << '}';
        break;
    }
    }
}

} // namespace

std::string describe(const Value &value)
{
    std::ostringstream out;
    describeInto(out, value);
    return out.str();
}

Reply Reply::success(Value value)
{
    Reply reply(Kind::success);
    reply.value_ = std::move(value);
    return reply;
}

Reply Reply::error(std::string code, std::string message, Value details)
{
    Reply reply(Kind::error);
    reply.error_.code = std::move(code);
    reply.error_.message = std::move(message);
    reply.error_.details = std::move(details);
    return reply;
}

Reply Reply::notImplemented()
{
    return Reply(Kind::notImplemented);
}

Reply Reply::noHandler()
{
    return Reply(Kind::noHandler);
}

std::string describe(const Reply &reply)
{
    switch (reply.kind()) {
    case Reply::Kind::success:
        return "success(" + describe(reply.value()) + ")";
    case Reply::Kind::error:
        return "error(" + reply.error().code + ", " + reply.error().message + ", " + describe(reply.error().details)
            + ")";
    case Reply::Kind::notImplemented:
        return "not-implemented";
    case Reply::Kind::noHandler:
        return "no-handler";
    }
    // Reached only when kind() holds a value outside the four listed enumerators; it also gives
    // every path a return value.
    return "?";
}

} // namespace kelvra::channels
