#pragma once

// The host's rewrites of a profile's Xray configuration: the proxy-only configuration (local HTTP
// and SOCKS proxies plus traffic counters) and the delay-probe configuration (one local HTTP proxy
// on a given port, the profile's only inbound that runs), both over the runtime normalisation; and
// the reading of the core's counters.
//
// Every inbound the host runs listens on 127.0.0.1, whatever the configuration said, so no local
// proxy is ever reachable from the network; the engine's access log is always "none" and its log
// level at most "error", so no visited or failed destination reaches a log. The delay probe and the
// sharing core run without the engine's API, which they never read.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvane_vless_linux {

inline constexpr const char *localListenAddress = "127.0.0.1";
inline constexpr int defaultHttpProxyPort = 10809;
inline constexpr int defaultSocksProxyPort = 10808;
inline constexpr int defaultStatsApiPort = 10085;
// The most the host's engines log: above it they name destinations.
inline constexpr const char *engineLogLevel = "error";

// Member aliases moved to their lower-case names, "allowInsecure" removed at every depth, every
// "network" text in lower case.
nlohmann::ordered_json normalizeXrayRuntimeConfig(nlohmann::ordered_json value);

// A rewrite's outcome: the configuration text, or the error's description.
struct ConfigRewrite {
    std::string config;
    std::optional<std::string> error;
};

ConfigRewrite buildProxyOnlyConfig(std::string_view config);
ConfigRewrite buildDelayConfig(std::string_view config, int proxyPort);
// The sharing core's configuration: its engine log level capped, without the engine's API (which
// nothing of the host reads) and without inbounds (sharing needs none), nothing else changed; a
// text that is not a JSON object is given back as it is.
std::string buildSharingConfig(std::string_view config);

// The (upload, download) totals of a statistics answer ("name>>>value" lines); nothing for an
// empty answer.
std::optional<std::pair<std::int64_t, std::int64_t>> parseTrafficTotals(std::string_view stats);

} // namespace morvane_vless_linux
