#include "features/monetization/wiring.h"

#include "core/config/remote_config_service.h"
#include "features/monetization/ad_gate.h"

namespace kelvra::app::ads {

std::string defaultPolicyText()
{
    return AdPolicy::builtIn().toJson().dump();
}

void registerMonetization(ServiceLocator &locator)
{
    auto remoteConfig = locator.get<RemoteConfigService>();
    auto policy = std::make_shared<AdPolicy>(AdPolicy::fromRemoteText(remoteConfig->adPolicyText()));
    locator.registerSingleton<AdPolicy>(policy);
    locator.registerSingleton<AdGate>(std::make_shared<AdGate>(*policy));
}

} // namespace kelvra::app::ads
