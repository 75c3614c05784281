#pragma once

#include <cstddef>
#include <vector>

namespace kelvra::fwd {

// A kernel pipe used to splice one direction of a TCP session.
struct RelayPipe {
    int read = -1;
    int write = -1;
    bool grown = false;
    bool valid() const { return read >= 0; }
};

// The pipes of one relay thread. A session holds a pipe only while bytes sit in it (the
// receiving side could not take them yet) and gives it back once it is empty, so the pipes in
// use follow the flows that are moving data rather than every open session: pipe sizes count
// against the user's pipe allowance (fs.pipe-user-pages-soft), past which new pipes are cut to
// one page and can no longer grow. A few empty pipes are kept for reuse; not thread-safe.
class PipePool {
public:
    static constexpr std::size_t kMaxIdle = 8;

    explicit PipePool(int initialSize);
    ~PipePool();
    PipePool(const PipePool &) = delete;
    PipePool &operator=(const PipePool &) = delete;

    // A pipe (non-blocking, close-on-exec) holding nothing; invalid with errno set on failure.
    RelayPipe acquire();
    // Takes back an empty pipe (closes it when enough are idle); the caller's copy is reset.
    void release(RelayPipe &pipe);
    // Closes a pipe that may still hold bytes (its session ended); the caller's copy is reset.
    void discard(RelayPipe &pipe);
    // Pipes open now: idle ones plus those handed out.
    std::size_t open() const { return open_; }
    std::size_t idle() const { return idle_.size(); }

private:
    int initialSize_;
    std::vector<RelayPipe> idle_;
    std::size_t open_ = 0;
};

} // namespace kelvra::fwd
