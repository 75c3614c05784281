#pragma once

// The proxy settings' guard: a small process the host starts at its first change of the desktop's
// proxy settings (see GnomeSystemProxy::Options::guardCommand). Its standard input is a socket whose
// other end only the host holds, so the end of that input means the host is gone, even after a
// kill -9; then the user's saved values are given back as at the host's next start.
//
// The host hands the guard the listening sockets of the ports the desktop's settings point at: the
// guard holds them until the settings are given back and then for a grace period, so no other user
// can take those ports (and the requests the desktop, or a program that read the settings a moment
// before, still sends there) in between. Holding them it never accepts on them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace morvane_vless_linux {

// The host program's internal first argument that makes it the guard:
// <program> <flag> <state file> [<grace period in milliseconds>].
inline constexpr std::string_view proxySettingsGuardFlag = "--proxy-settings-guard";

// The host's side of a started guard.
struct StartedGuard {
    int channel = -1; // the host's end of the guard's standard input
    pid_t pid = -1;
};

// Starts the guard program (command, then the state file's path and the grace period) in a session
// of its own, with every signal at its default; nothing when it cannot start (logged).
std::optional<StartedGuard> startProxySettingsGuard(const std::vector<std::string> &command,
    const std::filesystem::path &stateFile, std::chrono::milliseconds portGrace);
// Whether the guard still waits (it has not closed its end of the channel).
bool proxySettingsGuardRuns(const StartedGuard &guard);
// Hands the guard listening sockets to hold until the host is gone (or takes them back); false
// when they could not be sent.
bool handPortsToGuard(const StartedGuard &guard, const std::vector<int> &listeners);
// Has the guard close every socket it holds; true once it answered within the limit.
bool takePortsBackFromGuard(const StartedGuard &guard, std::chrono::milliseconds limit);
// Closes the host's end of the channel, which wakes a waiting guard, and waits up to `limit` for
// the guard to end, then collects it.
void endProxySettingsGuard(StartedGuard &guard, std::chrono::milliseconds limit);

// Runs the guard over the state file; returns its exit status once it has acted and, when it held
// ports, once the grace period after the settings were given back has passed.
int runProxySettingsGuard(const std::filesystem::path &stateFile, std::chrono::milliseconds portGrace);

// Runs the guard when the arguments ask for it (call before any thread starts); nothing otherwise.
std::optional<int> runProxySettingsGuardIfAsked(int argc, char *argv[]);

// The host program's option for the user's login (the package's autostart entry): the settings of
// a session that ended with its host and guard killed together are given back then, not only at
// the client's next start.
inline constexpr std::string_view restoreProxySettingsFlag = "--restore-proxy-settings";

// Gives back the user's own proxy settings that a host which ended without giving them back left
// saved (in kelvra's config directory); nothing while a running host owns them, nothing at all
// (not even a directory made) when nothing is saved. Returns the exit status: 0.
int restoreProxySettingsLeftBehind();

// Runs that restore when the arguments are just restoreProxySettingsFlag; nothing otherwise.
std::optional<int> runProxySettingsRestoreIfAsked(int argc, char *argv[]);

} // namespace morvane_vless_linux
