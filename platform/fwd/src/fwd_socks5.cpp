/*
 * Drives the client side of a SOCKS5 exchange without authentication over a non-blocking socket,
 * and builds and parses the headers of SOCKS5 UDP datagrams. Socks5Handshake keeps its outgoing
 * bytes, how many of them went out and what has been read so far, so advance can be called again
 * on each readiness event and resumes where it stopped. It sends the greeting, reads the two-byte
 * method answer, then sends the request for the given command and target and reads the reply,
 * keeping an IPv4 bound address. Addresses are always written as IPv4, most significant byte
 * first.
 */
#include "kelvra/fwd/fwd_socks5.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace kelvra::fwd {

namespace {

void appendEndpoint(std::vector<std::uint8_t> &out, Endpoint endpoint)
{
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(endpoint.address >> 24));
    out.push_back(static_cast<std::uint8_t>(endpoint.address >> 16));
    out.push_back(static_cast<std::uint8_t>(endpoint.address >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.address));
    out.push_back(static_cast<std::uint8_t>(endpoint.port >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.port));
}

// Maps the reply field of a SOCKS5 reply to text for error messages; it is only called when that
// field is not 0 (success).
const char *replyText(std::uint8_t code)
{
    switch (code) {
    case 1:
        return "general failure";
    case 2:
        return "not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return "unknown failure";
    }
}

} // namespace

Socks5Handshake::Socks5Handshake(std::uint8_t command, Endpoint target)
    : command_(command)
    , target_(target)
{
    // Greeting: version 5, one method offered, method 0 meaning no authentication.
    out_ = {5, 1, 0};
}

Socks5Handshake::Step Socks5Handshake::fail(std::string why)
{
    error_ = std::move(why);
    return Step::failed;
}

// Writing always comes first: nothing is read until every byte of out_ has gone, so the server
// sees a whole message before its answer is awaited. Returns inProgress when the socket would
// block, and the caller calls again on its next event; EINTR simply retries.
Socks5Handshake::Step Socks5Handshake::advance(int fd)
{
    for (;;) {
        if (sent_ < out_.size()) {
            ssize_t n = ::send(fd, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Step::inProgress;
                }
                if (errno == EINTR) {
                    continue;
                }
                return fail(std::string("cannot write to the SOCKS5 server: ") + std::strerror(errno));
            }
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        // Bytes still needed for the message being read.
        std::size_t need = 0;
        // The method answer is two bytes: version and chosen method.
        if (state_ == State::greeting || state_ == State::method) {
            state_ = State::method;
            need = 2;
        } else {
            state_ = State::reply;
            // A reply is read in two steps: its first five bytes give the address type and, for a
            // domain name, its length, and only then is the full size known. IPv4 needs 4 + 4 + 2
            // = 10 bytes, a 12-byte name 7 + 12 = 19, IPv6 4 + 16 + 2 = 22.
            need = 5;
            if (received_ >= 5) {
                switch (in_[3]) {
                case 1:
                    need = 10;
                    break;
                case 3:
                    need = 7 + std::size_t(in_[4]);
                    break;
                case 4:
                    need = 22;
                    break;
                default:
                    return fail("the SOCKS5 server sent an unknown address type");
                }
            }
        }
        if (received_ < need) {
            // Only what the current message still lacks is asked for, so no byte belonging to a
            // later message is taken early.
            ssize_t n = ::recv(fd, in_ + received_, need - received_, 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Step::inProgress;
                }
                if (errno == EINTR) {
                    continue;
                }
                return fail(std::string("cannot read from the SOCKS5 server: ") + std::strerror(errno));
            }
            if (n == 0) {
                return fail("the SOCKS5 server closed the connection during the handshake");
            }
            received_ += static_cast<std::size_t>(n);
            if (state_ == State::reply && received_ == 5) {
                continue; // the address type is known now: read the rest
            }
            if (received_ < need) {
                continue;
            }
        }
        if (state_ == State::method) {
            if (in_[0] != 5 || in_[1] != 0) {
                return fail("the SOCKS5 server refused the method \"no authentication\"");
            }
            // The reply will be read into in_ from its start, and the request goes out from its
            // first byte: version, command, reserved zero, then the target.
            received_ = 0;
            state_ = State::request;
            out_ = {5, command_, 0};
            appendEndpoint(out_, target_);
            sent_ = 0;
            continue;
        }
        if (in_[0] != 5) {
            return fail("the SOCKS5 server sent a malformed reply");
        }
        if (in_[1] != 0) {
            return fail(std::string("the SOCKS5 server answered: ") + replyText(in_[1]));
        }
        // Only an IPv4 bound address is kept. A CONNECT still completes with another type, leaving
        // bound_ unset, while a UDP association fails because its relay address is needed to send
        // datagrams.
        if (in_[3] == 1) {
            bound_.address
                = (std::uint32_t(in_[4]) << 24) | (std::uint32_t(in_[5]) << 16) | (std::uint32_t(in_[6]) << 8) | in_[7];
            bound_.port = static_cast<std::uint16_t>((in_[8] << 8) | in_[9]);
        } else if (command_ == kSocksUdpAssociate) {
            return fail("the SOCKS5 server's UDP relay address is not IPv4");
        }
        return Step::done;
    }
}

// Prefix for a datagram sent through a SOCKS5 UDP relay: two reserved zero bytes, fragment number
// 0, then the destination, 10 bytes in all.
std::vector<std::uint8_t> socks5UdpHeader(Endpoint destination)
{
    std::vector<std::uint8_t> header {0, 0, 0};
    appendEndpoint(header, destination);
    return header;
}

// Accepts only unfragmented datagrams carrying an IPv4 address; anything shorter than the 10-byte
// header or shaped otherwise gives nullopt and leaves payloadOffset untouched.
std::optional<Endpoint> parseSocks5UdpHeader(const std::uint8_t *data, std::size_t length, std::size_t &payloadOffset)
{
    if (length < 10 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
        return std::nullopt;
    }
    Endpoint source;
    source.address
        = (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) | (std::uint32_t(data[6]) << 8) | data[7];
    source.port = static_cast<std::uint16_t>((data[8] << 8) | data[9]);
    payloadOffset = 10;
    return source;
}

} // namespace kelvra::fwd
