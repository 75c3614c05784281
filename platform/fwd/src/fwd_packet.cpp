/*
 * Parses IPv4 TCP and UDP packets in place into a PacketView, then uses that view to check
 * checksums, rewrite addresses, ports and the MSS option with incremental checksum updates, and
 * build reply packets (TCP RST or ACK, ICMP unreachable, UDP). parsePacket has to run first,
 * because every other function reads the offsets and fields it fills in. The builders parse their
 * own output to get a view for the pseudo-header sum. Multi-byte fields on the wire are
 * big-endian, while addresses and ports in PacketView are in host order. The view's
 * partialChecksum flag selects whether the TCP checksum field holds a full checksum or an
 * uncomplemented pseudo-header sum.
 */
#include "kelvra/fwd/fwd_packet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>

namespace kelvra::fwd {

namespace {

// Reads a big-endian 16-bit field; the write helpers below use the same order.
std::uint16_t read16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void write16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void write32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Adds data to `sum` as big-endian 16-bit words and folds the carries into the low 16 bits. An odd
// trailing byte counts as the high byte of a zero-padded word, so {0x12,0x34,0x56} adds 0x1234 +
// 0x5600. The 64-bit total keeps the running sum from overflowing.
std::uint32_t sumWords(const std::uint8_t *data, std::size_t length, std::uint32_t sum)
{
    std::uint64_t total = sum;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) {
        total += read16(data + i);
    }
    if (i < length) {
        total += std::uint32_t(data[i]) << 8;
    }
    // End-around carry: 0x12345 becomes 0x2345 + 0x1 = 0x2346, and this repeats until no carry
    // remains.
    while (total >> 16) {
        total = (total & 0xffff) + (total >> 16);
    }
    return static_cast<std::uint32_t>(total);
}

std::uint16_t fold(std::uint32_t sum)
{
    // Folds a 32-bit sum the same way; the result is not complemented.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// Incremental update of a checksum field when one 16-bit word changes from `from` to `to`.
void adjust16(std::uint8_t *field, std::uint16_t from, std::uint16_t to)
{
    // The stored field is the complement of the sum, so complementing it recovers the sum. Adding
    // the complement of the old word subtracts it in one's complement, adding the new word puts
    // the change in, and the result is complemented back.
    std::uint32_t sum = static_cast<std::uint16_t>(~read16(field));
    sum += static_cast<std::uint16_t>(~from);
    sum += to;
    write16(field, static_cast<std::uint16_t>(~fold(sum)));
}

void adjust32(std::uint8_t *field, std::uint32_t from, std::uint32_t to)
{
    // A 32-bit value spans two words of the sum, so each half is adjusted in turn on the same
    // field.
    adjust16(field, static_cast<std::uint16_t>(from >> 16), static_cast<std::uint16_t>(to >> 16));
    adjust16(field, static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to));
}

// The same for a field that holds a plain (uncomplemented) partial sum.
void adjustPartial32(std::uint8_t *field, std::uint32_t from, std::uint32_t to)
{
    // This field holds the sum itself, so it is read and written without complementing; both
    // halves of the old value are subtracted and both halves of the new one added.
    std::uint32_t sum = read16(field);
    sum += static_cast<std::uint16_t>(~(from >> 16));
    sum += static_cast<std::uint16_t>(~from);
    sum += to >> 16;
    sum += to & 0xffff;
    write16(field, fold(sum));
}

std::uint32_t pseudoHeaderSum(const PacketView &view)
{
    // Builds the 12-byte pseudo-header that TCP and UDP checksums cover. Its length is the IP
    // total length minus the IP header, so the view must come from parsePacket.
    std::uint8_t pseudo[12];
    write32(pseudo, view.source.address);
    write32(pseudo + 4, view.destination.address);
    pseudo[8] = 0;
    pseudo[9] = view.protocol;
    write16(pseudo + 10, static_cast<std::uint16_t>(view.length - view.ipHeaderLength));
    return sumWords(pseudo, sizeof pseudo, 0);
}

void writeIpv4Header(
    std::uint8_t *p, std::size_t totalLength, std::uint8_t protocol, std::uint32_t source, std::uint32_t destination)
{
    // One counter is shared by every thread and every packet built here. Relaxed ordering is
    // enough because only distinct values matter, and the counter wraps through 0 after 65535.
    static std::atomic<std::uint16_t> nextId {1};
    // Zeroing clears the checksum field before the header is summed, and leaves TOS, flags and
    // fragment offset at zero.
    std::memset(p, 0, 20);
    // Version 4 with a header length of 5 words, which is 20 bytes and no options.
    p[0] = 0x45;
    write16(p + 2, static_cast<std::uint16_t>(totalLength));
    write16(p + 4, nextId.fetch_add(1, std::memory_order_relaxed));
    p[8] = 64;
    p[9] = protocol;
    write32(p + 12, source);
    write32(p + 16, destination);
    // Summing with the checksum field still zero gives the value that makes the whole header
    // verify to 0.
    write16(p + 10, internetChecksum(p, 20));
}

} // namespace

