#pragma once

// What the adapter reads from a configuration it runs: where to see that the engine is ready, which
// local proxy carries delay requests, and where the statistics API listens.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelvra::xraycore {

struct LocalEndpoint {
    std::string host; // an IP literal to connect to
    int port = 0;
    bool operator==(const LocalEndpoint &) const = default;
};

struct ProxyEndpoint {
    enum class Kind { socks, http };
    Kind kind = Kind::socks;
    LocalEndpoint endpoint;
    std::string user; // the inbound's first account, when it asks for one
    std::string password;
    bool operator==(const ProxyEndpoint &) const = default;
};

struct ConfigurationSummary {
    std::optional<LocalEndpoint> firstLocalInbound;
    std::optional<ProxyEndpoint> delayProxy; // the first SOCKS inbound, else the first HTTP inbound
    std::optional<LocalEndpoint> statsApi;
};

ConfigurationSummary summarizeConfiguration(const nlohmann::ordered_json &configuration);

} // namespace kelvra::xraycore
