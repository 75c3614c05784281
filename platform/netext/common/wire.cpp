/*
 * Carries JSON frames, optionally with passed file descriptors, over a non-blocking local socket.
 * Each frame is a 4-byte big-endian length followed by compact JSON text; frames that carry
 * descriptors get an "fd" marker, plus an "fds" count when there is more than one, so the receiver
 * can match them to descriptors queued from SCM_RIGHTS control messages. On the receive side
 * readChunk appends raw bytes and descriptors to input_ and receivedFds_, takeFrames cuts complete
 * frames out of input_, and attachDescriptors hands queued descriptors to each marked frame in
 * arrival order. Sends are serialized by sendMutex_, which shutdown also takes.
 */
#include "kelvra/netext/wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::netext {

FrameChannel::FrameChannel(UniqueFd socket)
    : socket_(std::move(socket))
{
    // Non-blocking mode lets send wait against its own deadline and lets readChunk report drained
    // instead of blocking; if the flags can't be read, the mode is left unchanged.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

std::optional<std::string> encodeFrame(const nlohmann::json &frame)
{
    // Compact dump; invalid UTF-8 in strings is replaced instead of making dump throw.
    const std::string text = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > maxFrameSize) {
        return std::nullopt;
    }
    // The length prefix is big-endian: a 300-byte text gives the bytes 00 00 01 2C.
    std::string data(4, '\0');
    const auto size = static_cast<std::uint32_t>(text.size());
    data[0] = static_cast<char>(size >> 24);
    data[1] = static_cast<char>(size >> 16);
    data[2] = static_cast<char>(size >> 8);
    data[3] = static_cast<char>(size);
    data += text;
    return data;
}

bool withinJsonDepth(std::string_view text, std::size_t maxDepth)
{
    // Counts bracket nesting outside string literals, skipping the character after each backslash
    // so an escaped quote doesn't end a string. It only bounds depth before parsing and doesn't
    // check that the text is valid JSON; a closer at depth 0 is ignored. With maxDepth 2, "[[1]]"
    // passes and "[[[1]]]" fails at the third bracket.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

void FrameChannel::setReceiveLimits(std::size_t maxFrame, std::size_t maxDescriptors)
{
    // The frame limit can only be lowered below maxFrameSize, never raised past it.
    maxFrame_ = std::min(maxFrame, maxFrameSize);
    maxDescriptors_ = maxDescriptors;
}

bool FrameChannel::send(const nlohmann::json &frame, int passFd, int sendTimeoutMs)
{
    return send(frame, passFd >= 0 ? std::vector<int> {passFd} : std::vector<int> {}, sendTimeoutMs);
}

bool FrameChannel::send(const nlohmann::json &frame, const std::vector<int> &passFds, int sendTimeoutMs)
{
    // Negative descriptors, or more than maxFrameDescriptors, reject the frame before anything is
    // written.
    if (passFds.size() > maxFrameDescriptors
        || std::any_of(passFds.begin(), passFds.end(), [](int fd) { return fd < 0; })) {
        return false;
    }
    std::optional<std::string> encoded;
    if (!passFds.empty()) {
        nlohmann::json body = frame;
        // The markers go into a copy, leaving the caller's frame as given; attachDescriptors on
        // the receiving side checks them and then removes them.
        body["fd"] = true;
        if (passFds.size() > 1) {
            body["fds"] = passFds.size();
        }
        encoded = encodeFrame(body);
    } else {
        encoded = encodeFrame(frame);
    }
    if (!encoded) {
        return false;
    }
    std::string &data = *encoded;

    // Holding the lock across the whole loop keeps partial writes of two frames from interleaving
    // on the socket.
    std::lock_guard lock(sendMutex_);
    if (!socket_.valid()) {
        return false;
    }
    // One deadline covers the entire frame, not each write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sendTimeoutMs);
    std::size_t sent = 0;
    bool fdSent = passFds.empty();
    while (sent < data.size()) {
        iovec iov {data.data() + sent, data.size() - sent};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The control buffer is sized for the largest descriptor count, but msg_controllen below
        // covers only passFds.size() descriptors.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFrameDescriptors)];
        // Descriptors ride only on the first write that moves bytes; after a partial write, later
        // writes carry plain data.
        if (!fdSent) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * passFds.size());
            cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * passFds.size());
            std::memcpy(CMSG_DATA(cmsg), passFds.data(), sizeof(int) * passFds.size());
        }
        const ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            fdSent = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // When the socket buffer is full, waits for writability up to the time left; whatever poll
        // returns, the loop retries sendmsg, which decides.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p {socket_.get(), POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        // Any other error, or a zero-byte write, gives up on the frame, possibly after part of it
        // was sent.
        return false;
    }
    return true;
}

FrameChannel::ReadResult FrameChannel::receive(std::vector<Frame> &out)
{
    // No frame limit: reads until the socket is drained or closed.
    return receive(out, std::numeric_limits<std::size_t>::max());
}

FrameChannel::ReadResult FrameChannel::receive(std::vector<Frame> &out, std::size_t maxFrames)
{
    std::size_t taken = 0;
    // Frames already buffered from an earlier call are handed out before the socket is read again.
    if (!takeFrames(out, maxFrames, taken)) {
        return ReadResult::malformed;
    }
    while (taken < maxFrames && !ended_) {
        const ReadChunk chunk = readChunk();
        if (chunk == ReadChunk::malformed) {
            return ReadResult::malformed;
        }
        if (chunk == ReadChunk::drained) {
            break;
        }
        if (chunk == ReadChunk::ended) {
            ended_ = true;
            break;
        }
        if (!takeFrames(out, maxFrames, taken)) {
            return ReadResult::malformed;
        }
    }
    // closed is reported only once the peer has ended and no complete frame is left in input_;
    // bytes of an incomplete frame do not keep the channel open.
    return ended_ && !holdsFrame() ? ReadResult::closed : ReadResult::ok;
}

