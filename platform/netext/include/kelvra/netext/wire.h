#pragma once

// The framing both channels of the tunnel service speak: a four-byte big-endian length, then one
// JSON text. A frame may carry one descriptor (SCM_RIGHTS); such a frame says so with "fd": true.

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvra::netext {

// A file descriptor closed when the object goes.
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
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Frame {
    nlohmann::json json;
    UniqueFd fd; // the descriptor the frame carried, if any
};

inline constexpr std::size_t maxFrameSize = 8 * 1024 * 1024;

class FrameChannel {
public:
    enum class ReadResult { ok, closed, malformed };

    // Takes the descriptor of a connected stream socket; it is made non-blocking.
    explicit FrameChannel(UniqueFd socket);

    int fd() const { return socket_.get(); }

    // Sends one frame, waiting at most sendTimeoutMs for room in the socket. Safe from any thread.
    [[nodiscard]] bool send(const nlohmann::json &frame, int passFd = -1, int sendTimeoutMs = 5000);

    // Reads what the socket holds and appends every complete frame to out. ok means the
    // channel is still usable; closed and malformed end it.
    ReadResult receive(std::vector<Frame> &out);

    // Waits until the socket is readable or the timeout passes (-1: no limit).
    bool waitReadable(int timeoutMs) const;

    void shutdown();

private:
    UniqueFd socket_;
    std::mutex sendMutex_;
    std::string input_;
    std::deque<UniqueFd> receivedFds_;
};

} // namespace kelvra::netext
