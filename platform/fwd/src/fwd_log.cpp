#include "kelvra/fwd/fwd_log.h"

#include "kelvra/system/owned_file.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::warn:
        return "warn";
    case LogLevel::error:
        return "error";
    }
    return "?";
}

} // namespace

bool Log::init(const std::string &path, LogLevel level)
{
    std::lock_guard lock(mutex_);
    level_ = level;
    fd_.reset();
    if (path.empty()) {
        return true;
    }
    // The file may sit in a directory other users write to: only a regular file of this process's
    // user is used, the open never waits for the other side of a FIFO, and a file made here is
    // readable by this user alone.
    UniqueFd fd(kelvra::openOwnedRegularFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, ::geteuid(), 0600));
    if (!fd.valid()) {
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

void Log::fini()
{
    std::lock_guard lock(mutex_);
    fd_.reset();
}

void Log::write(LogLevel level, const char *format, ...)
{
    char line[1024];
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    std::size_t used = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ", &utc);
    used += static_cast<std::size_t>(std::snprintf(line + used, sizeof line - used, " [%s] ", levelName(level)));
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    if (written < 0) {
        return;
    }
    used = std::min(sizeof line - 2, used + static_cast<std::size_t>(written));
    line[used++] = '\n';
    std::lock_guard lock(mutex_);
    int fd = fd_.valid() ? fd_.get() : STDERR_FILENO;
    ssize_t ignored = ::write(fd, line, used);
    (void)ignored;
}

} // namespace kelvra::fwd
