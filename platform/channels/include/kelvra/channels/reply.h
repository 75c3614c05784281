#pragma once

// What a method call gets back, exactly one of: success(value); error(code, message, details);
// not-implemented (the handler does not know the method); no-handler (nothing is registered
// under the channel's name).

#include "kelvra/channels/value.h"

#include <string>

namespace kelvra::channels {

struct ErrorReply {
    std::string code;
    std::string message;
    Value details;

    friend bool operator==(const ErrorReply &, const ErrorReply &) = default;
};

class Reply {
public:
    enum class Kind { success, error, notImplemented, noHandler };

    static Reply success(Value value = {});
    static Reply error(std::string code, std::string message, Value details = {});
    static Reply notImplemented();
    static Reply noHandler();

    Kind kind() const { return kind_; }
    bool isSuccess() const { return kind_ == Kind::success; }
    bool isError() const { return kind_ == Kind::error; }

    // The success value (null for every other kind).
    const Value &value() const { return value_; }
    // The error's parts (empty for every other kind).
    const ErrorReply &error() const { return error_; }

    friend bool operator==(const Reply &, const Reply &) = default;

private:
    explicit Reply(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    Value value_;
    ErrorReply error_;
};

// A readable rendering for logs and test failures.
std::string describe(const Reply &reply);

} // namespace kelvra::channels
