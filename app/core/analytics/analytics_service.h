#pragma once

// The only path for the UI layer's analytics events. Without an analytics instance every event
// is a silent no-op; a failed send prints one "[analytics] " line and never reaches the caller.

#include "kelvra/cloud/cloud_services.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::app {

class AnalyticsService {
public:
    // Takes the analytics instance; when that throws, prints "[analytics] unavailable: <error>"
    // and builds the service without one.
    static std::shared_ptr<AnalyticsService> create(const std::function<std::shared_ptr<cloud::Analytics>()> &instance);

    explicit AnalyticsService(std::shared_ptr<cloud::Analytics> instance)
        : instance_(std::move(instance))
    {
    }

    // Empty optional texts are left out, like absent ones.
    QCoro::Task<> connectAttempt();
    QCoro::Task<> connectSuccess(const std::string &region, const std::string &transport);
    QCoro::Task<> connectFailure(const std::string &reason);
    QCoro::Task<> disconnect(std::int64_t sessionSeconds);
    QCoro::Task<> tunnelUsable(std::optional<std::int64_t> millis, const std::string &region);
    QCoro::Task<> tunnelPartial(const std::string &stage, const std::string &region);
    QCoro::Task<> tunnelDead(const std::string &stage, const std::string &region);
    QCoro::Task<> serverSelected(const std::string &region);
    QCoro::Task<> adLoadResult(const std::string &placement, const std::string &format, bool filled,
        std::optional<std::int64_t> errorCode, std::int64_t millis);
    // A screen view for a named route (only the root route "/" is named).
    QCoro::Task<> screenView(const std::string &routeName);

    // The instance, for the root view's screen-view observer; null when there is none.
    std::shared_ptr<cloud::Analytics> instance() const { return instance_; }

private:
    QCoro::Task<> send(std::string name, nlohmann::ordered_json parameters);

    std::shared_ptr<cloud::Analytics> instance_;
};

} // namespace kelvra::app
