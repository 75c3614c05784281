#include "exec_only_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace kelvra::xraycore {
namespace {

// `cause` is the errno value of the call that failed, taken right after it.
UniqueFd failed(std::string *error, const std::string &why, int cause)
{
    if (error) {
        *error = why + ": " + std::strerror(cause);
    }
    return UniqueFd();
}

} // namespace

bool processIsNotDumpable()
{
    return ::prctl(PR_GET_DUMPABLE) == 0;
}

UniqueFd makeExecOnlyImage(const std::string &executable, std::string *error)
{
    UniqueFd source(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        return failed(error, "cannot read the engine executable", errno);
    }
    struct stat status { };
    if (::fstat(source.get(), &status) != 0) {
        return failed(error, "cannot read the engine executable", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return failed(error, "the engine executable is not a regular file", EINVAL);
    }
    // Kernels that know executable memory files want it said; older ones refuse the flag.
    int memory = ::memfd_create("engine", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (memory < 0 && errno == EINVAL) {
        memory = ::memfd_create("engine", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    if (memory < 0) {
        return failed(error, "cannot make the engine's in-memory image", errno);
    }
    // Above the standard descriptors, which the child replaces before it runs the image.
    UniqueFd image(::fcntl(memory, F_DUPFD_CLOEXEC, 3));
    const int duplicateError = errno;
    ::close(memory);
    if (!image.valid()) {
        return failed(error, "cannot make the engine's in-memory image", duplicateError);
    }
    off_t offset = 0;
    while (offset < status.st_size) {
        const ssize_t sent
            = ::sendfile(image.get(), source.get(), &offset, static_cast<std::size_t>(status.st_size - offset));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0) {
            return failed(error, "cannot copy the engine executable", errno);
        }
        if (sent == 0) {
            // The file ended before the size it had when opened: it is being replaced.
            return failed(error, "the engine executable changed while it was copied", EIO);
        }
    }
    if (::fchmod(image.get(), 0111) != 0
        || ::fcntl(image.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        return failed(error, "cannot seal the engine's in-memory image", errno);
    }
    return image;
}

} // namespace kelvra::xraycore
