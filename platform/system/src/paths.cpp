/*
 * Resolves the per-user XDG directories for the program and prepares private directories and lock
 * files inside them. ensurePrivateDir checks type and ownership with lstat after creating the
 * directory. lockExclusively runs ensurePrivateDir on the file's parent before it opens the file
 * and locks it.
 */
#include "kelvra/system/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::paths {

namespace {

std::filesystem::path homeDir()
{
    // An empty or relative HOME is skipped in favour of the password entry; /tmp is the last
    // resort.
    if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd *entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/tmp";
}

std::filesystem::path xdgDir(const char *variable, const char *fallback)
{
    const char *value = std::getenv(variable);
    // The XDG rules ignore relative paths.
    std::filesystem::path base
        = (value != nullptr && *value == '/') ? std::filesystem::path(value) : homeDir() / fallback;
    // For example, with XDG_CONFIG_HOME unset and HOME=/home/a, the result is
    // /home/a/.config/kelvra.
    return base / "kelvra";
}

} // namespace

std::filesystem::path configDir()
{
    return xdgDir("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path stateDir()
{
    return xdgDir("XDG_STATE_HOME", ".local/state");
}
std::filesystem::path cacheDir()
{
    return xdgDir("XDG_CACHE_HOME", ".cache");
}

bool ensurePrivateDir(const std::filesystem::path &dir, std::filesystem::perms mode)
{
    std::error_code error;
    // Errors are ignored here and lstat below decides; lstat also rejects a link, even one that
    // points at a directory.
    std::filesystem::create_directories(dir, error);
    struct stat info { };
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    return chmod(dir.c_str(), static_cast<mode_t>(mode)) == 0;
}

int lockExclusively(const std::filesystem::path &file, int *failure)
{
    const auto failed = [failure](int reason) {
        if (failure != nullptr) {
            *failure = reason;
        }
        return -1;
    };
    // Cleared so that a leftover errno is not reported when ensurePrivateDir fails without setting
    // one.
    errno = 0;
    if (!ensurePrivateDir(file.parent_path())) {
        // Not a directory of this user's, unless the system said otherwise.
        return failed(errno != 0 && errno != EEXIST ? errno : EACCES);
    }
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return failed(errno);
    }
    // LOCK_NB makes a lock that is already held fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(descriptor);
        return failed(reason);
    }
    return descriptor;
}

} // namespace kelvra::paths