std::uint16_t internetChecksum(const std::uint8_t *data, std::size_t length, std::uint32_t initial)
{
    // `initial` lets a caller start from a pseudo-header sum. A region that already holds its
    // correct checksum yields 0.
    return static_cast<std::uint16_t>(~fold(sumWords(data, length, initial)));
}

ParseResult parsePacket(std::uint8_t *data, std::size_t bytesRead, PacketView &view)
{
    // The version nibble decides the result: IPv6 is reported apart from malformed input, and
    // empty input counts as malformed.
    if (bytesRead < 1 || (data[0] >> 4) != 4) {
        return bytesRead >= 1 && (data[0] >> 4) == 6 ? ParseResult::notIpv4 : ParseResult::malformed;
    }
    if (bytesRead < 20) {
        return ParseResult::malformed;
    }
    // IHL counts 32-bit words, so 0x45 gives 5 × 4 = 20 bytes. Bytes read beyond the IP total
    // length are allowed and ignored.
    std::size_t ihl = std::size_t(data[0] & 0x0f) * 4;
    std::size_t total = read16(data + 2);
    if (ihl < 20 || total < ihl || total > bytesRead) {
        return ParseResult::malformed;
    }
    // `view` is reset only after the IP header passes its checks, so earlier failures leave it
    // unchanged. Every later result, including fragment, has the IP fields set.
    view = PacketView {};
    view.data = data;
    view.length = total;
    view.ipHeaderLength = ihl;
    view.protocol = data[9];
    view.source.address = read32(data + 12);
    view.destination.address = read32(data + 16);
    std::uint16_t fragment = read16(data + 6);
    // A set more-fragments flag or a nonzero offset marks any piece of a fragmented datagram, so
    // the L4 header is never read for fragments.
    if ((fragment & 0x2000) != 0 || (fragment & 0x1fff) != 0) {
        return ParseResult::fragment;
    }
    view.l4Offset = ihl;
    std::size_t l4Length = total - ihl;
    const std::uint8_t *l4 = data + ihl;
    if (view.protocol == kProtocolTcp) {
        if (l4Length < 20) {
            return ParseResult::malformed;
        }
        // The TCP data offset is also in 32-bit words; it must cover the 20-byte fixed header and
        // fit inside the IP payload.
        std::size_t offset = std::size_t(l4[12] >> 4) * 4;
        if (offset < 20 || offset > l4Length) {
            return ParseResult::malformed;
        }
        view.l4HeaderLength = offset;
        view.tcpFlags = l4[13];
        view.tcpSequence = read32(l4 + 4);
        view.tcpAcknowledgement = read32(l4 + 8);
    } else if (view.protocol == kProtocolUdp) {
        if (l4Length < 8) {
            return ParseResult::malformed;
        }
        // The UDP length, not the IP length, bounds the datagram, so bytes after it inside the IP
        // packet are left out of payloadLength.
        std::size_t udpLength = read16(l4 + 4);
        if (udpLength < 8 || udpLength > l4Length) {
            return ParseResult::malformed;
        }
        view.l4HeaderLength = 8;
        l4Length = udpLength;
    } else {
        return ParseResult::otherProtocol;
    }
    view.source.port = read16(l4);
    view.destination.port = read16(l4 + 2);
    view.payloadLength = l4Length - view.l4HeaderLength;
    return ParseResult::ok;
}

// Expects a view for which parsePacket returned ok. It checks the IP header first, then the TCP or
// UDP checksum including the pseudo-header; a correct stored checksum makes each sum come out 0.
bool checksumsValid(const PacketView &view)
{
    if (internetChecksum(view.data, view.ipHeaderLength) != 0) {
        return false;
    }
    const std::uint8_t *l4 = view.data + view.l4Offset;
    std::size_t l4Length = view.l4HeaderLength + view.payloadLength;
    // A UDP checksum of zero means the sender computed none, so only the IP header is checked.
    if (view.protocol == kProtocolUdp && read16(l4 + 6) == 0) {
        return true;
    }
    std::uint8_t pseudo[12];
    write32(pseudo, view.source.address);
    write32(pseudo + 4, view.destination.address);
    pseudo[8] = 0;
    pseudo[9] = view.protocol;
    write16(pseudo + 10, static_cast<std::uint16_t>(l4Length));
    return internetChecksum(l4, l4Length, sumWords(pseudo, sizeof pseudo, 0)) == 0;
}

