#include "kelvra/system/private_runtime_dir.h"

#include "kelvra/system/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::paths {

namespace {

bool writableByOthers(const struct stat &info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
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
    struct stat info { };
    if (!path.is_absolute() || ::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || writableByOthers(info)) {
        return false;
    }
    // Whoever may rename an entry on the way may put another directory in this one's place.
    std::error_code error;
    std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), error);
    if (error) {
        return false;
    }
    uid_t childOwner = info.st_uid;
    for (;;) {
        struct stat parentInfo { };
        if (::lstat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode)
            || (parentInfo.st_uid != 0 && parentInfo.st_uid != ::geteuid())) {
            return false;
        }
        const bool stickyOverOurOwn = (parentInfo.st_mode & S_ISVTX) != 0 && childOwner == ::geteuid();
        if (writableByOthers(parentInfo) && !stickyOverOurOwn) {
            return false;
        }
        if (parent == parent.root_path()) {
            return true;
        }
        childOwner = parentInfo.st_uid;
        parent = parent.parent_path();
    }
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
