/*
 * Keeps the time of each flow's last refusal in a mutex-guarded map. firstRefusal reports a flow
 * only after it has been quiet for the memory period, and makeRoom evicts entries once the map
 * reaches capacity.
 */
#include "fwd_refused_flows.h"

#include <algorithm>

namespace kelvra::fwd {

RefusedFlows::Key RefusedFlows::tcp(const PacketView &syn)
{
    return Key {kProtocolTcp, syn.source, syn.destination, syn.tcpSequence};
}

RefusedFlows::Key RefusedFlows::udp(const PacketView &datagram)
{
    // Destination and sequence stay zero, so every datagram from one source maps to a single key.
    return Key {kProtocolUdp, datagram.source, Endpoint {}, 0};
}

std::size_t RefusedFlows::KeyHash::operator()(const Key &key) const noexcept
{
    const std::size_t flow = FlowKeyHash()(FlowKey {key.source, key.destination});
    // Packs sequence and protocol into one 64-bit value and mixes its hash into the flow hash.
    return flow ^ (std::hash<std::uint64_t>()((std::uint64_t(key.sequence) << 8) | key.protocol) * 31);
}

RefusedFlows::RefusedFlows(std::chrono::milliseconds memory, std::size_t capacity)
    : memory_(memory)
    , capacity_(std::max<std::size_t>(capacity, 1))
{
}

bool RefusedFlows::firstRefusal(const Key &key, Time now)
{
    std::lock_guard lock(mutex_);
    auto found = lastRefused_.find(key);
    if (found != lastRefused_.end()) {
        const bool stillTheSame = now - found->second < memory_;
        // The time is refreshed even for a repeat, so a flow refused steadily stays remembered and
        // is reported only once.
        found->second = now;
        return !stillTheSame;
    }
    if (lastRefused_.size() >= capacity_) {
        makeRoom(now);
    }
    lastRefused_.emplace(key, now);
    return true;
}

void RefusedFlows::makeRoom(Time now)
{
    // Expired entries go first; only if none expired is the entry refused longest ago removed,
    // found by a linear scan.
    std::erase_if(lastRefused_, [&](const auto &entry) { return now - entry.second >= memory_; });
    if (lastRefused_.size() < capacity_) {
        return;
    }
    auto oldest = std::min_element(
        lastRefused_.begin(), lastRefused_.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    lastRefused_.erase(oldest);
}

} // namespace kelvra::fwd
