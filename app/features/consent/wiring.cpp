/*
 * Registers one shared UmpConsentService, built over the given platform and timers, and one
 * AttService in the locator as singletons.
 */
#include "features/consent/wiring.h"

#include "features/consent/ump_consent_service.h"

namespace kelvra::app::consent {

void registerConsent(ServiceLocator &locator, std::shared_ptr<ConsentPlatform> platform, TimerSource &timers)
{
    locator.registerSingleton<UmpConsentService>(std::make_shared<UmpConsentService>(std::move(platform), timers));
    locator.registerSingleton<AttService>(std::make_shared<AttService>());
}

} // namespace kelvra::app::consent
