#pragma once

#include <unistd.h>

namespace kelvra::fwd {

// Closes a descriptor once and marks it closed; safe to call again.
inline void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace kelvra::fwd
