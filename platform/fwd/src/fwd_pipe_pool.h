#pragma once

#include "kelvra/system/unique_fd.h"

#include <cstddef>
#include <vector>

namespace kelvra::fwd {

// A kernel pipe used to splice one direction of a TCP session.
struct RelayPipe {
    UniqueFd read;
    UniqueFd write;
    bool grown = false;
    bool valid() const { return read.valid(); }
};

// The pipes of one relay thread. A session holds a pipe only while bytes sit in it (the
// receiving side could not take them yet) and gives it back once it is empty, so the pipes in
// use follow the flows that are moving data rather than every open session: pipe sizes count
// against the user's pipe allowance (fs.pipe-user-pages-soft), past which new pipes are cut to
// two pages and can no longer grow. A few empty pipes are kept for reuse; not thread-safe.
class PipePool {
public:
    static constexpr std::size_t kMaxIdle = 8;

    explicit PipePool(int initialSize);

    // A pipe (non-blocking, close-on-exec) holding nothing; invalid with errno set on failure.
    RelayPipe acquire();
    // Takes back an empty pipe (closes it when enough are idle); `pipe` is left invalid. A pipe
    // that may still hold bytes is simply dropped (reset) instead.
    void release(RelayPipe &pipe);
    std::size_t idle() const { return idle_.size(); }

private:
    int initialSize_;
    std::vector<RelayPipe> idle_;
};

} // namespace kelvra::fwd
