/*
 * Registers a PushService singleton over the locator's RestClient, which must already be
 * registered; the service holds that client by reference.
 */
#include "features/notifications/wiring.h"

namespace kelvra::notifications {

void registerPush(
    app::ServiceLocator &locator, PushService::Providers providers, std::shared_ptr<PushMessaging> messaging)
{
    auto client = locator.get<app::network::RestClient>();
    locator.registerSingleton<PushService>(
        std::make_shared<PushService>(*client, std::move(providers), std::move(messaging)));
}

} // namespace kelvra::notifications
