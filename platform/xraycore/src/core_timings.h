#pragma once

// The bounds the core waits by; tests shorten them.

#include <chrono>

namespace kelvra::xraycore {

struct CoreTimings {
    std::chrono::milliseconds readinessLimit {10000}; // engine start until its first local inbound accepts
    std::chrono::milliseconds settleTime {1000}; // a start with no inbound to probe, or with its port taken already
    std::chrono::milliseconds stopGrace {3000}; // SIGTERM until SIGKILL
    std::chrono::milliseconds pollInterval {10};
    std::chrono::milliseconds requestLimit {10000}; // one delay request
    std::chrono::milliseconds statsLimit {5000}; // one statistics query
    std::chrono::seconds handshakeLimit {4}; // a local inbound's connection until its proxy handshake is done
};

CoreTimings coreTimings();
void setCoreTimings(const CoreTimings &timings);

} // namespace kelvra::xraycore
