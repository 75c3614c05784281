/*
 * Opens a path without following a final link, without blocking, and without leaking the
 * descriptor into exec'd children. The descriptor is kept only when fstat shows a regular file of
 * the given owner.
 */
#include "kelvra/system/owned_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {

int openOwnedRegularFile(const char *path, int flags, uid_t owner, mode_t mode)
{
    int fd = -1;
    do {
        fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fd;
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

} // namespace kelvra
