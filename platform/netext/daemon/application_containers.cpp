#include "application_containers.h"

#include "kelvra/netext/wire.h"
#include "private_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

constexpr mode_t containerMode = 01770;
// The extension's logs name its owner's server, tunnel addresses and resolvers: no other member
// of the group may read them. The owner's host asks the extension for its lines instead.
constexpr mode_t extensionFileMode = 0600;
constexpr int setAsideTries = 16;

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Moves whatever is at name (never followed, whatever it is) out of the way, to "<name>.set-aside"
// or, when a member already holds that name, "<name>.set-aside.<random>": nothing put there
// beforehand keeps a planted file in place. Root owns the container, so the sticky bit does not
// stop the rename.
bool setAside(int dir, const std::string &name)
{
    std::string aside = name + ".set-aside";
    for (int attempt = 0; attempt < setAsideTries; ++attempt) {
        if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return false;
        }
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
        aside = name + ".set-aside." + suffix;
    }
    errno = EEXIST;
    return false;
}

// Takes the group's and others' access away from the extension's own file (an earlier service
// made its logs readable by the group). The file is opened without following a link and checked
// again on the descriptor; its mode is changed through the descriptor's own entry, since the
// service holds no capability to open another user's file.
bool makePrivate(int dir, const std::string &name, uid_t extensionUid)
{
    UniqueFd file(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!file.valid() || ::fstat(file.get(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != extensionUid) {
        errno = EPERM;
        return false;
    }
    const std::string entry = "/proc/self/fd/" + std::to_string(file.get());
    return ::chmod(entry.c_str(), extensionFileMode) == 0;
}

} // namespace

std::optional<std::filesystem::path> prepareContainer(
    const std::filesystem::path &base, const std::string &group, gid_t authorisedGroup, std::string &error)
{
    if (!ensureDirectory(base, 0755, error)) {
        return std::nullopt;
    }
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!baseFd.valid()) {
        error = failure("cannot open " + base.string());
        return std::nullopt;
    }
    // Made so that its owner can open it: the service holds no capability to override a mode.
    if (::mkdirat(baseFd.get(), group.c_str(), 0700) != 0 && errno != EEXIST) {
        error = failure("cannot create the container of " + group);
        return std::nullopt;
    }
    struct stat st { };
    if (::fstatat(baseFd.get(), group.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)
        || st.st_uid != 0) {
        error = "the container of " + group + " is not a directory of root's";
        return std::nullopt;
    }
    // An earlier run made it with no access at all and could not go on from there. Only root
    // writes base, so the directory just examined is the one changed.
    if ((st.st_mode & S_IRWXU) != S_IRWXU
        && ::fchmodat(baseFd.get(), group.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
        error = failure("cannot repair the container of " + group);
        return std::nullopt;
    }
    UniqueFd dir(::openat(baseFd.get(), group.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        error = failure("cannot open the container of " + group);
        return std::nullopt;
    }
    if (::fchown(dir.get(), 0, authorisedGroup) != 0 || ::fchmod(dir.get(), containerMode) != 0) {
        error = failure("cannot hand the container of " + group + " to its group");
        return std::nullopt;
    }
    return base / group;
}

std::string renewExtensionFiles(const std::filesystem::path &container, uid_t extensionUid, gid_t group,
    ExtensionFileLines lines, const std::vector<std::string> &files)
{
    UniqueFd dir(::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        return errno == ENOENT ? std::string() : failure("cannot open " + container.string()) + "\n";
    }
    std::string problems;
    for (const std::string &name : files) {
        struct stat st { };
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode) && st.st_uid == extensionUid) {
                if (lines == ExtensionFileLines::kept
                    && ((st.st_mode & 07777) == extensionFileMode || makePrivate(dir.get(), name, extensionUid))) {
                    continue;
                }
                // Its lines must not stay open to the group, nor reach the next session: a fresh
                // file takes its place.
                if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
                    problems += failure("cannot renew " + (container / name).string()) + "\n";
                    continue;
                }
            } else if (!setAside(dir.get(), name)) {
                problems += failure("cannot set aside " + (container / name).string()) + "\n";
                continue;
            }
        } else if (errno != ENOENT) {
            problems += failure("cannot examine " + (container / name).string()) + "\n";
            continue;
        }
        UniqueFd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() || ::fchown(file.get(), extensionUid, group) != 0
            || ::fchmod(file.get(), extensionFileMode) != 0) {
            problems += failure("cannot make " + (container / name).string()) + "\n";
        }
    }
    return problems;
}

} // namespace kelvra::netext
