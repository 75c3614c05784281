#pragma once

// The user's private runtime directory, where locks and sockets that must be this user's alone
// live (the single-instance lock, the proxy engines' sockets).

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kelvra::paths {

// Whether the path is an absolute path to a directory (not a link to one) of this user's that
// nobody else may write to, reached only through entries nobody else can change: every directory
// and every link on the way (links followed) is root's or this user's, and the directory it is in
// is writable by neither group nor others, or is sticky (as /tmp is).
bool isPrivateDirectory(const std::filesystem::path &path);
// The same for `user` (this process's effective user in isPrivateDirectory).
bool isPrivateDirectoryOf(const std::filesystem::path &path, uid_t user);

// Where a private runtime directory is, or why there is none.
struct RuntimeDirectory {
    std::optional<std::filesystem::path> path;
    std::string problem;
};

// $XDG_RUNTIME_DIR (the value given) when it is a private directory, else
// `fallbackParent`/runtime-<user> (made, 0700, when missing) when that is one; nothing otherwise.
RuntimeDirectory privateRuntimeDirectory(
    const char *xdgRuntimeDir, const std::filesystem::path &fallbackParent = "/tmp");

} // namespace kelvra::paths
