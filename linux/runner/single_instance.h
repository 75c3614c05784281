#pragma once

// One host per user and display. The first start takes a lock in the user's runtime directory and
// listens on a local socket beside it; a later start on the same display finds the lock taken,
// asks the running host to bring its window forward, and ends. The lock dies with its process, so
// a host that crashed never blocks the next start.

#include <QLocalServer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelvra::host {

class SingleInstance {
public:
    // The user's private runtime directory ($XDG_RUNTIME_DIR, or Qt's private fallback).
    static std::filesystem::path defaultDirectory();
    // The display this process shows its window on: $WAYLAND_DISPLAY, else $DISPLAY.
    static std::string currentDisplay();

    SingleInstance(std::filesystem::path directory, std::string display);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when no other host runs for this user and display: this one then answers later starts.
    // False when one runs (or the directory cannot be used safely).
    bool claim();
    // Asks the running host to bring its window forward; true when it was reached.
    bool activateRunning();

    // Called on the main loop when a later start asked for the window.
    std::function<void()> onActivationRequested;

private:
    std::filesystem::path lockFile_;
    std::filesystem::path socketFile_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace kelvra::host
