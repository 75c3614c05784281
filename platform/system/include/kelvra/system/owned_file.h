#pragma once

#include <sys/types.h>

namespace kelvra {

// Opens `path` only when it is a regular file of `owner`, for directories other users may write
// to: a link planted there is never followed, the open never waits on a FIFO or a device put in a
// file's place (O_NONBLOCK), and the descriptor is close-on-exec. Returns the descriptor, or -1
// with errno set (EINVAL when the file is there but not a regular file of `owner`). `mode` is used
// when `flags` has O_CREAT.
int openOwnedRegularFile(const char *path, int flags, uid_t owner, mode_t mode = 0);

} // namespace kelvra
