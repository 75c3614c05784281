#pragma once

// The bridge's debug log: every debug line goes to the unified log and to the host's debug file
// "morvane_vless_app_debug.log" in the application-group container. The file starts afresh with
// its header at each configuration and is cut back to its newest whole entries when an entry takes
// it past its cap. Also the reading of the tails of the extension's two log files in the same
// container. Files in the container are opened without blocking and used only when regular.

#include "kelvra/system/clock.h"
#include "kelvra/system/log.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
// whole line; nothing when the file cannot be read, is not UTF-8 or holds no line.
[[nodiscard]] std::optional<LogTail> boundedSharedLogTail(
    const std::filesystem::path &file, std::uint64_t maxBytes, std::size_t maxLines);

// The tails of the extension's tunnel debug log and forwarder log in the container, or nothing.
[[nodiscard]] std::optional<std::string> readSharedDebugLog(const std::optional<std::filesystem::path> &container);

} // namespace morvane_vless_linux
