/*
 * Keeps the list of known relay hosts with their latency and failure records, and picks the one to
 * use. The list starts with the bootstrap hosts. It takes stored records from loadCached and newly
 * discovered hosts from refresh, which then probes every host and saves the list. reportSuccess
 * and reportFailure update single records from live traffic, and only a failure saves the list, in
 * the background. Hosts are matched without regard to case, and a record is always replaced whole.
 */
#include "core/network/relay/relay_resolver.h"

#include <algorithm>
#include <string_view>

namespace kelvra::app::relay {

namespace {

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Host names are matched without regard to letter case: a request's URL carries its host
// lower-cased, while a configured or discovered name may be written with capitals.
bool sameHost(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

} // namespace

RelayResolver::RelayResolver(std::vector<std::string> bootstrapHosts, std::vector<std::string> discoveryNames,
    std::shared_ptr<RelayDiscovery> discovery, std::shared_ptr<RelayProbe> probe, std::shared_ptr<RelayStore> store,
    const Clock &clock)
    : bootstrapHosts_(std::move(bootstrapHosts))
    , discoveryNames_(std::move(discoveryNames))
    , discovery_(std::move(discovery))
    , probe_(std::move(probe))
    , store_(std::move(store))
    , clock_(clock)
{
    seed();
}

void RelayResolver::seed()
{
    for (const auto &host : bootstrapHosts_) {
        // Seeding skips hosts already present, so calling seed again from loadCached or a refresh
        // never adds a host twice.
        if (!find(host)) {
            endpoints_.push_back(RelayEndpoint {host, std::nullopt, 0, std::nullopt});
        }
    }
}

RelayEndpoint *RelayResolver::find(const std::string &host)
{
    auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const auto &e) { return sameHost(e.host, host); });
    return it == endpoints_.end() ? nullptr : &*it;
}

void RelayResolver::put(RelayEndpoint endpoint)
{
    // A record whose host matches an existing one without regard to case replaces it, spelling
    // included.
    if (auto *existing = find(endpoint.host)) {
        *existing = std::move(endpoint);
    } else {
        endpoints_.push_back(std::move(endpoint));
    }
}

void RelayResolver::loadCached()
{
    seed();
    auto text = store_->read();
    if (!text || text->empty()) {
        return;
    }
    try {
        // Text that does not parse, or that is not an array, leaves only the seeded records;
        // elements that are not objects are skipped.
        auto json = nlohmann::ordered_json::parse(*text);
        if (!json.is_array()) {
            return;
        }
        for (const auto &element : json) {
            if (element.is_object()) {
                put(RelayEndpoint::fromJson(element));
            }
        }
    } catch (const std::exception &) {
        // A damaged entry ends the load; what came before it stays.
    }
}

std::optional<RelayEndpoint> RelayResolver::best(std::int64_t now) const
{
    if (endpoints_.empty()) {
        return std::nullopt;
    }
    std::vector<RelayEndpoint> measured;
    std::vector<RelayEndpoint> open;
    for (const auto &endpoint : endpoints_) {
        if (endpoint.barredAt(now)) {
            continue;
        }
        open.push_back(endpoint);
        if (endpoint.latencyMs) {
            measured.push_back(endpoint);
        }
    }
    if (!measured.empty()) {
        // stable_sort keeps list order among equal latencies: with a at 40 ms, b barred and c at
        // 40 ms, a wins.
        std::stable_sort(
            measured.begin(), measured.end(), [](const auto &a, const auto &b) { return *a.latencyMs < *b.latencyMs; });
        return measured.front();
    }
    if (!open.empty()) {
        // When no open host has a latency, the first bootstrap host that is open is preferred over
        // hosts found later.
        for (const auto &host : bootstrapHosts_) {
            auto it = std::find_if(open.begin(), open.end(), [&](const auto &e) { return sameHost(e.host, host); });
            if (it != open.end()) {
                return *it;
            }
        }
        return open.front();
    }
    // Every host is barred here, so the one whose bar ends first is returned.
    auto barred = endpoints_;
    std::stable_sort(barred.begin(), barred.end(), [](const auto &a, const auto &b) {
        return a.penalizedUntilEpochMs.value_or(0) < b.penalizedUntilEpochMs.value_or(0);
    });
    return barred.front();
}

