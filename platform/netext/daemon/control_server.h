#pragma once

// The service's public socket: accepts hosts and administrators within per-user connection
// limits, reads their frames, and writes replies and events through a bounded queue per
// connection, so the one event loop never waits for a client that does not read.

#include "event_loop.h"
#include "kelvra/netext/protocol.h"
#include "kelvra/netext/wire.h"
#include "kelvra/system/log.h"
#include "limit_shares.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvra::netext {

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;
};

// Reads SO_PEERCRED and SO_PEERGROUPS of a connected socket.
std::optional<PeerCredentials> peerCredentials(int socket);

struct ConnectionLimits {
    std::size_t total = 256;
    // No user but root may hold more than this many connections at once...
    std::size_t perUser = 16;
    // ...and these are only ever taken by root, so an administrator can always get in.
    std::size_t keptForRoot = 16;
    // Uids without an account share one user's allowance (limit_shares.h).
    AccountCheck hasAccount = hasSystemAccount;
    // Bytes a connection may have waiting beyond the frame being written; more drops the client.
    std::size_t outputQueue = 1024 * 1024;
    // The largest frame a client may send.
    std::size_t maxFrame = limits::hostFrame;
    // Requests served from one connection before the others have their turn.
    std::size_t framesPerTurn = 4;
};

class ControlServer {
public:
    using RequestHandler = std::function<void(std::uint64_t connection, const PeerCredentials &peer, Frame &frame)>;

    // refusedUid (unless 0) is turned away at connect time: the extension's user.
    ControlServer(EventLoop &loop, ConnectionLimits limits, uid_t refusedUid, RequestHandler handler);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Creates the socket with owner root, group group and mode 0660 from the start. The parent
    // directory is created (0755) when missing and otherwise left as it is.
    bool listen(const std::filesystem::path &path, gid_t group, std::string &error);

    // Queues one frame for a connection and writes what the socket takes now. False when the
    // connection is gone, or is dropped now because its queue overflowed.
    bool send(std::uint64_t connection, const nlohmann::json &frame);
    // Queues frame for every connection, or for those whose peer passes to.
    void broadcast(const nlohmann::json &frame, const std::function<bool(const PeerCredentials &)> &to = {});
    // Queues, for every connection, a frame that tells only that something of this kind changed:
    // a connection that still has such a frame waiting in its queue gets no second one, since it
    // reads of the change after the first anyway. However often things change, a client that
    // reads slowly holds one of them.
    void broadcastChange(const nlohmann::json &frame, const std::string &kind);

    std::size_t connectionCount() const { return connections_.size(); }

private:
    struct Connection;

    void accept();
    bool admit(const PeerCredentials &peer) const;
    void read(std::uint64_t id);
    // Serves the connection's next requests on the next turn of the loop.
    void readOnNextTurn(Connection &connection);
    bool send(std::uint64_t id, const nlohmann::json &frame, const std::string &changeKind);
    void sendToEach(const nlohmann::json &frame, const std::function<bool(const PeerCredentials &)> &to,
        const std::string &changeKind);
    void flush(Connection &connection);
    void drop(std::uint64_t id);

    EventLoop &loop_;
    ConnectionLimits limits_;
    uid_t refusedUid_;
    RequestHandler handler_;
    log::Logger logger_;
    std::filesystem::path path_;
    UniqueFd listener_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<uid_t, std::size_t> perUser_; // by limit share
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0); // tasks posted to the loop check it
};

} // namespace kelvra::netext
