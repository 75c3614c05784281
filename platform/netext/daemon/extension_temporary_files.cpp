/*
 * Removes leftover extension temporary directories under a root while acting as the extension's
 * user. removeExtensionTemporaryDirectories refuses uid 0, then runs cleanAs on a new thread and
 * joins it. cleanAs drops that thread's supplementary groups, gid and uid, opens the root without
 * following a link, and takes each entry that passes isExtensionTemporaryName and is a directory
 * owned by the uid. It empties that entry through removeContents and then removes it. namesIn and
 * removeContents share one entry budget passed by reference, so a whole cleanup lists at most
 * kMostEntries names across all directories, and it goes at most kMostDepth levels deep.
 */
#include "extension_temporary_files.h"

#include "kelvra/system/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvra::netext {

namespace {

// Nesting and entries one cleanup goes through at most: what the extension's user made there is
// not trusted to be small.
constexpr int kMostDepth = 32;
// One budget for the whole cleanup, not per directory; once it reaches zero, further names are
// simply not listed and stay where they are.
constexpr std::size_t kMostEntries = 100'000;

std::string failure(const std::string &what, const std::string &name)
{
    // Reads errno at the moment of the call, so it must come straight after the failing call,
    // before anything else can change errno.
    return what + " " + name + ": " + std::strerror(errno) + "\n";
}

// The names in an open directory, but for "." and "..".
std::vector<std::string> namesIn(int directory, std::size_t &budget)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's descriptor stays open.
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR *stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (stream == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        // An unreadable directory yields no names, so the caller finds nothing to remove and its
        // later rmdir of that directory fails.
        return names;
    }
    while (const dirent *entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Checked after the dot entries are skipped, so they never use up the budget; names past
        // the budget are left in place, and the parent's rmdir then fails as not empty.
        if (budget == 0) {
            break;
        }
        --budget;
        names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// Empties an open directory, never following a link.
void removeContents(int directory, int depth, std::size_t &budget, std::string &problems)
{
    // All names are read before anything is removed, so unlinking never disturbs the directory
    // stream.
    for (const std::string &name : namesIn(directory, budget)) {
        struct stat st { };
        // With AT_SYMLINK_NOFOLLOW a symbolic link is seen as a link, never as a directory, so it
        // reaches the unlink branch, which removes the link and not its target.
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A directory nested past the limit is kept, and so is every directory above it,
            // because their rmdir fails as not empty.
            if (depth >= kMostDepth) {
                continue;
            }
            // O_NOFOLLOW makes openat fail if the entry was replaced by a link after fstatat, so
            // the recursion never enters a link's target.
            const UniqueFd inner(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.valid()) {
                removeContents(inner.get(), depth + 1, budget, problems);
            }
            ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(directory, name.c_str(), 0);
        }
    }
}

TemporaryCleanup cleanAs(const std::filesystem::path &root, uid_t uid, gid_t gid)
{
    TemporaryCleanup result;
    // The raw calls change this thread's credentials only, not the service's.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0
        || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        // The credentials are taken before anything under root is opened; if any of the three
        // calls fails, nothing is removed.
        result.problems = failure("cannot take the credentials of uid", std::to_string(uid));
        return result;
    }
    // Opened only after the credentials changed, so every later call is checked against the
    // extension user's permissions.
    const UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        result.problems = failure("cannot open", root.string());
        return result;
    }
    std::size_t budget = kMostEntries;
    for (const std::string &name : namesIn(directory.get(), budget)) {
        if (!isExtensionTemporaryName(name)) {
            continue;
        }
        const UniqueFd found(::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st { };
        // The checks use fstat on the descriptor just opened, so they describe exactly the
        // directory that will be emptied, not whatever the name points to later.
        if (!found.valid() || ::fstat(found.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
            continue; // a link, or another's
        }
        removeContents(found.get(), 1, budget, result.problems);
        // removed counts only directories that are gone entirely; a partly emptied one shows up
        // only in problems.
        if (::unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR) == 0) {
            ++result.removed;
        } else {
            result.problems += failure("cannot remove", (root / name).string());
        }
    }
    return result;
}

} // namespace

bool isExtensionTemporaryName(std::string_view name)
{
    // The name must be exactly the prefix plus six characters: the prefix followed by "a1B2c3"
    // passes, while the prefix followed by "a1B2c" (five) or "a1B2c3d" (seven) fails on length
    // alone.
    if (name.size() != extensionTemporaryPrefix.size() + 6 || !name.starts_with(extensionTemporaryPrefix)) {
        return false;
    }
    for (const char c : name.substr(extensionTemporaryPrefix.size())) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) {
            return false;
        }
    }
    return true;
}

TemporaryCleanup removeExtensionTemporaryDirectories(const std::filesystem::path &root, uid_t uid, gid_t gid)
{
    TemporaryCleanup result;
    // Refused before any thread starts, so cleanAs never runs with root's permissions.
    if (uid == 0) {
        result.problems = "the extension's user must not be root\n";
        return result;
    }
    // Capturing by reference is fine because join returns before result leaves scope, and the
    // credential change ends with the worker thread.
    std::thread worker([&] { result = cleanAs(root, uid, gid); });
    worker.join();
    return result;
}

} // namespace kelvra::netext
