#pragma once

// The values, replies and channel handles the bridge speaks through: the standard method codec's
// value kinds (null, bool, 64-bit integer, double, text, bytes, list, map with text keys), the
// three kinds of failed reply, and the two channel kinds as small interfaces the tests can fake.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace morvane_vless {

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using Bytes = std::vector<std::uint8_t>;

struct Value {
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, ValueList, ValueMap>;

    Value() = default;
    Value(std::nullptr_t) { }
    Value(bool value)
        : data(value)
    {
    }
    Value(int value)
        : data(std::int64_t {value})
    {
    }
    Value(std::int64_t value)
        : data(value)
    {
    }
    Value(double value)
        : data(value)
    {
    }
    Value(const char *value)
        : data(std::string(value))
    {
    }
    Value(std::string value)
        : data(std::move(value))
    {
    }
    Value(Bytes value)
        : data(std::move(value))
    {
    }
    Value(ValueList value)
        : data(std::move(value))
    {
    }
    Value(ValueMap value)
        : data(std::move(value))
    {
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(data); }
    template <typename T> bool is() const { return std::holds_alternative<T>(data); }
    template <typename T> const T *as() const { return std::get_if<T>(&data); }

    bool operator==(const Value &other) const { return data == other.data; }

    Storage data;
};

// A debugging text of a value (texts quoted, lists in brackets, maps in braces).
std::string describe(const Value &value);

// The host answered with an error reply.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string code, std::string message, Value details = {})
        : std::runtime_error(code + ": " + message)
        , code_(std::move(code))
        , message_(std::move(message))
        , details_(std::move(details))
    {
    }
    const std::string &code() const { return code_; }
    const std::string &message() const { return message_; }
    const Value &details() const { return details_; }

private:
    std::string code_;
    std::string message_;
    Value details_;
};

// Nothing answers the channel, or the handler does not implement the method.
class MissingPluginError : public std::runtime_error {
public:
    explicit MissingPluginError(const std::string &what)
        : std::runtime_error(what)
    {
    }
};

// The caller's end of a method channel. invokeMethod resolves with the success value and
// raises PlatformError or MissingPluginError for the other replies.
class MethodChannel {
public:
    virtual ~MethodChannel() = default;
    virtual QCoro::Task<Value> invokeMethod(std::string method, Value arguments) = 0;
};

// The subscriber's end of an event channel. Destroying the subscription cancels it.
class EventChannel {
public:
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };
    using EventHandler = std::function<void(const Value &)>;
    using ErrorHandler = std::function<void(const std::string &)>;

    virtual ~EventChannel() = default;
    [[nodiscard]] virtual std::unique_ptr<Subscription> listen(EventHandler onEvent, ErrorHandler onError) = 0;
};

} // namespace morvane_vless
