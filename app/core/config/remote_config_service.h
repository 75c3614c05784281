#pragma once

// Reads the ad policy from the remote configuration. The start-up takes the policy held right
// after loadCachedOrDefaults() for the whole run; a policy that refresh() fetches later changes
// only this service's value and takes effect at the next launch.

#include "features/monetization/ad_policy.h"
#include "kelvra/cloud/cloud_services.h"

#include <memory>
#include <qcoro/qcorotask.h>

namespace kelvra::app {

class RemoteConfigService {
public:
    static constexpr const char *adPolicyKey = "ad_policy";

    explicit RemoteConfigService(std::shared_ptr<cloud::RemoteConfig> remoteConfig);

    // The defaults of every key, then the ad policy from the activated value (else the default).
    QCoro::Task<> loadCachedOrDefaults();
    // Fetches and activates (10 s limit, at most once an hour), then reads the ad policy again.
    // Never fails.
    QCoro::Task<> refresh();

    const ads::AdPolicy &adPolicy() const { return adPolicy_; }

    static std::map<std::string, std::string> defaults();

private:
    void parseAdPolicy();

    std::shared_ptr<cloud::RemoteConfig> remoteConfig_;
    ads::AdPolicy adPolicy_ = ads::AdPolicy::builtIn();
};

} // namespace kelvra::app
