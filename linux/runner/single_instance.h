#pragma once

// One host per user and display. The first start takes a lock in the user's private runtime
// directory and listens on a local socket beside it; a later start on the same display finds the
// lock taken, asks the running host to bring its window forward, and ends. The lock dies with its
// process, so a host that crashed never blocks the next start. Both sides talk only to a process of
// their own user.

#include "kelvra/system/private_runtime_dir.h"

#include <QLocalServer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::host {

// Where the lock and the socket live, or why there is no such place.
using RuntimeDirectory = kelvra::paths::RuntimeDirectory;

class SingleInstance {
public:
    enum class Claim {
        claimed, // no other host runs for this user and display: this one answers later starts
        running, // another host of this user runs on this display
        unusable, // no private place for the lock, or the lock cannot be taken (see problem())
    };

    // The user's private runtime directory (kelvra::paths::privateRuntimeDirectory): $XDG_RUNTIME_DIR
    // when it is a private directory of this user's (its parents included), else
    // `fallbackParent`/runtime-<user> (made, 0700, when missing) when that is one; nothing otherwise.
    static RuntimeDirectory privateRuntimeDirectory(
        const char *xdgRuntimeDir, const std::filesystem::path &fallbackParent = "/tmp");
    // The same for this process's environment.
    static RuntimeDirectory defaultDirectory();
    // The display this process shows its window on: $WAYLAND_DISPLAY, else $DISPLAY (as
    // x11Display gives it).
    static std::string currentDisplay();
    // An X display as host:display, without the screen: ":0.0" and ":0" are one display.
    static std::string x11Display(std::string_view value);

    // `directory` must be an absolute path (a private runtime directory); anything else is unusable.
    SingleInstance(std::filesystem::path directory, std::string display);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    Claim claim();
    // Why the last claim was unusable.
    const std::string &problem() const { return problem_; }
    // Asks the running host to bring its window forward; true when it was reached and runs as this
    // user.
    bool activateRunning();

    // Called on the main loop when a later start asked for the window.
    std::function<void()> onActivationRequested;

private:
    std::filesystem::path directory_;
    std::filesystem::path lockFile_;
    std::filesystem::path socketFile_;
    int lockFd_ = -1;
    std::string problem_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace kelvra::host
