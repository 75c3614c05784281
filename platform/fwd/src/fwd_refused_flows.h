#pragma once

// The flows refused at the session limit, remembered for a while so that a flow is counted (and
// logged) once however many of its packets are refused: the kernel's retransmissions of one SYN,
// the datagrams of one UDP socket. Safe to use from every packet thread.

#include "kelvra/fwd/fwd_packet.h"
#include "kelvra/system/clock.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kelvra::fwd {

class RefusedFlows {
public:
    using Time = Clock::MonotonicTime;

    // A refused flow: a TCP connect is its flow and its SYN's sequence number (a new connect from
    // the same port is a new flow); a UDP flow is the application's socket, its source.
    struct Key {
        std::uint8_t protocol = 0;
        Endpoint source;
        Endpoint destination;
        std::uint32_t sequence = 0;
        bool operator==(const Key &) const = default;
    };
    static Key tcp(const PacketView &syn);
    static Key udp(const PacketView &datagram);

    // A flow is forgotten once it has been quiet for `memory`; at most `capacity` are remembered
    // (the one quiet longest goes first).
    RefusedFlows(std::chrono::milliseconds memory, std::size_t capacity);

    // True when this refusal begins a flow: none of its packets was refused within `memory`.
    bool firstRefusal(const Key &key, Time now);

private:
    struct KeyHash {
        std::size_t operator()(const Key &key) const noexcept;
    };
    void makeRoom(Time now);

    const std::chrono::milliseconds memory_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<Key, Time, KeyHash> lastRefused_;
};

} // namespace kelvra::fwd
