#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvra::log {

enum class Level { debug, info, notice, error, fault };

// One record of the unified log: the subsystem becomes the journal's identifier,
// the category a field of its own (KELVRA_CATEGORY).
struct Record {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

using Sink = std::function<void(const Record &)>;

// Replaces where records go (tests capture them); an empty sink restores the journal.
void setSink(Sink sink);

// Writes one record to the journal, falling back to syslog when no journal is reachable.
// With KELVRA_LOG_STDERR=1 in the environment each record is mirrored on standard error.
void write(const Record &record);

// A writer for one subsystem and category, the form the native sides log through.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { write(Level::debug, message); }
    void info(std::string_view message) const { write(Level::info, message); }
    void notice(std::string_view message) const { write(Level::notice, message); }
    void error(std::string_view message) const { write(Level::error, message); }
    void fault(std::string_view message) const { write(Level::fault, message); }
    void write(Level level, std::string_view message) const;

    const std::string &subsystem() const { return subsystem_; }
    const std::string &category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// The UI layer's printed lines: one line on standard error.
using PrintSink = std::function<void(std::string_view)>;
void setPrintSink(PrintSink sink);
void printLine(std::string_view line);

} // namespace kelvra::log
