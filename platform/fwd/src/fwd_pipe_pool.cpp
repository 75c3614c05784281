/*
 * Hands out non-blocking pipes for one thread, reusing idle ones before creating new ones, and
 * keeps a bounded list of returned pipes.
 */
#include "fwd_pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace kelvra::fwd {

PipePool::PipePool(int initialSize)
    : initialSize_(initialSize)
{
}

RelayPipe PipePool::acquire()
{
    // Idle pipes are reused last-in first-out.
    if (!idle_.empty()) {
        RelayPipe pipe = std::move(idle_.back());
        idle_.pop_back();
        return pipe;
    }
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return {};
    }
    RelayPipe pipe;
    pipe.read.reset(ends[0]);
    pipe.write.reset(ends[1]);
    // Only new pipes get the configured capacity; a reused pipe keeps whatever size it had.
    if (initialSize_ > 0) {
        ::fcntl(ends[1], F_SETPIPE_SZ, initialSize_);
    }
    return pipe;
}

void PipePool::release(RelayPipe &pipe)
{
    // Invalid pipes, and any returned beyond kMaxIdle, are not kept; the caller's pipe is left
    // default-constructed either way.
    if (pipe.valid() && idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(pipe));
    }
    pipe = {};
}

} // namespace kelvra::fwd
