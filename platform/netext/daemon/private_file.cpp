/*
 * Creates the service's directories and reads and writes its root-only files. Writes go to a
 * sibling ".tmp" file created exclusively with mode 0600, which is fsynced and then renamed over
 * the target. Reads refuse links, files that are not regular and files larger than 64 MiB.
 */
#include "private_file.h"

#include "kelvra/netext/wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

bool ensureDirectory(const std::filesystem::path &dir, unsigned mode, std::string &error)
{
    struct stat st { };
    // lstat does not follow a link, so a symbolic link at dir fails the directory check below
    // instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) {
        // Only a missing path leads to mkdir; any other lstat error, or a failed mkdir, is
        // reported with its errno.
        if (errno != ENOENT || ::mkdir(dir.c_str(), mode) != 0) {
            error = "cannot create directory " + dir.string() + ": " + std::strerror(errno);
            return false;
        }
        // Ours: the mode is exactly what was asked, whatever the umask took away.
        if (::chmod(dir.c_str(), mode) != 0) {
            error = "cannot set the mode of " + dir.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir.string() + " is not a directory";
        return false;
    }
    return true;
}

bool writePrivateFile(const std::filesystem::path &path, const std::string &text, std::string &error)
{
    const std::filesystem::path temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 counts as a failure, so the loop cannot spin forever; the partial
        // temporary file is removed.
        if (n <= 0) {
            error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // rename replaces the target in one step, so a reader sees either the old content or the new,
    // fsynced content, never a partial file.
    if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot store " + path.string() + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> readPrivateFile(const std::filesystem::path &path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st { };
    // The checks are made on the opened descriptor; anything over 64 * 1024 * 1024 = 67108864
    // bytes is refused before reading.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024 * 1024) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        // A read interrupted by a signal is retried; any other error drops the whole text rather
        // than returning a partial one.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace kelvra::netext