// A changed address adjusts the IP checksum, and also the TCP checksum because addresses are in
// the pseudo-header. A partial TCP field holds only the pseudo-header sum, which has no ports, so
// port changes leave that field alone. The old values are read from `view`, so the view is updated
// only at the end.
void rewriteTcp(PacketView &view, Endpoint source, Endpoint destination)
{
    std::uint8_t *ip = view.data;
    std::uint8_t *tcp = view.data + view.l4Offset;
    std::uint8_t *ipSum = ip + 10;
    std::uint8_t *tcpSum = tcp + 16;
    if (source.address != view.source.address) {
        adjust32(ipSum, view.source.address, source.address);
        if (view.partialChecksum) {
            adjustPartial32(tcpSum, view.source.address, source.address);
        } else {
            adjust32(tcpSum, view.source.address, source.address);
        }
        write32(ip + 12, source.address);
    }
    if (destination.address != view.destination.address) {
        adjust32(ipSum, view.destination.address, destination.address);
        if (view.partialChecksum) {
            adjustPartial32(tcpSum, view.destination.address, destination.address);
        } else {
            adjust32(tcpSum, view.destination.address, destination.address);
        }
        write32(ip + 16, destination.address);
    }
    if (source.port != view.source.port) {
        if (!view.partialChecksum) {
            adjust16(tcpSum, view.source.port, source.port);
        }
        write16(tcp, source.port);
    }
    if (destination.port != view.destination.port) {
        if (!view.partialChecksum) {
            adjust16(tcpSum, view.destination.port, destination.port);
        }
        write16(tcp + 2, destination.port);
    }
    view.source = source;
    view.destination = destination;
}

bool clampMss(PacketView &view, std::uint16_t maxSegment)
{
    // Only SYN segments carry the MSS option, so any other segment is left unchanged.
    if ((view.tcpFlags & kTcpSyn) == 0) {
        return false;
    }
    std::uint8_t *tcp = view.data + view.l4Offset;
    // Walks the options after the fixed header: kind 0 ends the list, kind 1 is a one-byte pad,
    // and the other kinds carry a length byte that counts the kind and length bytes. A length
    // under 2, or one running past the header, stops the walk and leaves the packet unchanged.
    std::size_t i = 20;
    while (i < view.l4HeaderLength) {
        std::uint8_t kind = tcp[i];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= view.l4HeaderLength) {
            break;
        }
        std::size_t length = tcp[i + 1];
        if (length < 2 || i + length > view.l4HeaderLength) {
            break;
        }
        // Only the first well-formed MSS option is considered, and it is lowered but never raised.
        // With a partial checksum, the option bytes are outside the field's sum, so no adjustment
        // is needed.
        if (kind == 2 && length == 4) {
            std::uint16_t mss = read16(tcp + i + 2);
            if (mss > maxSegment) {
                if (!view.partialChecksum) {
                    adjust16(tcp + 16, mss, maxSegment);
                }
                write16(tcp + i + 2, maxSegment);
                return true;
            }
            return false;
        }
        i += length;
    }
    return false;
}

std::vector<std::uint8_t> buildTcpReset(const PacketView &offending)
{
    // Builds a 40-byte reset (IP and TCP headers, no options) addressed back from the offending
    // packet's destination to its source.
    std::vector<std::uint8_t> packet(40, 0);
    std::uint8_t *tcp = packet.data() + 20;
    write16(tcp, offending.destination.port);
    write16(tcp + 2, offending.source.port);
    // If the offending segment carried ACK, the reset takes that acknowledgement as its sequence
    // number and carries no ACK itself. Otherwise it acknowledges all the sequence space the
    // segment used, where SYN and FIN count one each: a bare SYN with sequence 1000 gets
    // acknowledgement 1001.
    if ((offending.tcpFlags & kTcpAck) != 0) {
        write32(tcp + 4, offending.tcpAcknowledgement);
        tcp[13] = kTcpRst;
    } else {
        std::uint32_t length = static_cast<std::uint32_t>(offending.payloadLength);
        if ((offending.tcpFlags & kTcpSyn) != 0) {
            ++length;
        }
        if ((offending.tcpFlags & kTcpFin) != 0) {
            ++length;
        }
        write32(tcp + 8, offending.tcpSequence + length);
        tcp[13] = kTcpRst | kTcpAck;
    }
    tcp[12] = 5 << 4;
    writeIpv4Header(
        packet.data(), packet.size(), kProtocolTcp, offending.destination.address, offending.source.address);
    PacketView view;
    // Parsing the packet just built fills in the view that pseudoHeaderSum needs; the TCP checksum
    // field is still zero while it is summed.
    parsePacket(packet.data(), packet.size(), view);
    write16(tcp + 16, internetChecksum(tcp, 20, pseudoHeaderSum(view)));
    return packet;
}

