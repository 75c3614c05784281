#pragma once

// How a failed reply of the host reaches the bridge's callers.

#include "kelvra/channels/value.h"

#include <stdexcept>
#include <string>

namespace morvane_vless {

// The host answered with an error reply; code and message as the host gave them.
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string code, std::string message, kelvra::channels::Value details = {})
        : std::runtime_error(code + ": " + message)
        , code_(std::move(code))
        , message_(std::move(message))
        , details_(std::move(details))
    {
    }
    const std::string &code() const { return code_; }
    const std::string &message() const { return message_; }
    const kelvra::channels::Value &details() const { return details_; }

private:
    std::string code_;
    std::string message_;
    kelvra::channels::Value details_;
};

// Nothing answers the channel, or the host does not implement the method.
class MissingPluginError : public std::runtime_error {
public:
    explicit MissingPluginError(const std::string &what)
        : std::runtime_error(what)
    {
    }
};

} // namespace morvane_vless
