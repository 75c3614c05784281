#pragma once

// The user's private runtime directory, where locks and sockets that must be this user's alone
// live (the single-instance lock, the proxy engines' sockets).

#include <filesystem>
#include <optional>
#include <string>

namespace kelvra::paths {

// Whether the path is an absolute path to a directory (not a link to one) of this user's that
// nobody else may write to, reached only through directories nobody else can change: each of its
// parents (links resolved) is root's or this user's and writable by neither group nor others, or is
// sticky (as /tmp is) with the next directory down being this user's own.
bool isPrivateDirectory(const std::filesystem::path &path);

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
