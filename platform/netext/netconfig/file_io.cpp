#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

std::filesystem::path temporaryBeside(const std::filesystem::path &path)
{
    return path.parent_path() / ("." + path.filename().string() + ".netextd-" + std::to_string(getpid()));
}

int syncDirectoryOf(const std::filesystem::path &path)
{
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

} // namespace

int readFile(const std::filesystem::path &path, std::string &content)
{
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
int writeNewFile(const std::filesystem::path &temporary, const std::string &content, unsigned mode)
{
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::fchmod(fd, mode) != 0) {
        error = errno;
    }
    std::size_t written = 0;
    while (error == 0 && written < content.size()) {
        const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
        if (put < 0 && errno != EINTR) {
            error = errno;
        } else if (put > 0) {
            written += static_cast<std::size_t>(put);
        }
    }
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

int writeFileAtomically(const std::filesystem::path &path, const std::string &content, unsigned mode)
{
    const std::filesystem::path temporary = temporaryBeside(path);
    if (const int error = writeNewFile(temporary, content, mode)) {
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return syncDirectoryOf(path);
}

int exchangeFileAtomically(
    const std::filesystem::path &path, const std::string &content, unsigned mode, std::filesystem::path &displaced)
{
    displaced.clear();
    const std::filesystem::path temporary = temporaryBeside(path);
    if (const int error = writeNewFile(temporary, content, mode)) {
        return error;
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        displaced = temporary;
        return syncDirectoryOf(path);
    }
    if (errno != ENOENT) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    // Nothing to exchange with: the new file simply takes the path, unless something took it since.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return syncDirectoryOf(path);
}

int replaceWithSymlink(const std::filesystem::path &path, const std::string &target)
{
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
