/*
 * Builds the PrivateServerApi singleton from the locator's REST client and profile service and
 * registers it. The token callback reaches the profile service through a weak pointer, while the
 * deleter keeps the client alive as long as the api exists.
 */
#include "features/privateserver/wiring.h"

#include "core/network/rest_client.h"
#include "features/privateserver/private_server_api.h"
#include "features/vpn/data/profile_service.h"

namespace kelvra::privateserver {

void registerPrivateServerApi(app::ServiceLocator &locator)
{
    auto client = locator.get<vpn::RestClient>();
    // A weak pointer, so the api's token callback does not keep the profile service alive.
    std::weak_ptr<vpn::ProfileService> profiles = locator.get<vpn::ProfileService>();
    // The api holds a reference to its client: the client lives as long as the api does.
    auto api = std::shared_ptr<PrivateServerApi>(new PrivateServerApi(*client,
                                                     [profiles]() -> std::optional<std::string> {
                                                         // Once the profile service is gone the callback
                                                         // returns no token, and every api call then acts as
                                                         // for an unregistered device.
                                                         auto service = profiles.lock();
                                                         return service ? service->token() : std::nullopt;
                                                     }),
        [client](PrivateServerApi *owned) { delete owned; });
    locator.registerSingleton<PrivateServerApi>(std::move(api));
}

} // namespace kelvra::privateserver
