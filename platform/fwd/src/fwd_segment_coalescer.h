#pragma once

#include "kelvra/fwd/fwd_packet.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvra::fwd {

// Joins the in-order TCP data segments of one flow that a packet thread hands toward the
// applications in one batch of reads into one segmentation-offload packet (virtio-net header
// GSO TCPv4, gso_size the largest segment seen, up to 64 KiB), so the device takes one write and
// the application's TCP one receive for them all, as the kernel's own receive offload would. A
// flow's segments come out of the device in the sizes its sender wrote them (small on the
// download path, where the proxy core writes a few KB at a time); a batch holds several only
// when they queued up, so joining them delays nothing.
//
// Only segments with a virtio-net header and a partial checksum (TSO/checksum offload on) that
// carry data with ACK (and PSH) and nothing else, no IP options, the same addresses, ports,
// acknowledgement and TCP options, each starting where the last ended, are joined; anything
// else ends the packet being built.
class SegmentCoalescer {
public:
    explicit SegmentCoalescer(std::size_t headerSize);

    // Appends the rewritten segment (its virtio-net header at `raw`, its parsed IP packet in
    // `packet`) to the packet being built; false when it does not continue it (flush first).
    bool extend(const std::uint8_t *raw, const PacketView &packet);

    // Starts a packet with the segment; false when it cannot be joined with later ones (write
    // it as it is). The segment is not copied until another joins it: its bytes must stay as
    // they are until then (holdsBuffer tells the reader to read the next one elsewhere).
    bool start(const std::uint8_t *raw, const PacketView &packet);
    // Whether the packet being built still lies in the caller's buffer starting at `buffer`.
    bool holdsBuffer(const std::uint8_t *buffer, std::size_t size) const
    {
        return pending_.empty() && first_ != nullptr && first_ >= buffer && first_ < buffer + size;
    }

    // The packet built (virtio-net header and IP packet), for writing; empty when none. A single
    // segment comes back exactly as it was handed in.
    std::span<const std::uint8_t> pending();
    std::size_t pendingIpLength() const
    {
        return !pending_.empty() ? pending_.size() - headerSize_ : (first_ != nullptr ? firstSize_ - headerSize_ : 0);
    }
    // Segments in the packet built.
    std::size_t pendingSegments() const { return segments_; }

    // Forgets the packet built (after writing it).
    void clear();

    // The largest IP packet it builds.
    static constexpr std::size_t kMaxPacket = 65535;

private:
    bool joinable(const std::uint8_t *raw, const PacketView &packet) const;
    void finish();

    std::size_t headerSize_;
    // The first segment where the caller read it, while it is alone; once another joins, the
    // packet is built in pending_ (virtio-net header + IP packet).
    const std::uint8_t *first_ = nullptr;
    std::size_t firstSize_ = 0;
    std::vector<std::uint8_t> pending_;
    std::size_t segments_ = 0;
    std::size_t largestSegment_ = 0;
    std::uint32_t nextSequence_ = 0;
};

} // namespace kelvra::fwd
