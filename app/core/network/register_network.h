#pragma once

// Builds the relay resolver and the backend REST clients once and registers them:
//   RelayResolver, RestClient (the default client, "apiClient"), RestClient named "tunnel".

#include "core/di/service_locator.h"
#include "core/network/host_addressing.h"
#include "core/network/http_transport.h"
#include "core/network/relay/relay_resolver.h"
#include "core/network/rest_client.h"
#include "kelvra/system/clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvra::app::network {

inline constexpr const char *tunnelClientName = "tunnel";

struct NetworkSettings {
    std::string apiHost;
    HostAddressing addressing;
    std::vector<std::string> discoveryNames;
    std::vector<std::string> publicDohResolvers;
    std::chrono::milliseconds lookupLimit {3000};
    std::chrono::milliseconds probeLimit {3000};
    // Makes a new HTTP client (each REST client, the probe and each discovery get their own).
    std::function<std::shared_ptr<HttpTransport>()> newTransport;

    // The deployment's API host, discovery names and resolvers over Qt Network.
    static NetworkSettings fromDeployment(TimerSource &timers);
};

// The backend's base URL: the API host, no path.
QUrl apiBaseUrl(const NetworkSettings &settings);

// One REST client over its own transport, wired to the resolver.
std::shared_ptr<HttpRestClient> makeApiClient(
    const NetworkSettings &settings, std::shared_ptr<relay::RelayResolver> resolver, const Clock &clock);

// Expects Preferences registered (the start-up registers them first).
void registerNetwork(ServiceLocator &locator, const NetworkSettings &settings, const Clock &clock);

} // namespace kelvra::app::network
