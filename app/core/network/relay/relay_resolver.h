#pragma once

// Keeps one record per known backend host, ranks them by latency and recent failures, and says
// which host the next backend request should use. Learns hosts by discovery, measures them by
// probing, takes feedback from real requests, and keeps its records across launches.

#include "core/network/relay/relay_endpoint.h"
#include "core/network/relay/relay_ports.h"
#include "kelvra/async/task.h"
#include "kelvra/system/clock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::app::relay {

class RelayResolver {
public:
    static constexpr std::int64_t penaltyMs = 300'000;
    static constexpr std::int64_t failureThreshold = 2;

    RelayResolver(std::vector<std::string> bootstrapHosts, std::vector<std::string> discoveryNames,
        std::shared_ptr<RelayDiscovery> discovery, std::shared_ptr<RelayProbe> probe, std::shared_ptr<RelayStore> store,
        const Clock &clock);

    // Overlays the stored records on the bootstrap hosts. Called once, right after construction.
    void loadCached();

    // The host requests should use now.
    std::string current() const;

    void reportSuccess(const std::string &host, std::optional<std::int64_t> latencyMs = std::nullopt);
    void reportFailure(const std::string &host);

    // Discovery and probing; a call while one runs joins it.
    QCoro::Task<> refresh();

    // The records in the order they were first known.
    std::vector<RelayEndpoint> endpoints() const { return endpoints_; }

private:
    void seed();
    RelayEndpoint *find(const std::string &host);
    void put(RelayEndpoint endpoint);
    static RelayEndpoint failed(const RelayEndpoint &endpoint, std::int64_t nowMs);
    std::optional<RelayEndpoint> best(std::int64_t nowMs) const;
    QCoro::Task<> persist();
    QCoro::Task<> runRefresh();
    std::int64_t nowMs() const { return clock_.wallMillis(); }

    std::vector<std::string> bootstrapHosts_;
    std::vector<std::string> discoveryNames_;
    std::shared_ptr<RelayDiscovery> discovery_;
    std::shared_ptr<RelayProbe> probe_;
    std::shared_ptr<RelayStore> store_;
    const Clock &clock_;
    std::vector<RelayEndpoint> endpoints_;
    async::SingleFlight<void> refreshFlight_;
};

} // namespace kelvra::app::relay
