#include "application_containers.h"

#include "kelvra/netext/wire.h"
#include "private_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

constexpr mode_t containerMode = 01770;
constexpr mode_t extensionFileMode = 0640;

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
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

std::string renewExtensionFiles(
    const std::filesystem::path &container, uid_t extensionUid, gid_t group, const std::vector<std::string> &files)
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
                continue;
            }
            const std::string aside = name + ".set-aside";
            if (::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) != 0) {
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
