#pragma once

#include "core/di/service_locator.h"
#include "features/notifications/push_service.h"

namespace kelvra::notifications {

// Registers the PushService over the registered backend client and the given messaging service.
void registerPush(
    app::ServiceLocator &locator, PushService::Providers providers, std::shared_ptr<PushMessaging> messaging);

} // namespace kelvra::notifications
