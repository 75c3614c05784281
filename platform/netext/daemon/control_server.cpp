/*
 * Accepts local stream connections on a Unix socket and identifies each peer by its kernel
 * credentials. Each peer is admitted against per-share and total limits; its frames are then read
 * through a FrameChannel and passed one by one to the handler. Replies and broadcasts go into a
 * per-connection output buffer that flush writes without blocking, falling back to a writability
 * watch. A client whose backlog grows past the limit is dropped. Connections are keyed by an
 * increasing id, and every callback looks the id up again, because a handler or a send may already
 * have dropped that connection.
 */
#include "control_server.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvra::netext {

// One accepted client: its credentials, its framing channel, its unsent output and the byte
// counters that decide whether a change frame may be skipped.
struct ControlServer::Connection {
    std::uint64_t id = 0;
    PeerCredentials peer;
    uid_t share = 0; // whose allowance the connection counts against
    std::unique_ptr<FrameChannel> channel;
    std::string output; // frames not yet written, from outputOffset on
    std::size_t outputOffset = 0;
    bool watchingWritable = false;
    bool readPosted = false; // requests already read wait for the next turn
    std::uint64_t bytesQueued = 0; // in all
    std::uint64_t bytesWritten = 0; // in all
    // For each kind of change frame, where (in bytesQueued) the last one queued ends.
    std::map<std::string, std::uint64_t, std::less<>> changeQueuedUntil;

    // Bytes still waiting; output before outputOffset has already been sent.
    std::size_t queued() const { return output.size() - outputOffset; }
};

// Reads the peer's pid, uid and gid with SO_PEERCRED, then its supplementary groups with
// SO_PEERGROUPS. Any failure returns nothing, and accept never admits such a peer.
std::optional<PeerCredentials> peerCredentials(int socket)
{
    ucred cred {};
    socklen_t length = sizeof(cred);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return std::nullopt;
    }
    PeerCredentials peer {cred.pid, cred.uid, cred.gid, {}};
    // Room for 64 groups first. On ERANGE the kernel reports the size it needs in size; the buffer
    // is grown to that and the kernel is asked once more.
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
        if (errno != ERANGE) {
            return std::nullopt;
        }
        groups.resize(size / sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
            return std::nullopt;
        }
    }
    // Shrinks the vector to the number of groups actually returned.
    groups.resize(size / sizeof(gid_t));
    peer.groups = std::move(groups);
    return peer;
}

ControlServer::ControlServer(EventLoop &loop, ConnectionLimits limits, uid_t refusedUid, RequestHandler handler)
    : loop_(loop)
    , limits_(limits)
    , refusedUid_(refusedUid)
    , handler_(std::move(handler))
    , logger_("netextd", "control")
{
}

ControlServer::~ControlServer()
{
    // Stops every watch on the loop so no callback reaches this server after it is gone. The
    // socket path is unlinked only when listen got as far as watching the listener.
    for (auto &[id, connection] : connections_) {
        loop_.unwatch(connection->channel->fd());
    }
    if (listener_.valid()) {
        loop_.unwatch(listener_.get());
        ::unlink(path_.c_str());
    }
}

