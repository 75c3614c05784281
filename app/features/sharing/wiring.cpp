/*
 * Builds the sharing API, the Linux engine and the controller from the locator's REST client and
 * preferences, then registers all three as singletons. These objects hold plain references, so
 * each custom deleter captures the shared pointers of what its object refers to. That keeps those
 * dependencies alive until the holder itself is deleted.
 */
#include "features/sharing/wiring.h"

#include "features/sharing/sharing_controller.h"
#include "features/sharing/sharing_engine.h"
#include "kelvra/system/preferences.h"

namespace kelvra::sharing {

void registerSharing(app::ServiceLocator &locator, channels::Messenger *messenger, SharingApi::TokenProvider token)
{
    auto client = locator.get<vpn::RestClient>();
    auto preferences = locator.get<Preferences>();
    // Each holds references: what it refers to lives as long as it does.
    auto api = std::shared_ptr<SharingApi>(
        new SharingApi(*client, std::move(token)), [client](SharingApi *owned) { delete owned; });
    std::shared_ptr<SharingEngine> engine = std::make_shared<LinuxSharingEngine>(messenger);
    auto controller = std::shared_ptr<SharingController>(new SharingController(*api, *engine, *preferences),
        [api, engine, preferences](SharingController *owned) { delete owned; });
    locator.registerSingleton<SharingApi>(api);
    locator.registerSingleton<SharingEngine>(engine);
    locator.registerSingleton<SharingController>(controller);
}

} // namespace kelvra::sharing
