#include "fwd_pipe_pool.h"

#include "fwd_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvra::fwd {

PipePool::PipePool(int initialSize)
    : initialSize_(initialSize)
{
}

PipePool::~PipePool()
{
    for (RelayPipe &pipe : idle_) {
        closeFd(pipe.read);
        closeFd(pipe.write);
    }
}

RelayPipe PipePool::acquire()
{
    if (!idle_.empty()) {
        RelayPipe pipe = idle_.back();
        idle_.pop_back();
        return pipe;
    }
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return {};
    }
    if (initialSize_ > 0) {
        ::fcntl(ends[1], F_SETPIPE_SZ, initialSize_);
    }
    ++open_;
    return RelayPipe {ends[0], ends[1], false};
}

void PipePool::release(RelayPipe &pipe)
{
    if (!pipe.valid()) {
        return;
    }
    if (idle_.size() < kMaxIdle) {
        idle_.push_back(pipe);
    } else {
        closeFd(pipe.read);
        closeFd(pipe.write);
        --open_;
    }
    pipe = {};
}

void PipePool::discard(RelayPipe &pipe)
{
    if (!pipe.valid()) {
        return;
    }
    closeFd(pipe.read);
    closeFd(pipe.write);
    --open_;
    pipe = {};
}

} // namespace kelvra::fwd
