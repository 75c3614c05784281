/*
 * Maps TCP flows to translated ports in a fixed range, both ways: byFlow_ from a flow's key to its
 * port, and byPort_ from a port to an entry holding the flow, its last-seen time, closing and
 * connecting flags and the sequence marks seen so far. Each method after the constructor takes
 * mutex_, and the Locked helpers run under it. An entry is open until release marks it closing. A
 * closing entry can lose its byFlow_ link to a newer connection on the same flow but keeps its
 * port. expire drops a closing entry after closingLinger_ and an open one after idleTimeout_
 * without traffic.
 */
#include "kelvra/fwd/fwd_nat.h"

namespace kelvra::fwd {

namespace {

// Moves `mark` on to `end` unless it is already further (in sequence-number order, which wraps).
void advance(std::optional<std::uint32_t> &mark, std::uint32_t end)
{
    // The wrapped difference read as signed orders the two: mark 0xFFFFFFF0 and end 0x10 differ by
    // 0x20, so the mark moves; an end that is behind gives a negative difference and an equal end
    // gives 0, and both keep the mark.
    if (!mark || static_cast<std::int32_t>(end - *mark) > 0) {
        mark = end;
    }
}

} // namespace

NatTable::NatTable(std::uint16_t firstPort, std::uint16_t lastPort, std::chrono::milliseconds idleTimeout,
    std::chrono::milliseconds closingLinger)
    : firstPort_(firstPort)
    , lastPort_(lastPort)
    , idleTimeout_(idleTimeout)
    , closingLinger_(closingLinger)
    , cursor_(firstPort)
{
}

std::optional<std::uint16_t> NatTable::allocateLocked()
{
    // Counted in size_t so the full range 0..65535 gives 65536 without overflow. Each port is
    // tried once, round-robin from cursor_: with ports 100..102, cursor 102 and 102 taken, it
    // tries 102, then wraps to 100.
    std::size_t range = std::size_t(lastPort_) - firstPort_ + 1;
    for (std::size_t tried = 0; tried < range; ++tried) {
        std::uint16_t port = cursor_;
        cursor_ = cursor_ == lastPort_ ? firstPort_ : static_cast<std::uint16_t>(cursor_ + 1);
        if (!byPort_.contains(port)) {
            return port;
        }
    }
    return std::nullopt;
}

void NatTable::eraseLocked(std::uint16_t port)
{
    auto it = byPort_.find(port);
    if (it == byPort_.end()) {
        return;
    }
    auto flow = byFlow_.find(it->second.flow);
    // The link is removed only while it still points here: once a new connection on the same flow
    // has its own port, that newer link must stay.
    if (flow != byFlow_.end() && flow->second == port) {
        byFlow_.erase(flow);
    }
    // A closing entry already left openCount_ in release, so it is not counted down twice.
    if (!it->second.closing) {
        --openCount_;
    }
    byPort_.erase(it);
}

std::optional<std::uint16_t> NatTable::lookupOrInsert(const FlowKey &flow, Time now)
{
    std::lock_guard lock(mutex_);
    auto found = byFlow_.find(flow);
    if (found != byFlow_.end()) {
        Entry &entry = byPort_.at(found->second);
        // An open mapping is reused, and its idle timer restarts.
        if (!entry.closing) {
            entry.lastSeen = now;
            return found->second;
        }
        // A new connection on a 4-tuple whose old one is still closing: the old mapping keeps its
        // port until it lingers out, the new connection gets a port of its own.
        byFlow_.erase(found);
    }
    // Empty once every port in the range is taken, lingering closing ones included.
    std::optional<std::uint16_t> port = allocateLocked();
    if (!port) {
        return std::nullopt;
    }
    byPort_.emplace(*port, Entry {flow, now, false});
    byFlow_.emplace(flow, *port);
    ++openCount_;
    return port;
}

// Unlike lookupOrInsert, a new port is refused once openCount_ reaches maxOpen; an open mapping is
// returned whatever the limit. fresh is set only for an entry made here.
NatTable::Admission NatTable::admit(const FlowKey &flow, Time now, std::size_t maxOpen)
{
    std::lock_guard lock(mutex_);
    Admission admission;
    auto found = byFlow_.find(flow);
    if (found != byFlow_.end()) {
        Entry &entry = byPort_.at(found->second);
        if (!entry.closing) {
            entry.lastSeen = now;
            admission.port = found->second;
            admission.connecting = entry.connecting;
            return admission;
        }
    }
    // Checked before the closing link is erased, so a refused packet leaves the table as it was.
    // Example: with maxOpen 2 and two open entries, a third flow gets no port.
    if (openCount_ >= maxOpen) {
        return admission;
    }
    if (found != byFlow_.end()) {
        byFlow_.erase(found); // only a closing entry: it keeps its port until it lingers out
    }
    std::optional<std::uint16_t> port = allocateLocked();
    if (!port) {
        return admission;
    }
    byPort_.emplace(*port, Entry {flow, now, false, true});
    byFlow_.emplace(flow, *port);
    ++openCount_;
    admission.port = port;
    admission.fresh = true;
    admission.connecting = true;
    return admission;
}

void NatTable::connected(std::uint16_t port)
{
    std::lock_guard lock(mutex_);
    auto found = byPort_.find(port);
    if (found != byPort_.end()) {
        found->second.connecting = false;
    }
}

// Returns the port and its connecting flag; closing entries match too, and nothing is made. A
// segment from the application moves the fromApplication mark to its end and the acknowledged mark
// to its acknowledgement, each only forward.
std::optional<std::pair<std::uint16_t, bool>> NatTable::find(
    const FlowKey &flow, Time now, std::optional<Segment> fromApplication)
{
    std::lock_guard lock(mutex_);
    auto found = byFlow_.find(flow);
    if (found == byFlow_.end()) {
        return std::nullopt;
    }
    Entry &entry = byPort_.at(found->second);
    entry.lastSeen = now;
    if (fromApplication) {
        advance(entry.sequences.fromApplication, fromApplication->end);
        if (fromApplication->acknowledgement) {
            advance(entry.sequences.acknowledged, *fromApplication->acknowledgement);
        }
    }
    return std::pair {found->second, entry.connecting};
}

std::optional<std::uint16_t> NatTable::lookup(const FlowKey &flow, Time now)
{
    std::lock_guard lock(mutex_);
    auto found = byFlow_.find(flow);
    if (found == byFlow_.end()) {
        return std::nullopt;
    }
    // This also pushes back a closing entry's linger.
    byPort_.at(found->second).lastSeen = now;
    return found->second;
}

std::optional<FlowKey> NatTable::flowForPort(std::uint16_t port, Time now)
{
    std::lock_guard lock(mutex_);
    auto found = byPort_.find(port);
    if (found == byPort_.end()) {
        return std::nullopt;
    }
    found->second.lastSeen = now;
    return found->second.flow;
}

std::optional<FlowKey> NatTable::towardApplication(std::uint16_t port, Time now, std::uint32_t segmentEnd)
{
    std::lock_guard lock(mutex_);
    auto found = byPort_.find(port);
    if (found == byPort_.end()) {
        return std::nullopt;
    }
    found->second.lastSeen = now;
    // The reverse lookup by port records how far data toward the application has gone.
    advance(found->second.sequences.towardApplication, segmentEnd);
    return found->second.flow;
}

void NatTable::noteSyn(std::uint16_t port, std::uint32_t synEnd)
{
    std::lock_guard lock(mutex_);
    auto found = byPort_.find(port);
    if (found != byPort_.end()) {
        // An unknown port is ignored.
        advance(found->second.sequences.fromApplication, synEnd);
    }
}

std::vector<std::pair<FlowKey, NatTable::Sequences>> NatTable::establishedFlows() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<FlowKey, Sequences>> flows;
    for (const auto &[port, entry] : byPort_) {
        // Closing entries are included; only those still connecting are left out.
        if (!entry.connecting) {
            flows.emplace_back(entry.flow, entry.sequences);
        }
    }
    return flows;
}

