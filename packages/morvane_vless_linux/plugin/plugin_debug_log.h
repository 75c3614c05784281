#pragma once

// The bridge's debug log: every debug line goes to the unified log and to the host's debug file
// "morvane_vless_app_debug.log" in the application-group container. The file starts afresh with
// its header at each configuration and is cut back to its newest whole entries when an entry takes
// it past its cap. Also the reading of the tails of the extension's two log files in the same
// container. The container is shared by the members of the tunnel service's group: its files are
// opened without blocking and used only when regular and of the expected user, and the host's file
// is this user's alone (mode 0600; "morvane_vless_app_debug.<uid>.log" while another member's
// file holds the usual name).

#include "kelvra/system/clock.h"
#include "kelvra/system/log.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace morvane_vless_linux {

// The bridge's unified-log channel.
const kelvra::log::Logger &pluginLog();

class PluginDebugStore {
public:
    static constexpr std::string_view fileName = "morvane_vless_app_debug.log";
    static constexpr std::string_view header = "MorvaneVless app debug log";
    static constexpr std::uintmax_t maxFileBytes = 262144;
    static constexpr std::uintmax_t retainedBytes = 131072;
    // Lines written while the container is being looked up wait here, at most this many.
    static constexpr std::size_t maxPendingLines = 256;

    explicit PluginDebugStore(const kelvra::Clock &clock = kelvra::Clock::system());

    static PluginDebugStore &shared();

    // A configuration whose container is still being looked up: entries wait in memory until
    // finishConfigure() with the same generation places them, or drops them for no container.
    std::uint64_t beginConfigure();
    // The container directory, or nothing: no file, entries reach only the unified log.
    void finishConfigure(std::uint64_t generation, const std::optional<std::filesystem::path> &container);
    void configure(const std::optional<std::filesystem::path> &container)
    {
        finishConfigure(beginConfigure(), container);
    }

    void append(std::string_view message);

    std::optional<std::filesystem::path> filePath() const;

private:
    void writeEntry(const std::string &entry);

    const kelvra::Clock &clock_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    bool pending_ = false;
    std::vector<std::string> pendingEntries_;
    std::optional<std::filesystem::path> file_;
};

// Writes one debug line: to the shared store's file and to the unified log.
void pluginDebug(std::string_view message);

// "2026-12-14T18:48:23Z".
std::string isoTimestamp(kelvra::Clock::WallTime time);

struct LogTail {
    std::string text;
    std::uint64_t fileSize = 0;
};

// The last non-empty lines (at most maxLines) of the last maxBytes of a file, from its first
// whole line; nothing when the file cannot be read, is not a regular file of owner's, is not
// UTF-8 or holds no line.
[[nodiscard]] std::optional<LogTail> boundedSharedLogTail(
    const std::filesystem::path &file, std::uint64_t maxBytes, std::size_t maxLines, uid_t owner);

// The user the tunnel service runs the extension as, or nothing when the system has no such user.
[[nodiscard]] std::optional<uid_t> extensionUserId();

// The tails of the extension's tunnel debug log and forwarder log in the container, or nothing.
// Only files of the extension's user are read: another member's file under either name is not.
[[nodiscard]] std::optional<std::string> readSharedDebugLog(
    const std::optional<std::filesystem::path> &container, std::optional<uid_t> extensionUid = extensionUserId());

} // namespace morvane_vless_linux
