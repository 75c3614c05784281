#pragma once

// What the relay resolver needs from the outside: host discovery, a health probe and storage.

#include <chrono>
#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::app::relay {

class RelayDiscovery {
public:
    virtual ~RelayDiscovery() = default;
    // The relay hosts published under the names, without repeats, in the order first seen.
    virtual QCoro::Task<std::vector<std::string>> discover(std::vector<std::string> names) = 0;
};

class RelayProbe {
public:
    virtual ~RelayProbe() = default;
    // Milliseconds the host took to answer, or nothing when it did not answer usably.
    virtual QCoro::Task<std::optional<std::int64_t>> probe(std::string host) = 0;
};

class RelayStore {
public:
    virtual ~RelayStore() = default;
    virtual std::optional<std::string> read() = 0;
    virtual QCoro::Task<> write(std::string text) = 0;
};

} // namespace kelvra::app::relay
