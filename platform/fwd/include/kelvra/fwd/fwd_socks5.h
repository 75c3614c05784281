#pragma once

#include "kelvra/fwd/fwd_packet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::fwd {

inline constexpr std::uint8_t kSocksConnect = 1;
inline constexpr std::uint8_t kSocksUdpAssociate = 3;

// The client side of a SOCKS5 handshake without authentication on a non-blocking socket: the
// method greeting, then one request, then the reply. It reads no byte past the reply, so data
// the proxy sends right after it stays in the socket for the relay.
class Socks5Handshake {
public:
    enum class Step { inProgress, done, failed };

    Socks5Handshake(std::uint8_t command, Endpoint target);

    // Does what the socket allows now; call once connected and again whenever it is readable or
    // writable until it says done or failed.
    Step advance(int fd);

    // The reply's bound address (for UDP ASSOCIATE: where datagrams go).
    Endpoint bound() const { return bound_; }
    const std::string &error() const { return error_; }
    // Whether the next step waits for the socket to become writable.
    bool wantsWrite() const { return sent_ < out_.size(); }

private:
    enum class State { greeting, method, request, reply };

    Step fail(std::string why);

    std::uint8_t command_;
    Endpoint target_;
    State state_ = State::greeting;
    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
    std::uint8_t in_[262] {};
    std::size_t received_ = 0;
    Endpoint bound_;
    std::string error_;
};

// The header of a SOCKS5 UDP datagram for an IPv4 destination.
std::vector<std::uint8_t> socks5UdpHeader(Endpoint destination);

// Parses a datagram from the relay: the sender (IPv4 only) and where its payload starts.
// Nothing for fragments, other address types and short datagrams.
std::optional<Endpoint> parseSocks5UdpHeader(const std::uint8_t *data, std::size_t length, std::size_t &payloadOffset);

} // namespace kelvra::fwd
