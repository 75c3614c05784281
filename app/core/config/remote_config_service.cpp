/*
 * Wraps an optional cloud::RemoteConfig: it installs defaults for the known keys, fetches when
 * asked and reads the ad policy text. Without a remote config, each method does nothing or returns
 * empty text.
 */
#include "core/config/remote_config_service.h"

namespace kelvra::app {

RemoteConfigService::RemoteConfigService(std::shared_ptr<cloud::RemoteConfig> remoteConfig, std::string adPolicyDefault)
    : remoteConfig_(std::move(remoteConfig))
    , adPolicyDefault_(std::move(adPolicyDefault))
{
}

std::map<std::string, std::string> RemoteConfigService::defaults() const
{
    // adPolicyDefault_ reaches readers only through these defaults; adPolicyText() never returns
    // it directly.
    return {
        {adPolicyKey, adPolicyDefault_},
        {"min_supported_build", "0"},
        {"transport_override", ""},
    };
}

QCoro::Task<> RemoteConfigService::loadCachedOrDefaults()
{
    if (remoteConfig_) {
        remoteConfig_->setDefaults(defaults());
    }
    co_return;
}

QCoro::Task<> RemoteConfigService::refresh()
{
    // The try also covers setSettings, so a failure there is swallowed as well.
    try {
        if (!remoteConfig_) {
            co_return;
        }
        remoteConfig_->setSettings(std::chrono::seconds(10), std::chrono::seconds(3600));
        co_await remoteConfig_->fetchAndActivate();
    } catch (...) {
        // A failed fetch leaves the active values.
    }
}

std::string RemoteConfigService::adPolicyText() const
{
    return remoteConfig_ ? remoteConfig_->getString(adPolicyKey) : std::string();
}

} // namespace kelvra::app
