#pragma once

#include "kelvra/fwd/fwd_config.h"
#include "kelvra/system/unique_fd.h"

#include <mutex>
#include <string>

namespace kelvra::fwd {

// The forwarder's own log: one line per record, "<UTC time> [<level>] <message>", appended to
// the configured file (standard error when none is set), written only at or above its level.
class Log {
public:
    Log() = default;
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    ~Log() { fini(); }

    // Opens the file for appending; returns false (and keeps writing to standard error) when it
    // cannot be opened.
    bool init(const std::string &path, LogLevel level);
    void fini();

    bool enabled(LogLevel level) const { return level >= level_; }
    void write(LogLevel level, const char *format, ...) __attribute__((format(printf, 3, 4)));

private:
    std::mutex mutex_;
    UniqueFd fd_;
    LogLevel level_ = LogLevel::warn;
};

} // namespace kelvra::fwd

#define FWD_LOG(log, level, ...)                                                                                       \
    do {                                                                                                               \
        if ((log).enabled(::kelvra::fwd::LogLevel::level)) {                                                           \
            (log).write(::kelvra::fwd::LogLevel::level, __VA_ARGS__);                                                  \
        }                                                                                                              \
    } while (false)