namespace {

std::vector<std::uint8_t> buildTcpControl(
    Endpoint source, Endpoint destination, std::uint8_t flags, std::uint32_t sequence, std::uint32_t acknowledgement)
{
    // Shared builder for payload-free control segments; the acknowledgement field is written only
    // when ACK is among the flags.
    std::vector<std::uint8_t> packet(40, 0);
    std::uint8_t *tcp = packet.data() + 20;
    write16(tcp, source.port);
    write16(tcp + 2, destination.port);
    write32(tcp + 4, sequence);
    write32(tcp + 8, (flags & kTcpAck) != 0 ? acknowledgement : 0);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    writeIpv4Header(packet.data(), packet.size(), kProtocolTcp, source.address, destination.address);
    PacketView view;
    parsePacket(packet.data(), packet.size(), view);
    write16(tcp + 16, internetChecksum(tcp, 20, pseudoHeaderSum(view)));
    return packet;
}

} // namespace

std::vector<std::uint8_t> buildTcpReset(
    Endpoint source, Endpoint destination, std::uint32_t sequence, std::optional<std::uint32_t> acknowledgement)
{
    // With an acknowledgement the reset also carries ACK; without one it is a bare RST.
    return acknowledgement ? buildTcpControl(source, destination, kTcpRst | kTcpAck, sequence, *acknowledgement)
                           : buildTcpControl(source, destination, kTcpRst, sequence, 0);
}

std::vector<std::uint8_t> buildTcpAck(
    Endpoint source, Endpoint destination, std::uint32_t sequence, std::uint32_t acknowledgement)
{
    return buildTcpControl(source, destination, kTcpAck, sequence, acknowledgement);
}

bool mayBeAnswered(const PacketView &offending)
{
    auto broadcastOrMulticast = [](std::uint32_t address) {
        return (address >> 28) >= 0xe; // multicast, reserved and 255.255.255.255
    };
    return offending.source.address != 0 && !broadcastOrMulticast(offending.source.address)
        && !broadcastOrMulticast(offending.destination.address);
}

std::vector<std::uint8_t> buildIcmpProhibited(const PacketView &offending)
{
    constexpr std::uint8_t kIcmpUnreachable = 3;
    constexpr std::uint8_t kCodeProhibited = 13;
    // Quotes the offending IP header plus 8 payload bytes, or the whole packet if it is shorter: a
    // 20-byte header in a 100-byte packet quotes 28 bytes. ICMP bytes 4 to 7 stay zero.
    const std::size_t quoted = std::min(offending.length, offending.ipHeaderLength + 8);
    std::vector<std::uint8_t> packet(20 + 8 + quoted, 0);
    writeIpv4Header(
        packet.data(), packet.size(), kProtocolIcmp, offending.destination.address, offending.source.address);
    std::uint8_t *icmp = packet.data() + 20;
    icmp[0] = kIcmpUnreachable;
    icmp[1] = kCodeProhibited;
    std::memcpy(icmp + 8, offending.data, quoted);
    // The ICMP checksum covers the ICMP message only, with no pseudo-header.
    write16(icmp + 2, internetChecksum(icmp, 8 + quoted));
    return packet;
}

std::vector<std::uint8_t> buildUdp(
    Endpoint source, Endpoint destination, const std::uint8_t *payload, std::size_t payloadLength)
{
    // 20 bytes of IP header plus 8 of UDP header; if the IP total would exceed 65535, an empty
    // vector is returned.
    std::size_t total = 28 + payloadLength;
    if (total > 65535) {
        return {};
    }
    std::vector<std::uint8_t> packet(total);
    writeIpv4Header(packet.data(), total, kProtocolUdp, source.address, destination.address);
    std::uint8_t *udp = packet.data() + 20;
    write16(udp, source.port);
    write16(udp + 2, destination.port);
    write16(udp + 4, static_cast<std::uint16_t>(8 + payloadLength));
    // The checksum field must be zero while it is being summed.
    write16(udp + 6, 0);
    if (payloadLength > 0) {
        std::memcpy(udp + 8, payload, payloadLength);
    }
    PacketView view;
    parsePacket(packet.data(), packet.size(), view);
    std::uint16_t sum = internetChecksum(udp, 8 + payloadLength, pseudoHeaderSum(view));
    // A computed 0 is sent as 0xffff, which is its one's-complement equal, because 0 in this field
    // means no checksum.
    write16(udp + 6, sum == 0 ? 0xffff : sum);
    return packet;
}

std::string describe(Endpoint endpoint)
{
    // Endpoint addresses are in host order, and inet_ntop needs network order.
    in_addr address {htonl(endpoint.address)};
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(endpoint.port);
}

} // namespace kelvra::fwd
