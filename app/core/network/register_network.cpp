/*
 * Builds the relay machinery and the backend REST clients from one NetworkSettings.
 * registerNetwork creates a DoH discovery, an HTTP health probe and a preferences-backed store,
 * and hands them to one RelayResolver seeded with the API host. It loads the cached records, then
 * registers the resolver and two REST clients that share it. Each REST client gets its own
 * transport from newTransport.
 */
#include "core/network/register_network.h"

#include "core/network/interceptors/relay_host_interceptor.h"
#include "core/network/relay/doh_relay_discovery.h"
#include "core/network/relay/http_relay_probe.h"
#include "core/network/relay/prefs_relay_store.h"
#include "core/preference_keys.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/system/preferences.h"

namespace kelvra::app::network {

NetworkSettings NetworkSettings::fromDeployment(TimerSource &timers)
{
    NetworkSettings settings;
    settings.apiHost = std::string(deployment::apiHost);
    for (auto name : deployment::discoveryNames) {
        settings.discoveryNames.emplace_back(name);
    }
    for (auto url : deployment::publicDohResolvers) {
        settings.publicDohResolvers.emplace_back(url);
    }
    // The factory keeps a reference to timers, so the timer source must outlive every transport it
    // makes.
    settings.newTransport = [&timers] { return std::make_shared<QtHttpTransport>(timers); };
    return settings;
}

QUrl apiBaseUrl(const NetworkSettings &settings)
{
    return settings.addressing.url(QString::fromStdString(settings.apiHost));
}

std::shared_ptr<HttpRestClient> makeApiClient(
    const NetworkSettings &settings, std::shared_ptr<relay::RelayResolver> resolver, const Clock &clock)
{
    // RelayFeedbackClient sits under the REST client and reports transport errors and latency; the
    // interceptors rewrite the host before sending and report 5xx afterwards.
    auto transport = std::make_shared<RelayFeedbackClient>(settings.newTransport(), resolver, clock);
    return std::make_shared<HttpRestClient>(apiBaseUrl(settings), std::move(transport),
        std::vector<std::shared_ptr<RequestInterceptor>> {
            std::make_shared<RelayHostInterceptor>(resolver, settings.addressing.scheme)},
        std::vector<std::shared_ptr<ResponseInterceptor>> {std::make_shared<RelayFeedbackInterceptor>(resolver)});
}

void registerNetwork(ServiceLocator &locator, const NetworkSettings &settings, const Clock &clock)
{
    auto preferences = locator.get<Preferences>();
    auto discovery = std::make_shared<relay::DohRelayDiscovery>(
        relay::dohProviders(settings.addressing.url(QString::fromStdString(settings.apiHost), "/v1/net/resolve"),
            settings.publicDohResolvers),
        settings.newTransport, settings.lookupLimit);
    auto probe = std::make_shared<relay::HttpRelayProbe>(
        settings.newTransport(), settings.addressing, QStringLiteral("/health"), settings.probeLimit, clock);
    auto store = std::make_shared<relay::PrefsRelayStore>(preferences, preference_keys::relayEndpoints);
    auto resolver = std::make_shared<relay::RelayResolver>(std::vector<std::string> {settings.apiHost},
        settings.discoveryNames, std::move(discovery), std::move(probe), std::move(store), clock);
    // Cached records are merged before any client can ask the resolver for a host.
    resolver->loadCached();
    locator.registerSingleton<relay::RelayResolver>(resolver);
    locator.registerSingleton<RestClient>(makeApiClient(settings, resolver, clock));
    locator.registerSingleton<RestClient>(makeApiClient(settings, resolver, clock), tunnelClientName);
}

} // namespace kelvra::app::network
