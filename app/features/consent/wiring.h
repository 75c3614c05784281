#pragma once

// The consent feature's place in the start-up's object graph.

#include "core/di/service_locator.h"
#include "features/consent/consent_platform.h"
#include "kelvra/system/clock.h"

#include <memory>

namespace kelvra::app::consent {

// Registers the consent service over the platform's consent service, then the
// tracking-authorisation step.
void registerConsent(ServiceLocator &locator, std::shared_ptr<ConsentPlatform> platform, TimerSource &timers);

} // namespace kelvra::app::consent
