#pragma once

#include "fwd_engine.h"
#include "fwd_pipe_pool.h"
#include "kelvra/fwd/fwd_socks5.h"

#include <optional>

namespace kelvra::fwd {

// One TCP flow: a SOCKS5 CONNECT to its original destination, made while the application's
// SYN is held; once the proxy has answered, the SYN goes on (TcpSessionHost::proxyReady), and the
// connection the listener accepts for it is relayed both ways through kernel pipes (splice),
// reading from a side only while the pipe toward the other has room, so a slow reader slows the
// writer down instead of filling memory.
class TcpSession final : public EventHandler {
public:
    TcpSession(TcpSessionHost &host, std::uint16_t natPort, Endpoint target);
    TcpSession(const TcpSession &) = delete;
    TcpSession &operator=(const TcpSession &) = delete;

    // Opens the connection to the proxy; false (and closed) when that fails at once.
    bool start();
    // The application's connection, accepted after its SYN went on.
    void attach(UniqueFd client);
    // Ends the session, resetting the application's connection; true when there was one.
    bool abort();
    // No connection has been accepted for it yet (its SYN is held, or has only just gone on).
    bool awaitingClient() const { return !client_.valid(); }
    // Its SYN is still held: the proxy has not answered yet.
    bool synHeld() const { return state_ == State::connecting || state_ == State::handshaking; }
    void onEvent(int fd, std::uint32_t events) override;
    // Applies the connect and idle time-outs.
    void checkTimers(TcpSessionHost::Time now);

    std::uint16_t natPort() const { return natPort_; }
    bool closed() const { return closed_; }

private:
    struct Direction {
        int from = -1;
        int to = -1;
        // Held only while bytes sit in it (see PipePool).
        RelayPipe pipe;
        std::size_t inPipe = 0;
        bool eof = false;
        bool shutDown = false;
    };

    void onUpstreamConnected();
    void handshake();
    bool beginRelay();
    // Moves what waits in the given directions.
    void relay(bool up = true, bool down = true);
    // Moves what it can; false on a fatal error.
    bool pump(Direction &direction, bool &moved);
    void close(bool abort, const char *reason);
    // Gives empty pipes back to the pool and drops any that still hold bytes.
    void dropPipes();

    TcpSessionHost &host_;
    UniqueFd client_;
    UniqueFd upstream_;
    Watch clientWatch_;
    Watch upstreamWatch_;
    std::uint16_t natPort_;
    Endpoint target_;
    enum class State { connecting, handshaking, awaitingClient, relaying } state_ = State::connecting;
    std::optional<Socks5Handshake> handshake_;
    Direction up_;
    Direction down_;
    TcpSessionHost::Time deadline_;
    TcpSessionHost::Time lastActivity_;
    bool closed_ = false;
};

} // namespace kelvra::fwd
