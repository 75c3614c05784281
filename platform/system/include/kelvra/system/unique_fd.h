#pragma once

#include <unistd.h>

namespace kelvra {

// Owns one file descriptor and closes it once: when destroyed, reset or assigned over. Moving
// hands the descriptor on; release() gives it up without closing it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept
        : fd_(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives the descriptor to the caller, who closes it; this object is left empty.
    [[nodiscard]] int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (if any) and takes `fd` instead. A close that fails is not
    // retried: on Linux the descriptor is gone either way.
    void reset(int fd = -1)
    {
        if (fd_ >= 0 && fd_ != fd) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace kelvra
