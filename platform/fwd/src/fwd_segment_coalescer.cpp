/*
 * Joins consecutive TCP segments into one GSO packet, used in this order: start, extend until it
 * returns false, pending to write, then clear. start records the first segment where it lies in
 * the caller's buffer. extend checks each following segment and copies the packet into pending_
 * once a second segment joins. pending fills in the length, checksums and virtio-net header before
 * returning the bytes.
 */
#include "fwd_segment_coalescer.h"

#include <algorithm>
#include <cstring>

namespace kelvra::fwd {

namespace {

// struct virtio_net_hdr: flags, gso_type, then hdr_len, gso_size, csum_start and csum_offset as
// 16-bit words in the host's order (the device's default).
constexpr std::size_t kVirtioHeaderSize = 10;
// Virtio-net header values used here: the checksum-needed flag bit, the gso_type values for none
// and TCPv4, and byte 4 where gso_size sits.
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::size_t kGsoSizeOffset = 4;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::size_t kIpHeaderLength = 20;

// Reads a virtio-net header word in host order through memcpy, since the field need not be
// aligned.
std::uint16_t hostWord(const std::uint8_t *field)
{
    std::uint16_t value = 0;
    std::memcpy(&value, field, sizeof value);
    return value;
}

void setHostWord(std::uint8_t *field, std::uint16_t value)
{
    std::memcpy(field, &value, sizeof value);
}

std::uint32_t read32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void write16(std::uint8_t *p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

// The bytes one segment of the packet carries: its own, or its segment size when it is itself
// an offloaded run of segments.
std::size_t segmentSize(const std::uint8_t *raw, const PacketView &packet)
{
    // raw[1] is gso_type.
    return raw[1] == kGsoTcpV4 ? hostWord(raw + kGsoSizeOffset) : packet.payloadLength;
}

} // namespace

SegmentCoalescer::SegmentCoalescer(std::size_t headerSize)
    : headerSize_(headerSize)
{
    pending_.reserve(headerSize + kMaxPacket);
}

bool SegmentCoalescer::joinable(const std::uint8_t *raw, const PacketView &packet) const
{
    const std::uint8_t flags = packet.tcpFlags;
    // Requires a virtio-net header, TCP with no IP options, data, ACK set, no flags besides ACK
    // and PSH, a partial checksum, and gso_type none or TCPv4.
    return headerSize_ >= kVirtioHeaderSize && packet.protocol == kProtocolTcp
        && packet.ipHeaderLength == kIpHeaderLength && packet.payloadLength > 0 && (flags & kTcpAck) != 0
        && (flags & ~(kTcpAck | kTcpPsh)) == 0 && (raw[0] & kNeedsChecksum) != 0
        && (raw[1] == kGsoNone || raw[1] == kGsoTcpV4);
}

bool SegmentCoalescer::start(const std::uint8_t *raw, const PacketView &packet)
{
    // Any packet being built is dropped even when the new segment is refused.
    clear();
    if (!joinable(raw, packet)) {
        return false;
    }
    first_ = raw;
    firstSize_ = headerSize_ + packet.length;
    segments_ = 1;
    largestSegment_ = segmentSize(raw, packet);
    // Sequence arithmetic wraps modulo 2^32 through unsigned overflow.
    nextSequence_ = packet.tcpSequence + static_cast<std::uint32_t>(packet.payloadLength);
    return true;
}

bool SegmentCoalescer::extend(const std::uint8_t *raw, const PacketView &packet)
{
    // The segment must begin exactly where the last one ended, and the joined IP packet must stay
    // within 65535 bytes.
    if (segments_ == 0 || !joinable(raw, packet) || packet.tcpSequence != nextSequence_
        || pendingIpLength() + packet.payloadLength > kMaxPacket) {
        return false;
    }
    // The comparison is against the packet being built: the caller's first segment while it is
    // alone, otherwise pending_, whose headers are the first segment's.
    const std::uint8_t *ip = (pending_.empty() ? first_ : pending_.data()) + headerSize_;
    const std::uint8_t *tcp = ip + kIpHeaderLength;
    const std::size_t tcpHeaderLength = packet.l4HeaderLength;
    const std::uint8_t *otherTcp = packet.data + packet.l4Offset;
    // The same type of service, addresses, ports and acknowledgement, the same TCP options.
    if (packet.l4HeaderLength != std::size_t(tcp[12] >> 4) * 4 || ip[1] != packet.data[1]
        || std::memcmp(ip + 12, packet.data + 12, 8) != 0 || std::memcmp(tcp, otherTcp, 4) != 0
        || read32(tcp + 8) != packet.tcpAcknowledgement
        || std::memcmp(tcp + 20, otherTcp + 20, tcpHeaderLength - 20) != 0) {
        return false;
    }
    // The first segment is copied only now that a second joins it; after this the caller's buffer
    // is no longer read.
    if (pending_.empty()) {
        pending_.assign(first_, first_ + firstSize_);
    }
    // Only the payload is appended; of the new segment's header, only PSH and the window are kept.
    pending_.insert(pending_.end(), packet.payload(), packet.payload() + packet.payloadLength);
    std::uint8_t *pendingTcp = pending_.data() + headerSize_ + kIpHeaderLength;
    pendingTcp[13] |= static_cast<std::uint8_t>(packet.tcpFlags & kTcpPsh);
    std::memcpy(pendingTcp + 14, otherTcp + 14, 2); // the latest window
    ++segments_;
    largestSegment_ = std::max(largestSegment_, segmentSize(raw, packet));
    nextSequence_ += static_cast<std::uint32_t>(packet.payloadLength);
    return true;
}

void SegmentCoalescer::finish()
{
    // A lone segment keeps its original headers untouched.
    if (segments_ < 2) {
        return;
    }
    std::uint8_t *header = pending_.data();
    std::uint8_t *ip = header + headerSize_;
    std::uint8_t *tcp = ip + kIpHeaderLength;
    const std::size_t ipLength = pendingIpLength();
    const std::size_t tcpHeaderLength = std::size_t(tcp[12] >> 4) * 4;
    write16(ip + 2, static_cast<std::uint16_t>(ipLength));
    // The checksum field is zeroed before the header is summed.
    write16(ip + 10, 0);
    write16(ip + 10, internetChecksum(ip, kIpHeaderLength));
    // A partial checksum holds the pseudo-header's sum, uncomplemented, over the new length.
    std::uint32_t sum = kProtocolTcp + std::uint32_t(ipLength - kIpHeaderLength);
    for (std::size_t i = 12; i < 20; i += 2) {
        sum += (std::uint32_t(ip[i]) << 8) | ip[i + 1];
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    write16(tcp + 16, static_cast<std::uint16_t>(sum));
    // hdr_len covers the IP and TCP headers. gso_size is the largest joined segment, so no cut
    // segment is bigger than one the sender wrote. csum_start 20 is where TCP begins, and
    // csum_offset 16 locates the checksum within the TCP header.
    header[0] = kNeedsChecksum;
    header[1] = kGsoTcpV4;
    setHostWord(header + 2, static_cast<std::uint16_t>(kIpHeaderLength + tcpHeaderLength));
    setHostWord(header + kGsoSizeOffset, static_cast<std::uint16_t>(largestSegment_));
    setHostWord(header + 6, static_cast<std::uint16_t>(kIpHeaderLength));
    setHostWord(header + 8, 16);
}

std::span<const std::uint8_t> SegmentCoalescer::pending()
{
    if (pending_.empty()) {
        // A single segment comes back as the caller's original bytes.
        return first_ != nullptr ? std::span<const std::uint8_t>(first_, firstSize_) : std::span<const std::uint8_t>();
    }
    // finish recomputes everything from the headers, so calling pending again writes the same
    // values.
    finish();
    return pending_;
}

void SegmentCoalescer::clear()
{
    first_ = nullptr;
    firstSize_ = 0;
    pending_.clear();
    segments_ = 0;
    largestSegment_ = 0;
}

} // namespace kelvra::fwd
