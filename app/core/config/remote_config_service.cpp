#include "remote_config_service.h"

#include "kelvra/system/bounded_json.h"

namespace kelvra::app {

RemoteConfigService::RemoteConfigService(std::shared_ptr<cloud::RemoteConfig> remoteConfig)
    : remoteConfig_(std::move(remoteConfig))
{
}

std::map<std::string, std::string> RemoteConfigService::defaults()
{
    return {
        {adPolicyKey, ads::AdPolicy::builtIn().toJson().dump()},
        {"min_supported_build", "0"},
        {"transport_override", ""},
    };
}

QCoro::Task<> RemoteConfigService::loadCachedOrDefaults()
{
    if (remoteConfig_) {
        remoteConfig_->setDefaults(defaults());
    }
    parseAdPolicy();
    co_return;
}

QCoro::Task<> RemoteConfigService::refresh()
{
    try {
        if (!remoteConfig_) {
            co_return;
        }
        remoteConfig_->setSettings(std::chrono::seconds(10), std::chrono::seconds(3600));
        co_await remoteConfig_->fetchAndActivate();
        parseAdPolicy();
    } catch (...) {
        // A failed fetch leaves the current policy.
    }
}

void RemoteConfigService::parseAdPolicy()
{
    if (!remoteConfig_) {
        return;
    }
    const std::string text = remoteConfig_->getString(adPolicyKey);
    if (text.empty()) {
        return;
    }
    const auto json = kelvra::json::parseBounded<nlohmann::ordered_json>(text);
    if (json.is_discarded()) {
        adPolicy_ = ads::AdPolicy::builtIn();
    } else if (json.is_object()) {
        adPolicy_ = ads::AdPolicy::fromJson(json);
    }
}

} // namespace kelvra::app
