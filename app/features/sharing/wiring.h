#pragma once

// Registers the sharing client, the host's sharing mode and the sharing controller:
//   SharingApi, SharingEngine, SharingController.

#include "core/di/service_locator.h"
#include "features/sharing/sharing_api.h"

namespace kelvra::channels {
class Messenger;
}

namespace kelvra::sharing {

// Expects the default RestClient and Preferences registered. The messenger (none: no host
// answers) must outlive the registrations.
void registerSharing(app::ServiceLocator &locator, channels::Messenger *messenger, SharingApi::TokenProvider token);

} // namespace kelvra::sharing
