#pragma once

// The monetization feature's place in the start-up's object graph.

#include "core/di/service_locator.h"
#include "features/monetization/ad_service.h"
#include "kelvra/system/clock.h"

#include <memory>
#include <string>

namespace kelvra::app::ads {

// The remote configuration's default ad policy text: the built-in policy.
std::string defaultPolicyText();

// Registers, as the process's ad policy, the one the registered remote configuration holds now
// (fixed for this run), then the ad gate over it.
void registerMonetization(ServiceLocator &locator);

// Registers the process's one ad source over the ads service; each load result goes to the
// registered analytics as "ad_load_result".
void registerAdSource(ServiceLocator &locator, std::shared_ptr<AdService> service, const Clock &clock);

} // namespace kelvra::app::ads
