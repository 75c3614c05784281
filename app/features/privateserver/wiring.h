#pragma once

// The private-server feature's place in the start-up's object graph.

#include "core/di/service_locator.h"

namespace kelvra::privateserver {

// Registers the private-server client over the default REST client and the registered profile
// service's stored device token (it never registers the device).
void registerPrivateServerApi(app::ServiceLocator &locator);

} // namespace kelvra::privateserver
