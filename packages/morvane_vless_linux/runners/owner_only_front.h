#pragma once

// A front for the host's local proxies that serves only the user who started them. It listens on
// loopback (TCP) or on a unix socket, serves only connections whose socket belongs to its owner,
// and relays each one to its upstream: a unix stream socket as it is, a SOCKS5 server that asks for
// this run's user name and password (the front answers the client's greeting itself and signs in
// upstream on its behalf), or an HTTP proxy on a unix socket asked to CONNECT to one target first.
// The upstream's socket must belong to the owner too before anything reaches it. One event-loop
// thread serves every connection of a front.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace morvane_vless_linux {

struct FrontUpstream {
    enum class Kind {
        unixStream, // relay the bytes unchanged to the unix stream socket at unixPath
        socksPassword, // a SOCKS5 server on 127.0.0.1:tcpPort that asks for user/password (RFC 1929)
        unixHttpConnect, // an HTTP proxy on the unix socket at unixPath: CONNECT to connectTarget first
    };
    Kind kind = Kind::unixStream;
    std::filesystem::path unixPath;
    int tcpPort = 0;
    std::string user;
    std::string password;
    std::string connectTarget; // "host:port"
};

// (Outside the class, so that its defaults can serve as a default argument of the class's own functions.)
struct OwnerOnlyFrontLimits {
    std::chrono::milliseconds handshake {10000}; // greeting / upstream handshake must finish within
    std::size_t maxConnections = 512; // connections served at once; more are closed at accept
};

class OwnerOnlyFront {
public:
    using Limits = OwnerOnlyFrontLimits;
    // Listens on 127.0.0.1:port (TCP; 0 lets the kernel choose). Only connections whose peer socket
    // belongs to `owner` are served; others are closed at once without a byte read or written.
    // Nothing (and a clear error text in *error, e.g. "127.0.0.1:10809 is in use by another user
    // (uid 1001): ...", saying who holds it and what to do) when the port cannot be taken or the
    // upstream is not usable.
    static std::unique_ptr<OwnerOnlyFront> listenOnLoopback(
        int port, FrontUpstream upstream, uid_t owner, std::string *error, Limits limits = {});
    // Listens on a unix stream socket at `path` (made with mode 0600; an existing file there is an
    // error, never removed); serves only peers whose uid is `owner`.
    static std::unique_ptr<OwnerOnlyFront> listenOnPath(
        const std::filesystem::path &path, FrontUpstream upstream, uid_t owner, std::string *error, Limits limits = {});
    ~OwnerOnlyFront(); // stops accepting, closes every connection, joins its thread, removes its socket file
    OwnerOnlyFront(const OwnerOnlyFront &) = delete;
    OwnerOnlyFront &operator=(const OwnerOnlyFront &) = delete;

    int port() const; // the TCP port listened on (0 for a path)
    std::uint64_t refusedConnections() const; // peers turned away for their owner
    // The listening socket, owned by the front (another process may hold it too, never accepting,
    // to keep the port from other users).
    int listeningSocket() const;

private:
    class Loop;
    OwnerOnlyFront(std::unique_ptr<Loop> loop, int port, std::filesystem::path path, dev_t device, ino_t inode);

    std::unique_ptr<Loop> loop_;
    int port_ = 0;
    std::filesystem::path path_;
    dev_t pathDevice_ = 0;
    ino_t pathInode_ = 0;
    std::thread thread_;
};

} // namespace morvane_vless_linux
