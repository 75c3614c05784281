#pragma once

// Engine executables run as children of this process: the input on standard input only, a fixed
// environment, the output read line by line, and a death that follows this process's.
//
// Each engine runs below a small supervisor program of our own (kelvra-engine-supervisor, started
// with vfork, so it holds nothing of this process's memory). The supervisor holds one end of a
// socket whose other end only this process holds: when this process ends, however it ends, the
// supervisor ends the engine and removes the engine's private directory. The kernel's parent-death
// signal alone would not do: it is cleared when a process that is not root runs an executable with
// file capabilities, as Debian's v2ray has.

#include "kelvra/system/unique_fd.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kelvra::xraycore {

// How an engine ended, as its supervisor saw it (or how the supervisor itself ended, when it did
// not live to tell).
struct EngineEnd {
    enum class Kind { exited, signalled, supervisorSignalled };
    Kind kind = Kind::exited;
    int value = 0; // the exit status, or the signal's number
    bool operator==(const EngineEnd &) const = default;
};

// "exited with status 2", "killed by signal 9 (SIGKILL)", "its supervisor was killed by signal 9
// (SIGKILL)".
std::string describeEngineEnd(const EngineEnd &end);

struct SpawnRequest {
    std::vector<std::string> argv; // argv[0] is the executable's path
    std::vector<std::string> environment;
    std::string input; // written to standard input, which is then closed
    std::chrono::milliseconds inputLimit {5000};
    // Applied to every output line before it is kept or handed on (removes secrets).
    std::function<std::string(std::string)> redact;
    // A private directory of the engine's (its sockets), removed when this process is gone.
    std::optional<std::filesystem::path> privateDirectory;
    // Called once, on the output's thread, when the engine ends (it is reaped then) without a stop
    // having been asked for; given how it ended and errorLine(). It must not wait for a stop of
    // this engine.
    std::function<void(const EngineEnd &end, const std::string &errorLine)> exited;
};

// How signals reach the engine's process group; tests watch them.
using GroupSignal = int (*)(pid_t pid, int sig);
void setGroupSignalForTesting(GroupSignal send);

class EngineProcess {
public:
    using LineSink = std::function<void(const std::string &)>;

    // Starts the child; nullptr with `error` set when it cannot be started.
    static std::unique_ptr<EngineProcess> start(const SpawnRequest &request, LineSink sink, std::string *error);

    ~EngineProcess();
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    // The supervisor's id: it leads the process group the engine runs in, and exits with the
    // engine's status. Its end (the engine's, or its own) is noticed at once: the child is reaped
    // then, the rest of the group killed first.
    pid_t pid() const { return pid_; }
    // True once the child has exited (it is reaped then); waits at most `limit`.
    bool waitForExit(std::chrono::milliseconds limit);
    // SIGTERM to the child's process group, at most `grace` of waiting, then the engine is killed;
    // returns once the engine and the child are reaped, with the rest of the output collected. Safe
    // to call more than once. The group is signalled only while the child is not reaped yet: its id
    // cannot belong to another process then.
    void stop(std::chrono::milliseconds grace);
    // Exit status once reaped: the exit code, or 128 + the signal number.
    std::optional<int> exitStatus() const;
    // How the engine ended, once reaped.
    std::optional<EngineEnd> end() const;
    // The line that explains a failed run: a Go panic or fatal error, else the last line written.
    std::string errorLine() const;

private:
    EngineProcess() = default;
    void readOutput();
    bool supervisorExited(int timeoutMs);
    void reap(int waitFlags);
    void signalUnlessReaped(int sig);
    void finishOutput();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd outputFd_;
    UniqueFd lifeline_; // closed only after the supervisor is reaped
    LineSink sink_;
    std::function<std::string(std::string)> redact_;
    std::thread reader_;
    std::function<void(const EngineEnd &, const std::string &)> exited_;
    std::atomic<bool> stopReading_ {false};
    std::atomic<bool> stopRequested_ {false};
    std::mutex reapMutex_; // held while the child is signalled or reaped
    mutable std::mutex mutex_;
    std::optional<int> exitStatus_;
    std::optional<EngineEnd> end_;
    std::deque<std::string> recentLines_;
};

struct RunResult {
    bool finished = false; // false: still running at the limit (it was killed then)
    int exitStatus = -1;
    std::vector<std::string> lines;
    std::string startError; // why it could not be started, when it was not
};

// Runs a short command to its end, killing it at the limit.
RunResult runToCompletion(const SpawnRequest &request, std::chrono::milliseconds limit);

} // namespace kelvra::xraycore
