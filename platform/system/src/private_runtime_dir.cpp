#include "kelvra/system/private_runtime_dir.h"

#include "kelvra/system/paths.h"

#include <algorithm>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvra::paths {

namespace {

bool writableByOthers(const struct stat &info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether an entry owned by `owner` stays where it is in a directory: nobody but the directory's
// owner may change the directory, or it is sticky (as /tmp is) and the entry is root's or the user's,
// which others may then neither rename nor remove.
bool entryStaysPut(const struct stat &directory, uid_t owner, uid_t user)
{
    const bool sticky = (directory.st_mode & S_ISVTX) != 0;
    return !writableByOthers(directory) || (sticky && (owner == 0 || owner == user));
}

// Whether nobody but root and `user` can change what the absolute path names: every directory and
// every link on the way, the links followed, is root's or the user's and stays put in its directory,
// starting from a root directory nobody else may change.
bool reachedOnlyThroughTrustedEntries(const std::filesystem::path &path, uid_t user)
{
    constexpr int mostLinks = 40;
    const auto trustedOwner = [user](uid_t owner) { return owner == 0 || owner == user; };
    struct stat directory { };
    if (::lstat("/", &directory) != 0 || !trustedOwner(directory.st_uid) || writableByOthers(directory)) {
        return false;
    }
    std::filesystem::path reached = "/";
    const std::filesystem::path components = path.relative_path();
    std::vector<std::filesystem::path> left(components.begin(), components.end());
    std::reverse(left.begin(), left.end()); // the next component last
    int links = 0;
    while (!left.empty()) {
        const std::filesystem::path name = left.back();
        left.pop_back();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            reached = reached.parent_path();
            if (::lstat(reached.c_str(), &directory) != 0) {
                return false;
            }
            continue;
        }
        const std::filesystem::path entry = reached / name;
        struct stat info { };
        if (::lstat(entry.c_str(), &info) != 0 || !trustedOwner(info.st_uid)
            || !entryStaysPut(directory, info.st_uid, user)) {
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            const std::filesystem::path target = std::filesystem::read_symlink(entry, error);
            if (error || ++links > mostLinks) {
                return false;
            }
            const std::filesystem::path relative = target.is_absolute() ? target.relative_path() : target;
            std::vector<std::filesystem::path> more(relative.begin(), relative.end());
            left.insert(left.end(), more.rbegin(), more.rend());
            if (target.is_absolute()) {
                reached = "/";
                ::lstat("/", &directory);
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            return false;
        }
        reached = entry;
        directory = info;
    }
    return true;
}

std::string userName()
{
    if (const passwd *entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return std::to_string(::geteuid());
}

} // namespace

bool isPrivateDirectory(const std::filesystem::path &path)
{
    return isPrivateDirectoryOf(path, ::geteuid());
}

bool isPrivateDirectoryOf(const std::filesystem::path &path, uid_t user)
{
    struct stat info { };
    if (!path.is_absolute() || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user
        || writableByOthers(info)) {
        return false;
    }
    return reachedOnlyThroughTrustedEntries(path, user);
}

RuntimeDirectory privateRuntimeDirectory(const char *xdgRuntimeDir, const std::filesystem::path &fallbackParent)
{
    if (xdgRuntimeDir != nullptr && *xdgRuntimeDir != '\0' && isPrivateDirectory(xdgRuntimeDir)) {
        return {std::filesystem::path(xdgRuntimeDir), {}};
    }
    const std::filesystem::path fallback = fallbackParent / ("runtime-" + userName());
    if (fallback.is_absolute() && ensurePrivateDir(fallback) && isPrivateDirectory(fallback)) {
        return {fallback, {}};
    }
    const std::string why = xdgRuntimeDir == nullptr || *xdgRuntimeDir == '\0'
        ? std::string("XDG_RUNTIME_DIR is not set")
        : "XDG_RUNTIME_DIR (" + std::string(xdgRuntimeDir) + ") is not a private directory of this user's";
    return {std::nullopt,
        "no private runtime directory: " + why + " and " + fallback.string()
            + " is not a private directory of this user's (another user may have made it or may change a "
              "directory above it). Set XDG_RUNTIME_DIR to a directory only you can use."};
}

} // namespace kelvra::paths
