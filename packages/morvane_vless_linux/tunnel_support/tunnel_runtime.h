#pragma once

// The small pieces the packet-tunnel provider builds on: the forwarder thread's life cycle,
// size-capped text log files, the tunnel debug log, first-wins flags and the extension's logger.

#include "kelvra/system/log.h"
#include "kelvra/system/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_vless_linux {

// The extension's unified-log writer: identifier "com.kelvravpn.app.XrayTunnel", category
// "PacketTunnel".
const kelvra::log::Logger &tunnelLog();

// Each byte as two lower-case hexadecimal digits, separated by single blanks.
std::string hex(const std::vector<std::uint8_t> &bytes);
std::string hex(const std::uint8_t *bytes, std::size_t count);

// The ISO-8601 UTC time stamp of the logs, whole seconds: 2026-12-13T18:45:33Z.
std::string isoTimestamp(std::chrono::system_clock::time_point time);

// Life cycle of a worker thread that runs a blocking program until it exits.
class TunnelProcessLifecycle {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { idle, starting, running, exited, stopping };
    struct State {
        Kind kind = Kind::idle;
        Clock::time_point since {}; // running: when the thread entered
        std::int32_t exitCode = 0; // exited: the code
    };
    struct StartupResult {
        enum class Kind { exited, running, timedOut } kind;
        std::int32_t exitCode = 0;
        bool operator==(const StartupResult &) const = default;
    };

    bool isRunning() const;
    bool isStopRequested() const;
    State state() const;
    void beginStart();
    void markThreadEntered();
    // True when no stop was requested (the exit was unexpected).
    bool markExited(std::int32_t code);
    void requestStop();
    bool waitForExit(std::chrono::milliseconds timeout);
    StartupResult waitForStableStartup(std::chrono::milliseconds gracePeriod);

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    State state_;
    bool stopRequested_ = false;
};

// One text file at a time, capped in size; every operation may throw std::filesystem::filesystem_error
// or std::runtime_error.
// The log files: each is used only when it is a regular file of this process's own user, since
// the container is shared with other users (a file one of them made is never written or read).
namespace TunnelFileLog {
// Whether file is absent, or a regular file of this process's user.
bool usable(const std::filesystem::path &file);
void append(
    std::string_view line, const std::filesystem::path &file, std::uint64_t maxFileBytes, std::uint64_t retainedBytes);
void trimIfNeeded(const std::filesystem::path &file, std::uint64_t maxFileBytes, std::uint64_t retainedBytes);
std::string tail(const std::filesystem::path &file, std::uint64_t maxBytes, std::size_t maxLines);
} // namespace TunnelFileLog

inline constexpr std::uint64_t debugLogCap = 262144;
inline constexpr std::uint64_t debugLogRetained = 131072;
inline constexpr std::uint64_t fwdLogCap = 524288;
inline constexpr std::uint64_t fwdLogRetained = 262144;
inline constexpr const char *debugLogFileName = "morvane_vless_tunnel_debug.log";
inline constexpr const char *fwdLogFileName = "fwd-socks5-tunnel.log";

// The tunnel debug log: the last 120 entries in memory plus, once configured, a file in the
// application group's container. Every call is serialised by one lock; the forwarder log's
// trimming runs under the same lock (withLock) so the two never interleave. The file is opened
// when the store is configured and kept open; the snapshot holds only what was written to it
// since then (the session's own lines, never an earlier session's).
class TunnelDebugStore {
public:
    // Finds a group's container directory, or nothing.
    using ContainerLookup = std::function<std::optional<std::filesystem::path>(const std::string &group)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static TunnelDebugStore &shared();
    explicit TunnelDebugStore(ContainerLookup lookup, WallClock clock = {});

    void configure(const std::optional<std::string> &groupIdentifier);
    void append(std::string_view message);
    std::string snapshot();
    std::optional<std::filesystem::path> fileURL();
    // Runs work under the store's lock (the forwarder log's trimming and marker).
    void withLock(const std::function<void(const std::optional<std::filesystem::path> &fileURL)> &work);
    void setContainerLookup(ContainerLookup lookup);

private:
    std::recursive_mutex mutex_;
    std::vector<std::string> lines_;
    std::size_t maxLines_ = 120;
    std::optional<std::filesystem::path> fileURL_;
    kelvra::UniqueFd file_; // fileURL_'s file as it was when configured
    std::uint64_t sessionStart_ = 0; // where in file_ this session's lines begin
    ContainerLookup lookup_;
    WallClock clock_;
};

// The container directory of an application group, as the tunnel service lays it out under its
// state directory; nothing when it is not a directory.
std::optional<std::filesystem::path> applicationGroupContainer(
    const std::filesystem::path &containersRoot, const std::string &group);

// Lets the first of two contenders act.
class SingleResumeBox {
public:
    // True for the first caller only.
    bool claim()
    {
        std::lock_guard lock(mutex_);
        if (didResume_) {
            return false;
        }
        didResume_ = true;
        return true;
    }

private:
    std::mutex mutex_;
    bool didResume_ = false;
};

// Lets one terminal failure through between two resets.
class TerminalFailureGate {
public:
    void reset()
    {
        std::lock_guard lock(mutex_);
        reported_ = false;
    }
    // True when this is the first report since the last reset.
    bool pass()
    {
        std::lock_guard lock(mutex_);
        if (reported_) {
            return false;
        }
        reported_ = true;
        return true;
    }

private:
    std::mutex mutex_;
    bool reported_ = false;
};

} // namespace morvane_vless_linux
