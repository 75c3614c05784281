#pragma once

// The bridge's platform interface and its channel implementation: the four tunnel commands on
// the "morvane_vless" method channel and the status subscription on "morvane_vless/status".

#include "kelvra/channels/messenger.h"
#include "morvane_vless/bridge_errors.h"
#include "morvane_vless/vless_status.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace morvane_vless {

class VlessPlatform {
public:
    using StatusCallback = std::function<void(const VlessStatus &)>;

    virtual ~VlessPlatform() = default;

    // Replaces the status subscription (events go to onStatus), then sends "initializeVless".
    virtual QCoro::Task<> initializeVless(std::string groupIdentifier, StatusCallback onStatus) = 0;
    // True only when the host granted it; a null answer reads as false.
    virtual QCoro::Task<bool> requestPermission() = 0;
    // Sends the configuration text as given (the caller normalises it first).
    virtual QCoro::Task<> startVless(std::string config, bool proxyOnly, std::string remark) = 0;
    virtual QCoro::Task<> stopVless() = 0;

    // The process-wide instance the bridge client talks to. The start-up installs the channel
    // implementation; without one every call fails as if no host plug-in were there.
    static VlessPlatform &instance();
    static void setInstance(std::shared_ptr<VlessPlatform> platform);
};

// Error replies raise PlatformError; not-implemented and no-handler raise MissingPluginError.
class VlessMethodChannelAdapter : public VlessPlatform {
public:
    // The messenger must outlive the adapter.
    explicit VlessMethodChannelAdapter(kelvra::channels::Messenger &messenger);

    QCoro::Task<> initializeVless(std::string groupIdentifier, StatusCallback onStatus) override;
    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<> startVless(std::string config, bool proxyOnly, std::string remark) override;
    QCoro::Task<> stopVless() override;

private:
    QCoro::Task<kelvra::channels::Value> invoke(std::string method, kelvra::channels::Value arguments);
    QCoro::Task<> resubscribe(StatusCallback onStatus);

    kelvra::channels::Messenger &messenger_;
    bool subscribed_ = false;
};

class MethodChannelVlessPlatform final : public VlessMethodChannelAdapter {
public:
    using VlessMethodChannelAdapter::VlessMethodChannelAdapter;
};

// The value of a reply, or the error it stands for.
kelvra::channels::Value valueOrThrow(const kelvra::channels::Reply &reply, std::string_view channel);

} // namespace morvane_vless
