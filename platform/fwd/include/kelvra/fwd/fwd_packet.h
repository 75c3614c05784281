#pragma once

// IPv4 packet parsing, rewriting and building for the forwarder's per-packet path. Addresses
// and ports are in host byte order in these structures and in network order on the wire.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::fwd {

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// What the per-packet code decided.
// hold: a new flow's translated SYN, kept back until the proxy has opened the way for it.
enum class PacketAction { writeBack, drop, reset, hold };

struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
};

// "a.b.c.d:port", for log lines.
std::string describe(Endpoint endpoint);

// A TCP or UDP flow as the application sent it.
struct FlowKey {
    Endpoint source;
    Endpoint destination;
    bool operator==(const FlowKey &) const = default;
};

struct EndpointHash {
    std::size_t operator()(const Endpoint &e) const noexcept
    {
        return std::hash<std::uint64_t>()((std::uint64_t(e.address) << 16) | e.port);
    }
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey &k) const noexcept
    {
        std::uint64_t a = (std::uint64_t(k.source.address) << 32) | k.destination.address;
        std::uint64_t b = (std::uint64_t(k.source.port) << 16) | k.destination.port;
        return std::hash<std::uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL));
    }
};

enum class ParseResult { ok, malformed, notIpv4, fragment, otherProtocol };

// A parsed packet; `data` points into the caller's buffer and rewrites change it in place.
struct PacketView {
    std::uint8_t *data = nullptr;
    std::size_t length = 0; // the IP total length (trailing bytes beyond it are ignored)
    std::size_t ipHeaderLength = 0;
    std::uint8_t protocol = 0;
    Endpoint source;
    Endpoint destination;
    std::size_t l4Offset = 0;
    std::size_t l4HeaderLength = 0; // TCP data offset or the UDP header's 8
    std::size_t payloadLength = 0;
    std::uint8_t tcpFlags = 0;
    std::uint32_t tcpSequence = 0;
    std::uint32_t tcpAcknowledgement = 0;
    // The transport checksum is left to the kernel (checksum offload): its field holds only the
    // pseudo-header sum, uncomplemented, and covers nothing else yet.
    bool partialChecksum = false;

    const std::uint8_t *payload() const { return data + l4Offset + l4HeaderLength; }
    FlowKey flow() const { return {source, destination}; }
};

// Checks the IPv4 header (version, IHL, total length against the bytes read) and, for TCP and
// UDP, the transport header's lengths before anything reads further.
ParseResult parsePacket(std::uint8_t *data, std::size_t bytesRead, PacketView &view);

// The Internet checksum of a buffer, folded and complemented.
std::uint16_t internetChecksum(const std::uint8_t *data, std::size_t length, std::uint32_t initial = 0);

// True when the IP header checksum and the TCP/UDP checksum of the packet are right.
bool checksumsValid(const PacketView &view);

// Rewrites a TCP packet's addresses and ports, updating both checksums incrementally (with a
// partial checksum, only the pseudo-header part it holds).
void rewriteTcp(PacketView &view, Endpoint source, Endpoint destination);

// Lowers a SYN's MSS option to at most `maxSegment`; returns whether it changed.
bool clampMss(PacketView &view, std::uint16_t maxSegment);

// An RST answering `offending` (sent from its destination back to its source).
std::vector<std::uint8_t> buildTcpReset(const PacketView &offending);

// An RST from `source` to `destination` with the given sequence number, also acknowledging
// `acknowledgement` when given (RST+ACK, which a connection still in SYN-SENT needs).
std::vector<std::uint8_t> buildTcpReset(
    Endpoint source, Endpoint destination, std::uint32_t sequence, std::optional<std::uint32_t> acknowledgement);

// A bare ACK from `source` to `destination`.
std::vector<std::uint8_t> buildTcpAck(
    Endpoint source, Endpoint destination, std::uint32_t sequence, std::uint32_t acknowledgement);

// Whether an error may answer the packet: never one from an unspecified, broadcast or multicast
// source, nor one sent to a broadcast or multicast address.
bool mayBeAnswered(const PacketView &offending);

// An ICMP "destination unreachable" (communication administratively prohibited) answering
// `offending` from its destination, quoting its IP header and first 8 bytes of payload.
std::vector<std::uint8_t> buildIcmpProhibited(const PacketView &offending);

// A whole IPv4/UDP packet from `source` to `destination` carrying `payload`; empty when the
// result would exceed the largest IPv4 packet.
std::vector<std::uint8_t> buildUdp(
    Endpoint source, Endpoint destination, const std::uint8_t *payload, std::size_t payloadLength);

} // namespace kelvra::fwd
