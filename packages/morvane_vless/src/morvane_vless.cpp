/*
 * Forwards each bridge-client call to the chosen platform, adding only the stored status callback
 * on initialisation and the configuration's normalisation before a start.
 */
#include "morvane_vless/morvane_vless.h"

#include "morvane_vless/url/xray_config_validator.h"

namespace morvane_vless {

MorvaneVless::MorvaneVless(VlessPlatform::StatusCallback onStatus, VlessPlatform *platform)
    : onStatus_(std::move(onStatus))
    , platform_(platform)
{
}

VlessPlatform &MorvaneVless::platform()
{
    // Resolved on every call, so a process-wide instance installed after construction is still the
    // one used.
    return platform_ != nullptr ? *platform_ : VlessPlatform::instance();
}

QCoro::Task<> MorvaneVless::initializeVless(std::string groupIdentifier)
{
    co_await platform().initializeVless(std::move(groupIdentifier), onStatus_);
}

QCoro::Task<bool> MorvaneVless::requestPermission()
{
    co_return co_await platform().requestPermission();
}

QCoro::Task<> MorvaneVless::startVless(std::string config, bool proxyOnly, std::string remark)
{
    // A validation failure throws here, ending the task before anything reaches the platform.
    std::string normalized = normalizeXrayConfigText(config);
    co_await platform().startVless(std::move(normalized), proxyOnly, std::move(remark));
}

QCoro::Task<> MorvaneVless::stopVless()
{
    co_await platform().stopVless();
}

} // namespace morvane_vless
