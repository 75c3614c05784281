#pragma once

// The remote configuration: the defaults of every key, the values activated by an earlier fetch,
// and a fetch at most once an hour. It hands the ad policy over as its raw text; the
// monetization feature reads it. The start-up takes the text held right after
// loadCachedOrDefaults() for the whole run, so a policy that refresh() fetches later takes
// effect at the next launch.

#include "kelvra/cloud/cloud_services.h"

#include <map>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::app {

class RemoteConfigService {
public:
    static constexpr const char *adPolicyKey = "ad_policy";

    // `adPolicyDefault`: the ad policy's text while no fetched value is active.
    RemoteConfigService(std::shared_ptr<cloud::RemoteConfig> remoteConfig, std::string adPolicyDefault);

    // Sets the defaults of every key; the values an earlier fetch activated stay in force.
    QCoro::Task<> loadCachedOrDefaults();
    // Fetches and activates (10 s limit, at most once an hour). Never fails.
    QCoro::Task<> refresh();

    // The active ad policy text (its default until a fetched value is active); empty without a
    // remote configuration service.
    std::string adPolicyText() const;

    std::map<std::string, std::string> defaults() const;

private:
    std::shared_ptr<cloud::RemoteConfig> remoteConfig_;
    std::string adPolicyDefault_;
};

} // namespace kelvra::app
