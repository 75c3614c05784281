#pragma once

// The consent service: resolves the user's consent state through the platform's consent service
// and keeps it in memory (nothing persisted) for the diagnostics. Never throws to its caller.

#include "features/consent/consent_platform.h"
#include "features/consent/consent_policy.h"
#include "kelvra/system/clock.h"

#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::app::consent {

class UmpConsentService {
public:
    static constexpr auto updateLimit = std::chrono::seconds(15);

    UmpConsentService(std::shared_ptr<ConsentPlatform> platform, TimerSource &timers);

    // Where no consent service exists at all (no handler), consent is not required and no
    // error is kept; any other failure gives status error with its text in lastError.
    QCoro::Task<ConsentStatus> resolve();
    QCoro::Task<bool> isPrivacyOptionsRequired();
    QCoro::Task<> showPrivacyOptions();

    ConsentStatus status() const { return status_; }
    bool canRequestAds() const { return canRequestAds_; }
    bool formShown() const { return formShown_; }
    const std::optional<std::string> &lastError() const { return lastError_; }
    int attempts() const { return attempts_; }
    std::optional<bool> formAvailable() const { return formAvailable_; }

private:
    QCoro::Task<ConsentStatus> resolveSteps();
    static std::string describe(const ConsentError &error);

    std::shared_ptr<ConsentPlatform> platform_;
    TimerSource &timers_;
    ConsentStatus status_ = ConsentStatus::unknown;
    bool canRequestAds_ = false;
    bool formShown_ = false;
    std::optional<std::string> lastError_;
    int attempts_ = 0;
    std::optional<bool> formAvailable_;
};

// The tracking-authorisation step: on this platform it asks nothing and calls nothing.
class AttService {
public:
    QCoro::Task<> request();
};

} // namespace kelvra::app::consent
