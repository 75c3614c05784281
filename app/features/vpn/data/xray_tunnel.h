#pragma once

// The UI layer's one handle on the VPN tunnel: the bridge client and the system-extension client
// behind the controller's Tunnel operations, with the up flag and the streams fed by the host's
// status events.

#include "features/vpn/data/system_extension.h"
#include "features/vpn/domain/tunnel.h"
#include "kelvra/async/task.h"
#include "kelvra/system/clock.h"
#include "morvane_vless/morvane_vless.h"

#include <chrono>
#include <memory>
#include <string>

namespace kelvra::vpn {

class XrayTunnel final : public Tunnel {
public:
    static constexpr std::string_view providerBundleIdentifier = "com.kelvravpn.app";
    static constexpr std::chrono::seconds upAnswerLimit {2};

    struct Dependencies {
        std::shared_ptr<SystemExtension> systemExtension; // none: no extension channel
        morvane_vless::VlessPlatform *platform = nullptr; // none: the process-wide instance
        const Clock *clock = nullptr; // none: the system clock
        TimerSource *timers = nullptr; // required
    };

    XrayTunnel(std::string groupIdentifier, Dependencies dependencies);
    XrayTunnel(const XrayTunnel &) = delete;
    XrayTunnel &operator=(const XrayTunnel &) = delete;

    QCoro::Task<bool> requestPermission() override;
    // Raises MissingTunnelConfig before anything is sent, SystemExtensionNotApproved or
    // SystemExtensionUnavailable after the activation, and passes the bridge's errors on.
    QCoro::Task<> connect(const TransportProfile &profile) override;
    QCoro::Task<> disconnect() override;
    // Waits up to two seconds for the host to report the real state after subscribing: up, or
    // down in a status after its greeting.
    QCoro::Task<bool> isUpNow() override;

    bool up() const { return up_; }
    bool initialised() const { return initialised_; }
    const std::string &groupIdentifier() const { return groupIdentifier_; }

private:
    QCoro::Task<> initialise();
    QCoro::Task<> initialiseOnce();
    void onStatus(const morvane_vless::VlessStatus &status);
    void setUp(bool up);

    // Status callbacks hold this weakly; it goes when the facade goes.
    std::shared_ptr<XrayTunnel *> self_ = std::make_shared<XrayTunnel *>(this);
    std::string groupIdentifier_;
    std::shared_ptr<SystemExtension> systemExtension_;
    const Clock &clock_;
    TimerSource &timers_;
    morvane_vless::MorvaneVless bridge_;
    bool initialised_ = false;
    // Callers that come while "initializeVless" is on its way wait for that one: a second one
    // would subscribe again, and the host greets every subscription with a down event.
    async::SingleFlight<void> initialising_;
    bool up_ = false;
    int statusesSinceSubscribing_ = 0;
};

} // namespace kelvra::vpn
