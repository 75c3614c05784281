#pragma once

// The proxy settings' guard: a small process the host starts at its first change of the desktop's
// proxy settings (see GnomeSystemProxy::Options::guardCommand). Its standard input is a pipe whose
// write end only the host holds, so the end of that input means the host is gone, even after a
// kill -9; then the user's saved values are given back as at the host's next start.

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvane_vless_linux {

// The host program's internal first argument that makes it the guard: <program> <flag> <state file>.
inline constexpr std::string_view proxySettingsGuardFlag = "--proxy-settings-guard";

// Runs the guard over the state file; returns its exit status once it has acted.
int runProxySettingsGuard(const std::filesystem::path &stateFile);

// Runs the guard when the arguments ask for it (call before any thread starts); nothing otherwise.
std::optional<int> runProxySettingsGuardIfAsked(int argc, char *argv[]);

} // namespace morvane_vless_linux
