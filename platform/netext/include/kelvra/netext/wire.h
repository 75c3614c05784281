#pragma once

// The framing both channels of the tunnel service speak: a four-byte big-endian length, then one
// JSON text. A frame may carry descriptors (SCM_RIGHTS, at most maxFrameDescriptors); such a frame
// says so with "fd": true, and with "fds": <count> when it carries more than one.

#include "kelvra/system/unique_fd.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::netext {

using kelvra::UniqueFd;

struct Frame {
    nlohmann::json json;
    UniqueFd fd; // the (first) descriptor the frame carried, if any
    std::vector<UniqueFd> moreFds; // the further ones, in the order they were sent
    std::size_t size = 0; // bytes of the JSON text
};

inline constexpr std::size_t maxFrameSize = 8 * 1024 * 1024;
// Frames nested deeper than this are malformed.
inline constexpr std::size_t maxFrameDepth = 32;
// Descriptors one frame may carry.
inline constexpr std::size_t maxFrameDescriptors = 8;

// The bytes of one frame (length prefix and JSON text), or nothing when it exceeds maxFrameSize.
std::optional<std::string> encodeFrame(const nlohmann::json &frame);

// True when the JSON text nests objects and arrays no deeper than maxDepth.
bool withinJsonDepth(std::string_view text, std::size_t maxDepth);

class FrameChannel {
public:
    enum class ReadResult { ok, closed, malformed };

    // Takes the descriptor of a connected stream socket; it is made non-blocking.
    explicit FrameChannel(UniqueFd socket);

    int fd() const { return socket_.get(); }

    // What this end accepts: frames up to maxFrame bytes and at most maxDescriptors received
    // descriptors waiting for their frames (0: a frame carrying a descriptor is malformed).
    void setReceiveLimits(std::size_t maxFrame, std::size_t maxDescriptors);

    // Sends one frame, waiting at most sendTimeoutMs for room in the socket. Safe from any thread.
    [[nodiscard]] bool send(const nlohmann::json &frame, int passFd = -1, int sendTimeoutMs = 5000);
    // The same with several descriptors (at most maxFrameDescriptors), the first becoming the
    // receiver's Frame::fd.
    [[nodiscard]] bool send(const nlohmann::json &frame, const std::vector<int> &passFds, int sendTimeoutMs = 5000);

    // Reads what the socket holds and appends every complete frame to out. ok means the
    // channel is still usable; closed and malformed end it.
    ReadResult receive(std::vector<Frame> &out);
    // The same, appending at most maxFrames frames: the rest stays in the socket or in this
    // channel, and closed comes only once no complete frame is left.
    ReadResult receive(std::vector<Frame> &out, std::size_t maxFrames);
    // Whether a complete frame already read from the socket waits for the next receive.
    bool holdsFrame() const;

    // Waits until the socket is readable or the timeout passes (-1: no limit).
    bool waitReadable(int timeoutMs) const;

    void shutdown();

private:
    enum class ReadChunk { data, drained, ended, malformed };
    ReadChunk readChunk();
    // Moves complete frames from input_ to out until out has gained maxFrames (counted in taken).
    bool takeFrames(std::vector<Frame> &out, std::size_t maxFrames, std::size_t &taken);
    // Checks a parsed frame and gives it the descriptors it says it carries.
    bool attachDescriptors(Frame &frame);

    UniqueFd socket_;
    std::mutex sendMutex_;
    std::string input_;
    bool ended_ = false; // the peer hung up (what it sent before may still be in input_)
    std::deque<UniqueFd> receivedFds_;
    std::size_t maxFrame_ = maxFrameSize;
    std::size_t maxDescriptors_ = 16;
};

} // namespace kelvra::netext
