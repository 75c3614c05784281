/*
 * Registers the VPN feature's transport selector and profile service as singletons in the service
 * locator. The profile service is built from the REST client, preferences and device time zone
 * already in the locator.
 */
#include "features/vpn/wiring.h"

#include "core/network/rest_client.h"
#include "core/time/device_time_zone.h"
#include "features/vpn/data/profile_service.h"
#include "features/vpn/domain/transport_selector.h"
#include "kelvra/system/preferences.h"

namespace kelvra::vpn {

void registerTransportSelector(app::ServiceLocator &locator)
{
    locator.registerSingleton<TransportSelector>(std::make_shared<TransportSelector>());
}

void registerProfiles(app::ServiceLocator &locator)
{
    auto client = locator.get<RestClient>();
    auto preferences = locator.get<Preferences>();
    auto timeZone = locator.get<app::DeviceTimeZone>();
    // The service holds references: its client and preferences live as long as it does.
    auto service = std::shared_ptr<ProfileService>(
        new ProfileService(*client, *preferences, [timeZone] { return timeZone->value(); }),
        [client, preferences](ProfileService *owned) { delete owned; });
    locator.registerSingleton<ProfileService>(service);
    // The aliasing constructor shares the service's ownership, so the service stays alive while
    // anything holds its imported servers.
    locator.registerSingleton<importserver::ImportedServers>(
        std::shared_ptr<importserver::ImportedServers>(service, &service->importedServers()));
}

} // namespace kelvra::vpn