bool ControlServer::listen(const std::filesystem::path &path, gid_t group, std::string &error)
{
    // Bound and listening under a temporary name first, then renamed into place: a client never
    // finds a socket at the path that does not accept yet.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    const std::string temporary = text + ".new";
    // sun_path must hold the temporary name and its terminating zero, hence the >= test.
    if (temporary.size() >= sizeof(address.sun_path)) {
        error = "socket path too long: " + text;
        return false;
    }
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
    const std::filesystem::path parent = path.parent_path();
    struct stat st { };
    // lstat is used, so a symlink in place of the socket directory is reported as not a directory
    // rather than followed.
    if (::lstat(parent.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(parent.c_str(), 0755) != 0) {
            error = "cannot create the socket directory " + parent.string() + ": " + std::strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = "the socket directory " + parent.string() + " is not a directory";
        return false;
    }
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_.valid()) {
        error = std::string("cannot make the control socket: ") + std::strerror(errno);
        return false;
    }
    // A socket left under the temporary name would make bind fail. Anything other than a socket is
    // left in place, and bind fails on it.
    if (::lstat(temporary.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(temporary.c_str());
    }
    // The socket is born with its final owner, group and mode: the umask gives 0660 and the
    // effective group at bind time is the socket's group. Nothing is changed by path afterwards.
    const gid_t previousGroup = ::getegid();
    if (group != previousGroup && ::setegid(group) != 0) {
        error = std::string("cannot take the authorised group for the socket: ") + std::strerror(errno);
        return false;
    }
    // 0117 masks group execute and every bit for others, so the socket node comes out 0660.
    const mode_t previousMask = ::umask(0117);
    const int bound = ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // Saved at once, because the umask and setegid calls below may overwrite errno before it is
    // reported.
    const int bindError = errno;
    ::umask(previousMask);
    if (group != previousGroup && ::setegid(previousGroup) != 0) {
        error = std::string("cannot give back the authorised group: ") + std::strerror(errno);
        return false;
    }
    // Allows a backlog of 64 pending connections; accept drains all of them on each wake-up.
    if (bound != 0 || ::listen(listener_.get(), 64) != 0) {
        error = "cannot listen on " + text + ": " + std::strerror(bound != 0 ? bindError : errno);
        return false;
    }
    // Replaces a socket a dead run left behind; anything else at the path is not ours to replace.
    if (::lstat(text.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        ::unlink(temporary.c_str());
        error = text + " exists and is not a socket";
        return false;
    }
    // rename replaces an old socket at the path in one step, so the path never goes without a
    // listening socket during the switch.
    if (::rename(temporary.c_str(), text.c_str()) != 0) {
        error = "cannot put the socket at " + text + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    path_ = path;
    loop_.watch(listener_.get(), [this] { accept(); });
    return true;
}

// Root is held only to the total. Everyone else shares what remains after keptForRoot and is also
// held to perUser per share. For example, with total 32 and keptForRoot 4, other users get 28
// between them even when root has none open.
bool ControlServer::admit(const PeerCredentials &peer) const
{
    if (peer.uid == 0) {
        return connections_.size() < limits_.total;
    }
    // A refusedUid_ of 0 refuses nobody, since root has already returned above.
    if (refusedUid_ != 0 && peer.uid == refusedUid_) {
        return false;
    }
    std::size_t others = 0;
    for (const auto &[uid, count] : perUser_) {
        if (uid != 0) {
            others += count;
        }
    }
    // Clamped to 0, so a keptForRoot at or above total shuts out every non-root peer instead of
    // wrapping around.
    const std::size_t forOthers = limits_.total > limits_.keptForRoot ? limits_.total - limits_.keptForRoot : 0;
    auto mine = perUser_.find(limitShareOf(peer.uid, limits_.hasAccount));
    return others < forOthers && (mine == perUser_.end() || mine->second < limits_.perUser);
}

void ControlServer::accept()
{
    for (;;) {
        // Drains the backlog until accept4 fails, normally with EAGAIN on the non-blocking
        // listener.
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            return;
        }
        auto peer = peerCredentials(fd.get());
        // A peer that cannot be identified or is refused is closed when fd goes out of scope.
        if (!peer) {
            continue;
        }
        if (!admit(*peer)) {
            logger_.notice("refused a connection from uid " + std::to_string(peer->uid)
                + (peer->uid == refusedUid_ ? " (the extension's user)" : " (connection limit)"));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = nextId_++;
        connection->share = limitShareOf(peer->uid, limits_.hasAccount);
        connection->peer = std::move(*peer);
        connection->channel = std::make_unique<FrameChannel>(std::move(fd));
        connection->channel->setReceiveLimits(limits_.maxFrame, 0);
        const std::uint64_t id = connection->id;
        // Read before the connection is moved into the map.
        const int raw = connection->channel->fd();
        // Counted under the share, which is what admit and drop look up.
        ++perUser_[connection->share];
        connections_[id] = std::move(connection);
        loop_.watch(raw, [this, id] { read(id); });
    }
}

void ControlServer::read(std::uint64_t id)
{
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    // A few requests per turn: a client that sends thousands at once does not keep the others
    // waiting until all of its own are answered.
    std::vector<Frame> frames;
    // At most framesPerTurn frames are taken; result tells the channel's state after them.
    const auto result = it->second->channel->receive(frames, limits_.framesPerTurn);
    // Copied because the handler may drop the connection, which would destroy the stored
    // credentials.
    const PeerCredentials peer = it->second->peer;
    for (Frame &frame : frames) {
        // When a handler has dropped this connection, the loop ends and the remaining frames are
        // discarded.
        if (connections_.count(id) == 0) {
            return;
        }
        handler_(id, peer, frame);
    }
    // Frames read before an error or the end of the stream are still handled before the connection
    // is dropped.
    if (result != FrameChannel::ReadResult::ok) {
        drop(id);
        return;
    }
    // Looked up again because the handler may have changed connections_.
    it = connections_.find(id);
    // Frames beyond this turn's quota are read in a task posted to the loop instead of in this
    // turn.
    if (it != connections_.end() && it->second->channel->holdsFrame()) {
        readOnNextTurn(*it->second);
    }
}

void ControlServer::readOnNextTurn(Connection &connection)
{
    // readPosted keeps at most one posted read per connection, however often this is called.
    if (connection.readPosted) {
        return;
    }
    connection.readPosted = true;
    const std::uint64_t id = connection.id;
    // The weak pointer lets the task see that lifetime_ is gone and return without touching the
    // server.
    loop_.post([this, id, alive = std::weak_ptr<int>(lifetime_)] {
        if (alive.expired()) {
            return;
        }
        auto it = connections_.find(id);
        if (it != connections_.end()) {
            // Cleared before reading so that this read can post another one.
            it->second->readPosted = false;
            read(id);
        }
    });
}

bool ControlServer::send(std::uint64_t id, const nlohmann::json &frame)
{
    return send(id, frame, std::string());
}

bool ControlServer::send(std::uint64_t id, const nlohmann::json &frame, const std::string &changeKind)
{
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return false;
    }
    Connection &connection = *it->second;
    // A change frame is skipped while the previous one of its kind is not fully written. For
    // example, if one queued ends at byte 500 and 420 bytes are written, the new frame is not
    // queued and true is returned.
    if (!changeKind.empty()) {
        auto waiting = connection.changeQueuedUntil.find(changeKind);
        if (waiting != connection.changeQueuedUntil.end() && waiting->second > connection.bytesWritten) {
            return true;
        }
    }
    auto data = encodeFrame(frame);
    if (!data) {
        logger_.error("a frame for a client exceeds the frame limit; dropping the client");
        drop(id);
        return false;
    }
    // The limit applies only on top of something already queued, so a single frame larger than
    // outputQueue still goes out on an empty queue. For example, with a 64 KiB limit, 60 KiB
    // queued and a 10 KiB frame, the client is dropped.
    if (connection.queued() > 0 && connection.queued() + data->size() > limits_.outputQueue) {
        logger_.notice(
            "a client of uid " + std::to_string(connection.peer.uid) + " does not read what it is sent; dropping it");
        drop(id);
        return false;
    }
    connection.output += *data;
    connection.bytesQueued += data->size();
    if (!changeKind.empty()) {
        // Records where this frame ends, the mark compared with bytesWritten above.
        connection.changeQueuedUntil[changeKind] = connection.bytesQueued;
    }
    flush(connection);
    // flush may have dropped the connection on a write error.
    return connections_.count(id) != 0;
}

void ControlServer::broadcast(const nlohmann::json &frame, const std::function<bool(const PeerCredentials &)> &to)
{
    sendToEach(frame, to, std::string());
}

void ControlServer::broadcastChange(const nlohmann::json &frame, const std::string &kind)
{
    sendToEach(frame, {}, kind);
}

void ControlServer::sendToEach(
    const nlohmann::json &frame, const std::function<bool(const PeerCredentials &)> &to, const std::string &changeKind)
{
    // Ids are gathered first because send can drop a connection and erase it from connections_
    // during the loop.
    std::vector<std::uint64_t> ids;
    for (const auto &[id, connection] : connections_) {
        if (to && !to(connection->peer)) {
            continue;
        }
        ids.push_back(id);
    }
    for (const std::uint64_t id : ids) {
        (void)send(id, frame, changeKind);
    }
}

void ControlServer::flush(Connection &connection)
{
    const int fd = connection.channel->fd();
    while (connection.queued() > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as an
        // error and the client is dropped.
        const ssize_t n = ::send(
            fd, connection.output.data() + connection.outputOffset, connection.queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            connection.outputOffset += static_cast<std::size_t>(n);
            connection.bytesWritten += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Sent bytes are cut from the front only once they exceed half the buffer, so each
            // partial write does not copy the whole rest.
            if (connection.outputOffset > connection.output.size() / 2) {
                connection.output.erase(0, connection.outputOffset);
                connection.outputOffset = 0;
            }
            // The writable watch is set only once and is removed when the buffer empties.
            if (!connection.watchingWritable) {
                const std::uint64_t id = connection.id;
                loop_.watchWritable(fd, [this, id] {
                    auto it = connections_.find(id);
                    if (it != connections_.end()) {
                        flush(*it->second);
                    }
                });
                connection.watchingWritable = true;
            }
            return;
        }
        // A zero-byte write or any other error drops the client.
        drop(connection.id);
        return;
    }
    // Everything is sent: the buffer is reset and the writable watch, no longer needed, is
    // removed.
    connection.output.clear();
    connection.outputOffset = 0;
    if (connection.watchingWritable) {
        loop_.unwatchWritable(fd);
        connection.watchingWritable = false;
    }
}

void ControlServer::drop(std::uint64_t id)
{
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    loop_.unwatch(it->second->channel->fd());
    auto count = perUser_.find(it->second->share);
    // An entry is erased when its count reaches zero, so perUser_ holds only shares with open
    // connections.
    if (count != perUser_.end() && --count->second == 0) {
        perUser_.erase(count);
    }
    // Done last, since the fd and the share above are read from this entry.
    connections_.erase(it);
}

} // namespace kelvra::netext
