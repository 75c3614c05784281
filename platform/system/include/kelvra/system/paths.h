#pragma once

#include <filesystem>

namespace kelvra::paths {

// $XDG_CONFIG_HOME/kelvra (or ~/.config/kelvra): the user's preferences.
std::filesystem::path configDir();
// $XDG_STATE_HOME/kelvra (or ~/.local/state/kelvra): analytics and error-report files.
std::filesystem::path stateDir();
// $XDG_CACHE_HOME/kelvra (or ~/.cache/kelvra).
std::filesystem::path cacheDir();

// Creates the directory and its parents; the last component gets the given mode (even if it existed).
// Returns false when it cannot be made or is not a directory owned by us.
bool ensurePrivateDir(
    const std::filesystem::path &dir, std::filesystem::perms mode = std::filesystem::perms::owner_all);

// Takes an exclusive lock on the file without waiting, making its directory private and the file
// 0600 when needed: the open descriptor, which holds the lock until it is closed (or the process
// ends), or -1 when another holder has it or the file cannot be used. `failure`, when given, then
// receives the reason's errno (EWOULDBLOCK: another holder has it).
int lockExclusively(const std::filesystem::path &file, int *failure = nullptr);

} // namespace kelvra::paths
