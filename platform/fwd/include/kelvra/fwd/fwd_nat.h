#pragma once

#include "kelvra/fwd/fwd_packet.h"
#include "kelvra/system/clock.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kelvra::fwd {

// The two-way map between applications' TCP flows and the translated source ports the
// forwarder gives them on the TUN device. Every call takes one lock, so a lookup and the insert
// it leads to cannot race. Ports are handed out by probing onward from the last one given,
// wrapping around, and skipping every port still held, so a port comes back only when free and
// only after the others have had their turn.
//
// A new flow's entry is first "connecting": its SYN waits until the proxy has opened the way to
// the destination (connected() then lets the flow go on), so a flow that cannot be carried is
// refused before the application's connection is ever accepted. An entry lives while its
// connection does: release() marks it closing when the relay ends, and it then stays
// `closingLinger` long so the closing handshake still translates. The idle expiry is only a
// backstop for flows whose connection never came.
class NatTable {
public:
    using Time = Clock::MonotonicTime;

    NatTable(std::uint16_t firstPort, std::uint16_t lastPort, std::chrono::milliseconds idleTimeout,
        std::chrono::milliseconds closingLinger);

    // The port of an open entry for `flow`; otherwise (absent, or only a closing entry left) a
    // fresh one. Nothing when every port is held.
    std::optional<std::uint16_t> lookupOrInsert(const FlowKey &flow, Time now);

    struct Admission {
        std::optional<std::uint16_t> port; // nothing: refused
        bool fresh = false; // a new entry, connecting
        bool connecting = false; // the entry still waits for the proxy
    };
    // For a SYN: the flow's open entry, or a new connecting one when fewer than `maxOpen` are
    // open (checked and taken under one lock, so concurrent callers never pass the limit).
    Admission admit(const FlowKey &flow, Time now, std::size_t maxOpen);
    // The proxy has opened the way for this port's flow.
    void connected(std::uint16_t port);
    // What a segment of the flow shows of its sequence numbers: where it ends (its sequence
    // number plus its length, SYN and FIN counting one each) and what it acknowledges.
    struct Segment {
        std::uint32_t end = 0;
        std::optional<std::uint32_t> acknowledgement;
    };
    // What the forwarder has seen of a flow's sequence numbers, enough to end the flow itself
    // with a reset the application accepts.
    struct Sequences {
        // Where what was written toward the application ends: the next sequence number it expects.
        std::optional<std::uint32_t> towardApplication;
        // Where what the application sent ends, and the latest acknowledgement it sent.
        std::optional<std::uint32_t> fromApplication;
        std::optional<std::uint32_t> acknowledged;
    };

    // The port of the flow's entry and whether it is still connecting, refreshing it (and noting
    // the application's segment when given).
    std::optional<std::pair<std::uint16_t, bool>> find(
        const FlowKey &flow, Time now, std::optional<Segment> fromApplication = std::nullopt);
    // The port of the flow's entry (open or closing), refreshing it.
    std::optional<std::uint16_t> lookup(const FlowKey &flow, Time now);
    // The flow behind a port, refreshing it.
    std::optional<FlowKey> flowForPort(std::uint16_t port, Time now);
    // The same for a segment going to the application, noting where it ends.
    std::optional<FlowKey> towardApplication(std::uint16_t port, Time now, std::uint32_t segmentEnd);
    // Notes the application's SYN (where it ends) on the flow's entry.
    void noteSyn(std::uint16_t port, std::uint32_t synEnd);

    // Every flow past its SYN (open or closing) with what has been seen of its sequence numbers.
    std::vector<std::pair<FlowKey, Sequences>> establishedFlows() const;

    // The connection of this port closed.
    void release(std::uint16_t port, Time now);
    // Drops the entry at once.
    void remove(std::uint16_t port);
    // Drops idle open entries and closing entries past their linger; returns the ports dropped.
    std::vector<std::uint16_t> expire(Time now);

    std::size_t size() const;
    std::size_t openCount() const;

private:
    struct Entry {
        FlowKey flow;
        Time lastSeen;
        bool closing = false;
        bool connecting = false;
        Sequences sequences;
    };

    std::optional<std::uint16_t> allocateLocked();
    void eraseLocked(std::uint16_t port);

    mutable std::mutex mutex_;
    const std::uint16_t firstPort_;
    const std::uint16_t lastPort_;
    const std::chrono::milliseconds idleTimeout_;
    const std::chrono::milliseconds closingLinger_;
    std::uint16_t cursor_;
    std::size_t openCount_ = 0;
    std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> byFlow_;
    std::unordered_map<std::uint16_t, Entry> byPort_;
};

} // namespace kelvra::fwd
