/*
 * Builds the ad policy from the remote configuration's current text and registers it along with a
 * gate over it. Separately registers the ad source, whose load results go to analytics only when
 * analytics was registered first.
 */
#include "features/monetization/wiring.h"

#include "core/analytics/analytics_service.h"
#include "core/config/remote_config_service.h"
#include "features/monetization/ad_gate.h"
#include "features/monetization/ad_source.h"
#include "kelvra/async/task.h"

namespace kelvra::app::ads {

std::string defaultPolicyText()
{
    return AdPolicy::builtIn().toJson().dump();
}

void registerMonetization(ServiceLocator &locator)
{
    auto remoteConfig = locator.get<RemoteConfigService>();
    // RemoteConfigService has to be registered before this runs, because it is fetched without an
    // isRegistered check. The gate gets *policy, the same object that is registered as the
    // singleton.
    auto policy = std::make_shared<AdPolicy>(AdPolicy::fromRemoteText(remoteConfig->adPolicyText()));
    locator.registerSingleton<AdPolicy>(policy);
    locator.registerSingleton<AdGate>(std::make_shared<AdGate>(*policy));
}

void registerAdSource(ServiceLocator &locator, std::shared_ptr<AdService> service, const Clock &clock)
{
    // The lambda holds a weak pointer, so it never keeps analytics alive. If no analytics was
    // registered, the pointer stays empty and every report does nothing.
    std::weak_ptr<AnalyticsService> analytics;
    if (locator.isRegistered<AnalyticsService>()) {
        analytics = locator.get<AnalyticsService>();
    }
    auto report = [analytics](const AdLoadResult &result) {
        if (auto events = analytics.lock()) {
            // The call is detached, so reporting never holds up the ad source. The error code is
            // widened to int64 only when one is present.
            async::detach(events->adLoadResult(std::string(nameOf(result.placement)),
                std::string(nameOf(formatOf(result.placement))), result.filled,
                result.errorCode ? std::optional<std::int64_t>(*result.errorCode) : std::nullopt, result.millis));
        }
    };
    locator.registerSingleton<AdMobAdSource>(
        std::make_shared<AdMobAdSource>(std::move(service), AdUnitIds(), clock, std::move(report)));
}

} // namespace kelvra::app::ads
