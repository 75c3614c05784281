/*
 * Sends log records either to a sink installed for tests or to the system: the journal when its
 * socket exists, else syslog, else standard error, with an optional mirror on standard error.
 * Printed UI lines take a parallel path through their own sink, or go straight to standard error.
 * One mutex guards both sinks. Each call copies the sink under that mutex and calls the copy
 * unlocked, so a sink may call setSink or setPrintSink without deadlocking.
 */
#include "kelvra/system/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace kelvra::log {

namespace {

// Function-local statics, so the mutex and the sinks exist on first use, even when that use comes
// from another static initialiser.
std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

Sink &customSink()
{
    static Sink sink;
    return sink;
}

PrintSink &customPrintSink()
{
    static PrintSink sink;
    return sink;
}

int syslogPriority(Level level)
{
    switch (level) {
    case Level::debug:
        return LOG_DEBUG;
    case Level::info:
        return LOG_INFO;
    case Level::notice:
        return LOG_NOTICE;
    case Level::error:
        return LOG_ERR;
    case Level::fault:
        return LOG_CRIT;
    }
    // Reached only for a value outside the enumerators, such as a Level cast from an integer.
    return LOG_INFO;
}

bool mirrorOnStderr()
{
    // Read once, on first use; changing the variable later in the process has no effect.
    static const bool mirror = [] {
        const char *value = std::getenv("KELVRA_LOG_STDERR");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return mirror;
}

// Whether something listens at a local socket path. sd_journal_send and syslog(3) both drop a
// line silently (and report success) when nothing does.
bool socketExists(const char *path)
{
    struct stat status { };
    return ::stat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

void writeToSystem(const Record &record)
{
    const int priority = syslogPriority(record.level);
    bool stored = false;
    if (socketExists("/run/systemd/journal/socket")) {
        stored = sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                     record.subsystem.c_str(), "KELVRA_CATEGORY=%s", record.category.c_str(), nullptr)
            >= 0;
    }
    // Tried only when the journal socket is missing or sd_journal_send returned a negative error.
    // syslog reports nothing back, so the line then counts as stored.
    if (!stored && socketExists("/dev/log")) {
        syslog(LOG_USER | priority, "%s: [%s] %s", record.subsystem.c_str(), record.category.c_str(),
            record.message.c_str());
        stored = true;
    }
    // Neither the journal nor syslog: standard error, so that the line is not lost.
    if (!stored || mirrorOnStderr()) {
        std::fprintf(stderr, "%s [%s] %s\n", record.subsystem.c_str(), record.category.c_str(), record.message.c_str());
    }
}

} // namespace

void setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex());
    customSink() = std::move(sink);
}

void write(const Record &record)
{
    Sink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = customSink();
    }
    if (sink) {
        sink(record);
        return;
    }
    writeToSystem(record);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem))
    , category_(std::move(category))
{
}

void Logger::write(Level level, std::string_view message) const
{
    log::write(Record {level, subsystem_, category_, std::string(message)});
}

void setPrintSink(PrintSink sink)
{
    std::lock_guard lock(sinkMutex());
    customPrintSink() = std::move(sink);
}

void printLine(std::string_view line)
{
    PrintSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = customPrintSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace kelvra::log