void NatTable::release(std::uint16_t port, Time now)
{
    std::lock_guard lock(mutex_);
    auto found = byPort_.find(port);
    // A second release does nothing, so openCount_ drops once per entry.
    if (found == byPort_.end() || found->second.closing) {
        return;
    }
    found->second.closing = true;
    // The linger is counted from the release.
    found->second.lastSeen = now;
    --openCount_;
}

void NatTable::remove(std::uint16_t port)
{
    std::lock_guard lock(mutex_);
    eraseLocked(port);
}

std::vector<std::uint16_t> NatTable::expire(Time now)
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> dropped;
    // Ports are collected first, because erasing during the range-for would invalidate its
    // iterator. With idleTimeout_ 60 s, an entry last seen at t=0 is dropped by expire at t=60 s,
    // since the test is >=.
    for (const auto &[port, entry] : byPort_) {
        auto limit = entry.closing ? closingLinger_ : idleTimeout_;
        if (now - entry.lastSeen >= limit) {
            dropped.push_back(port);
        }
    }
    for (std::uint16_t port : dropped) {
        eraseLocked(port);
    }
    return dropped;
}

std::size_t NatTable::size() const
{
    std::lock_guard lock(mutex_);
    // Closing entries count here; openCount leaves them out.
    return byPort_.size();
}

std::size_t NatTable::openCount() const
{
    std::lock_guard lock(mutex_);
    return openCount_;
}

} // namespace kelvra::fwd
