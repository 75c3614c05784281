#pragma once

// The core services' places in the start-up's object graph. Each function builds one service
// over the ones registered before it and registers it.

#include "core/di/service_locator.h"
#include "core/review/review_prompt.h"
#include "core/time/device_time_zone.h"
#include "kelvra/cloud/cloud_services.h"
#include "kelvra/system/clock.h"
#include "kelvra/system/preferences.h"

#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::app {

// The opened preferences, or preferences in memory when none could be opened.
void registerPreferences(ServiceLocator &locator, std::shared_ptr<Preferences> opened);

void registerAnalytics(ServiceLocator &locator, const std::function<std::shared_ptr<cloud::Analytics>()> &instance);

void registerReviewPrompt(ServiceLocator &locator, std::shared_ptr<StoreReview> store, const Clock &clock);

// Loads the cached values or the defaults before registering the service.
QCoro::Task<> registerRemoteConfig(
    ServiceLocator &locator, std::shared_ptr<cloud::RemoteConfig> remoteConfig, std::string adPolicyDefault);

// Registers the time zone, then waits at most `limit` for its refresh.
QCoro::Task<> registerDeviceTimeZone(
    ServiceLocator &locator, DeviceTimeZone::Reader reader, TimerSource &timers, std::chrono::milliseconds limit);

} // namespace kelvra::app
