#pragma once

#include "fwd_engine.h"
#include "kelvra/fwd/fwd_socks5.h"

#include <deque>
#include <optional>

namespace kelvra::fwd {

// The UDP traffic of one application socket (its source address and port): a SOCKS5 UDP
// ASSOCIATE on a control connection, then each datagram sent to the relay with its destination
// in the SOCKS5 header, and each answer written back to the application as coming from the
// sender the relay names. It ends when the control connection closes or after the idle time-out;
// a name lookup (every datagram to port 53) ends as soon as each of its queries has had an
// answer, or after a short idle time, so lookups do not hold sessions for the whole time-out.
class UdpSession final : public EventHandler {
public:
    UdpSession(Engine &engine, Endpoint application);
    UdpSession(const UdpSession &) = delete;
    UdpSession &operator=(const UdpSession &) = delete;

    bool start();
    void onEvent(int fd, std::uint32_t events) override;
    // Sends a datagram from the application (queued until the association stands).
    void send(Endpoint destination, const std::uint8_t *payload, std::size_t length);
    void checkTimers(Engine::Time now);
    // Ends the session at once (its flow has been told it is unreachable).
    void end() { close(nullptr); }

    Endpoint application() const { return application_; }
    // Where the application sent its latest datagram (nothing before the first).
    std::optional<Endpoint> lastDestination() const { return lastDestination_; }
    bool closed() const { return closed_; }

private:
    void onControlConnected();
    void handshake();
    bool openRelay(Endpoint relay);
    void sendNow(Endpoint destination, const std::uint8_t *payload, std::size_t length);
    void receive();
    void close(const char *reason);

    Engine &engine_;
    Endpoint application_;
    std::optional<Endpoint> lastDestination_;
    UniqueFd control_;
    UniqueFd relay_;
    Watch controlWatch_;
    Watch relayWatch_;
    enum class State { connecting, handshaking, ready } state_ = State::connecting;
    std::optional<Socks5Handshake> handshake_;
    struct Pending {
        Endpoint destination;
        std::vector<std::uint8_t> payload;
    };
    std::deque<Pending> pending_;
    std::size_t pendingBytes_ = 0;
    Engine::Time deadline_;
    Engine::Time lastActivity_;
    bool lookup_ = true; // every datagram so far went to port 53
    std::size_t unanswered_ = 0; // a lookup's queries without an answer yet
    bool closed_ = false;
};

} // namespace kelvra::fwd
