#pragma once

// The UI layer's handle on the host's VPN bridge. Every operation returns when the host has
// answered; error replies arrive as PlatformError, an absent host as MissingPluginError.

#include "morvane_vless/vless_platform.h"

namespace morvane_vless {

class MorvaneVless {
public:
    // Talks to VlessPlatform::instance() unless a platform is given (which must outlive this).
    explicit MorvaneVless(VlessPlatform::StatusCallback onStatus, VlessPlatform *platform = nullptr);

    QCoro::Task<> initializeVless(std::string groupIdentifier);
    QCoro::Task<bool> requestPermission();
    // Validates and cleans the configuration text first; a structural fault raises
    // std::invalid_argument before anything is sent.
    QCoro::Task<> startVless(std::string config, bool proxyOnly, std::string remark);
    QCoro::Task<> stopVless();

private:
    VlessPlatform &platform();

    VlessPlatform::StatusCallback onStatus_;
    VlessPlatform *platform_;
};

} // namespace morvane_vless
