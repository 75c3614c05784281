/*
 * Reads whole files and replaces paths atomically. Each write builds a synced file beside the
 * target, renames it into place, then syncs the directory so the rename survives a crash.
 * exchangeFileAtomically instead builds the new file at a caller-given name and swaps it with the
 * path using renameat2. It falls back to a no-replace rename when nothing stands at path, and to
 * plain link and rename steps when the filesystem refuses the flags. The flagged renames go
 * through a function pointer that setRenameForTesting swaps.
 */
#include "file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

// Atomic so setRenameForTesting can swap the function while another thread renames.
std::atomic<RenameAt2> renameAt2 {&::renameat2};

int renameWith(const std::filesystem::path &from, const std::filesystem::path &to, unsigned flags)
{
    return renameAt2.load()(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

// The filesystem (or the kernel) cannot rename with these flags.
bool unsupported(int error)
{
    // Callers fall back to exchangeByRenames on these three codes.
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

std::filesystem::path temporaryBeside(const std::filesystem::path &path)
{
    // For /etc/resolv.conf in process 412 this gives /etc/.resolv.conf.netextd-412, in the same
    // directory so the later rename stays on one filesystem.
    return path.parent_path() / ("." + path.filename().string() + ".netextd-" + std::to_string(getpid()));
}

} // namespace

int syncDirectoryOf(const std::filesystem::path &path)
{
    // A bare name such as "state.json" has an empty parent, so the working directory is synced.
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

int readFile(const std::filesystem::path &path, std::string &content)
{
    // O_NOFOLLOW makes a final symbolic link fail to open instead of reading its target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = readOpenFile(fd, content);
    ::close(fd);
    return error;
}

int readOpenFile(int fd, std::string &content)
{
    content.clear();
    char buffer[4096];
    for (;;) {
        // Reading at offset content.size() starts at byte 0 whatever the descriptor's offset and
        // leaves that offset untouched; after 4096 bytes the next read starts at 4096.
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(content.size()));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

// Writes content to a new file at temporary, synced; 0 or an errno value (nothing left behind).
int writeNewFile(
    const std::filesystem::path &temporary, const std::string &content, unsigned mode, const FileOwner *owner)
{
    ::unlink(temporary.c_str());
    // O_EXCL after the unlink means a name recreated meanwhile fails the open instead of being
    // written into.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (owner != nullptr && ::fchown(fd, owner->uid, owner->gid) != 0) {
        error = errno;
    }
    // After the owner: a change of owner drops the set-id bits.
    if (error == 0 && ::fchmod(fd, mode) != 0) {
        error = errno;
    }
    std::size_t written = 0;
    // EINTR and zero-byte writes just loop again; only another error stops the loop.
    while (error == 0 && written < content.size()) {
        const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
        if (put < 0 && errno != EINTR) {
            error = errno;
        } else if (put > 0) {
            written += static_cast<std::size_t>(put);
        }
    }
    // Synced before any rename, so the new name never points at data still unwritten after a
    // crash.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) {
        ::unlink(temporary.c_str());
    }
    return error;
}

} // namespace

int writeFileAtomically(
    const std::filesystem::path &path, const std::string &content, unsigned mode, const FileOwner *owner)
{
    const std::filesystem::path temporary = temporaryBeside(path);
    if (const int error = writeNewFile(temporary, content, mode, owner)) {
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    // The file is already in place here; a failed directory sync still returns its errno.
    return syncDirectoryOf(path);
}

namespace {

// Where the two names cannot trade places: what stands at path gets the name displaced as well
// (a second link to it, or, where the filesystem has no links, its name moved), then the new
// file takes path. A replacement that lands in between is lost; the rest is as with the exchange.
int exchangeByRenames(const std::filesystem::path &path, const std::filesystem::path &staged, bool &exchanged)
{
    const std::filesystem::path temporary = temporaryBeside(path);
    // Moving the staged file off its name frees that name to receive what stands at path.
    if (::rename(staged.c_str(), temporary.c_str()) != 0) {
        const int error = errno;
        ::unlink(staged.c_str());
        return error;
    }
    // A link leaves path untouched while staged gains a second name to the old file; ENOENT means
    // nothing stood at path, so exchanged stays false and the code falls through.
    if (::link(path.c_str(), staged.c_str()) == 0) {
        exchanged = true;
    } else if (errno != ENOENT && ::rename(path.c_str(), staged.c_str()) == 0) {
        exchanged = true;
    } else if (errno != ENOENT) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return syncDirectoryOf(path);
}

} // namespace

int exchangeFileAtomically(const std::filesystem::path &path, const std::string &content, unsigned mode,
    const std::filesystem::path &displaced, bool &exchanged)
{
    exchanged = false;
    // No owner is passed, so the new file keeps the creating process's uid and gid.
    if (const int error = writeNewFile(displaced, content, mode, nullptr)) {
        return error;
    }
    // The exchange needs both names to exist; a missing path gives ENOENT.
    if (renameWith(displaced, path, RENAME_EXCHANGE) == 0) {
        exchanged = true;
        return syncDirectoryOf(path);
    }
    const int exchangeError = errno;
    if (unsupported(exchangeError)) {
        return exchangeByRenames(path, displaced, exchanged);
    }
    if (exchangeError != ENOENT) {
        ::unlink(displaced.c_str());
        return exchangeError;
    }
    // Nothing to exchange with: the new file simply takes the path, unless something took it since.
    if (renameWith(displaced, path, RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (unsupported(error)) {
            return exchangeByRenames(path, displaced, exchanged);
        }
        ::unlink(displaced.c_str());
        return error;
    }
    return syncDirectoryOf(path);
}

void setRenameForTesting(RenameAt2 rename)
{
    renameAt2.store(rename != nullptr ? rename : &::renameat2);
}

int replaceWithSymlink(const std::filesystem::path &path, const std::string &target)
{
    // symlink refuses an existing name, so a leftover temporary from an earlier failure is removed
    // first.
    const std::filesystem::path temporary = temporaryBeside(path);
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        return errno;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return syncDirectoryOf(path);
}

} // namespace kelvra::netext
