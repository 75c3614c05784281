/*
 * Registers the core services in the ServiceLocator one by one, each built from services
 * registered before it, so the calls must run in order. Preferences come first, because the review
 * prompt and the device time zone fetch them from the locator. The remote-config and time-zone
 * steps are coroutines that the caller must await.
 */
#include "core/wiring.h"

#include "core/analytics/analytics_service.h"
#include "core/config/remote_config_service.h"
#include "kelvra/async/task.h"

namespace kelvra::app {

void registerPreferences(ServiceLocator &locator, std::shared_ptr<Preferences> opened)
{
    // A store is registered even when opening failed, so later get<Preferences>() calls always
    // find one.
    locator.registerSingleton<Preferences>(opened ? std::move(opened) : std::make_shared<MemoryPreferences>());
}

void registerAnalytics(ServiceLocator &locator, const std::function<std::shared_ptr<cloud::Analytics>()> &instance)
{
    locator.registerSingleton<AnalyticsService>(AnalyticsService::create(instance));
}

void registerReviewPrompt(ServiceLocator &locator, std::shared_ptr<StoreReview> store, const Clock &clock)
{
    locator.registerSingleton<ReviewPrompt>(
        std::make_shared<ReviewPrompt>(locator.get<Preferences>(), std::move(store), clock));
}

QCoro::Task<> registerRemoteConfig(
    ServiceLocator &locator, std::shared_ptr<cloud::RemoteConfig> remoteConfig, std::string adPolicyDefault)
{
    auto service = std::make_shared<RemoteConfigService>(std::move(remoteConfig), std::move(adPolicyDefault));
    // The service is registered only after its cached values or defaults are loaded, so it is
    // never registered before that load completes.
    co_await service->loadCachedOrDefaults();
    locator.registerSingleton<RemoteConfigService>(service);
}

QCoro::Task<> registerDeviceTimeZone(
    ServiceLocator &locator, DeviceTimeZone::Reader reader, TimerSource &timers, std::chrono::milliseconds limit)
{
    auto timeZone = std::make_shared<DeviceTimeZone>(locator.get<Preferences>(), std::move(reader));
    // Registering before the wait makes the service reachable while the refresh runs and however
    // it ends. If the refresh is cut short, value() falls back to the stored name.
    locator.registerSingleton<DeviceTimeZone>(timeZone);
    co_await async::withTimeLimit(timers, limit, timeZone->refresh());
}

} // namespace kelvra::app
