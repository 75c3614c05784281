#pragma once

// The host's sharing mode: this computer runs the sharing configuration in its own proxy core,
// reached over the VPN bridge's method channel.

#include "features/sharing/sharing_models.h"

#include <qcoro/qcorotask.h>

namespace kelvra::channels {
class Messenger;
}

namespace kelvra::sharing {

class SharingEngine {
public:
    virtual ~SharingEngine() = default;
    // Throws the host's error reply (or the missing handler) to the caller.
    virtual QCoro::Task<> start(ProviderConfig config) = 0;
    virtual QCoro::Task<> stop() = 0;
};

// "startSharing" and "stopSharing" on the "morvane_vless" channel.
class LinuxSharingEngine final : public SharingEngine {
public:
    // The messenger must outlive the engine; none: every call fails as a missing handler.
    explicit LinuxSharingEngine(channels::Messenger *messenger);

    QCoro::Task<> start(ProviderConfig config) override;
    QCoro::Task<> stop() override;

private:
    channels::Messenger *messenger_;
};

} // namespace kelvra::sharing