FrameChannel::ReadChunk FrameChannel::readChunk()
{
    for (;;) {
        // Each call reads at most 64 KiB.
        char buffer[65536];
        iovec iov {buffer, sizeof(buffer)};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFrameDescriptors)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // Received descriptors are close-on-exec from the start.
        const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadChunk::drained;
        }
        // Zero bytes means the peer closed; any other error is treated as end of stream too.
        if (n <= 0) {
            return ReadChunk::ended;
        }
        for (cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                    // Descriptors from every SCM_RIGHTS message are queued in arrival order;
                    // attachDescriptors takes them from the front.
                    receivedFds_.emplace_back(fd);
                }
            }
        }
        input_.append(buffer, static_cast<std::size_t>(n));
        // More pending descriptors than maxDescriptors_, or a truncated control message that lost
        // descriptors, makes the stream malformed.
        if (receivedFds_.size() > maxDescriptors_ || (msg.msg_flags & MSG_CTRUNC) != 0) {
            return ReadChunk::malformed;
        }
        return ReadChunk::data;
    }
}

bool FrameChannel::holdsFrame() const
{
    // Reads the length prefix without consuming it and tells whether the whole frame body is
    // already buffered.
    if (input_.size() < 4) {
        return false;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(input_.data());
    const std::uint32_t size
        = (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8) | p[3];
    return input_.size() - 4 >= size;
}

bool FrameChannel::takeFrames(std::vector<Frame> &out, std::size_t maxFrames, std::size_t &taken)
{
    std::size_t offset = 0;
    bool wellFormed = true;
    // Walks frames by offset and erases the consumed bytes once at the end, so input_ isn't
    // shifted after every frame.
    while (wellFormed && taken < maxFrames && input_.size() - offset >= 4) {
        const auto *p = reinterpret_cast<const unsigned char *>(input_.data() + offset);
        const std::uint32_t size
            = (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8) | p[3];
        // An oversized length is rejected as soon as its prefix arrives, without waiting for the
        // body.
        if (size > maxFrame_) {
            return false;
        }
        if (input_.size() - offset - 4 < size) {
            break;
        }
        Frame frame;
        // The depth check runs first, so deeply nested input is rejected before it is parsed.
        if (!withinJsonDepth(std::string_view(input_).substr(offset + 4, size), maxFrameDepth)) {
            return false;
        }
        // Parsing with exceptions off yields a discarded value on bad JSON, which
        // attachDescriptors rejects.
        frame.json = nlohmann::json::parse(input_.begin() + static_cast<std::ptrdiff_t>(offset + 4),
            input_.begin() + static_cast<std::ptrdiff_t>(offset + 4 + size), nullptr, false);
        frame.size = size;
        offset += 4 + size;
        // A frame whose markers don't check out is dropped and ends the loop; its bytes are still
        // erased along with the frames before it.
        wellFormed = attachDescriptors(frame);
        if (wellFormed) {
            out.push_back(std::move(frame));
            ++taken;
        }
    }
    input_.erase(0, offset);
    return wellFormed;
}

bool FrameChannel::attachDescriptors(Frame &frame)
{
    // Every frame must be a JSON object; the remaining checks concern the descriptor markers
    // written by send.
    if (frame.json.is_discarded() || !frame.json.is_object()) {
        return false;
    }
    if (frame.json.contains("fds") && !frame.json.contains("fd")) {
        return false;
    }
    if (!frame.json.contains("fd")) {
        return true;
    }
    std::size_t count = 1;
    if (frame.json.contains("fds")) {
        const auto &fds = frame.json["fds"];
        // send writes "fds" only for two or more descriptors, so 0 or 1 here, a non-integer, or a
        // count above maxFrameDescriptors is rejected.
        if (!fds.is_number_unsigned() || fds.get<std::uint64_t>() < 2
            || fds.get<std::uint64_t>() > maxFrameDescriptors) {
            return false;
        }
        count = fds.get<std::size_t>();
    }
    // Marked descriptors must already be queued; a frame whose descriptors haven't arrived is
    // malformed, not delayed.
    if (frame.json["fd"] != true || receivedFds_.size() < count) {
        return false;
    }
    // Descriptors are taken in arrival order: with "fds": 3, the first goes to frame.fd and the
    // next two to moreFds.
    frame.fd = std::move(receivedFds_.front());
    receivedFds_.pop_front();
    for (std::size_t i = 1; i < count; ++i) {
        frame.moreFds.push_back(std::move(receivedFds_.front()));
        receivedFds_.pop_front();
    }
    // Removing the markers gives the caller the frame as the sender built it.
    frame.json.erase("fd");
    frame.json.erase("fds");
    return true;
}

bool FrameChannel::waitReadable(int timeoutMs) const
{
    pollfd p {socket_.get(), POLLIN, 0};
    for (;;) {
        // A negative timeout waits without limit, as poll does; an interrupted wait restarts with
        // the full timeout. Hangup or error also count as readable, so the next receive sees them.
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

void FrameChannel::shutdown()
{
    // Taking sendMutex_ lets a send in progress finish first; SHUT_RDWR ends both directions, for
    // the peer and for later reads here.
    std::lock_guard lock(sendMutex_);
    if (socket_.valid()) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

} // namespace kelvra::netext