std::string RelayResolver::current() const
{
    if (auto endpoint = best(nowMs())) {
        return endpoint->host;
    }
    return bootstrapHosts_.empty() ? std::string() : bootstrapHosts_.front();
}

void RelayResolver::reportSuccess(const std::string &host, std::optional<std::int64_t> latencyMs)
{
    // Unknown hosts are ignored. A success clears the failure count and the bar, keeps the stored
    // latency when none is given, and keeps the stored spelling of the host.
    auto *endpoint = find(host);
    if (!endpoint) {
        return;
    }
    *endpoint = RelayEndpoint {endpoint->host, latencyMs ? latencyMs : endpoint->latencyMs, 0, std::nullopt};
}

RelayEndpoint RelayResolver::failed(const RelayEndpoint &endpoint, std::int64_t now)
{
    const auto failures = endpoint.consecutiveFailures + 1;
    // The failure that brings the count to failureThreshold, and each one after it, moves the bar
    // to now + penaltyMs; earlier failures keep any existing bar. The latency is cleared either
    // way.
    auto bar
        = failures >= failureThreshold ? std::optional<std::int64_t>(now + penaltyMs) : endpoint.penalizedUntilEpochMs;
    return RelayEndpoint {endpoint.host, std::nullopt, failures, bar};
}

void RelayResolver::reportFailure(const std::string &host)
{
    auto *endpoint = find(host);
    if (!endpoint) {
        return;
    }
    *endpoint = failed(*endpoint, nowMs());
    // The save runs detached, so the caller does not wait for storage, and persist swallows its
    // own errors.
    async::detach(persist());
}

QCoro::Task<> RelayResolver::persist()
{
    try {
        auto array = nlohmann::ordered_json::array();
        for (const auto &endpoint : endpoints_) {
            array.push_back(endpoint.toJson());
        }
        co_await store_->write(array.dump());
    } catch (...) {
        // The records in memory stay; the next change tries again.
    }
}

QCoro::Task<> RelayResolver::refresh()
{
    return refreshFlight_.run([this] { return runRefresh(); });
}

QCoro::Task<> RelayResolver::runRefresh()
{
    seed();
    auto discovered = co_await discovery_->discover(discoveryNames_);
    for (auto &host : discovered) {
        if (!find(host)) {
            endpoints_.push_back(RelayEndpoint {std::move(host), std::nullopt, 0, std::nullopt});
        }
    }

    // Host names are copied first, and records are looked up again after the probes, because the
    // list may change while this coroutine is suspended.
    std::vector<std::string> hosts;
    for (const auto &endpoint : endpoints_) {
        hosts.push_back(endpoint.host);
    }
    std::vector<QCoro::Task<std::optional<std::int64_t>>> probes;
    probes.reserve(hosts.size());
    for (const auto &host : hosts) {
        probes.push_back(probe_->probe(host));
    }
    std::vector<std::optional<std::int64_t>> answers;
    for (auto &probe : probes) {
        try {
            answers.push_back(co_await std::move(probe));
        } catch (...) {
            answers.push_back(std::nullopt);
        }
    }

    const auto now = nowMs();
    // A probe answer replaces the record with the new latency and no failures or bar; no answer
    // counts as one more failure.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto *endpoint = find(hosts[i]);
        if (!endpoint) {
            continue;
        }
        *endpoint = answers[i] ? RelayEndpoint {hosts[i], answers[i], 0, std::nullopt} : failed(*endpoint, now);
    }
    co_await persist();
}

} // namespace kelvra::app::relay
