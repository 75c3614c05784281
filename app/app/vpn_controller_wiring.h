#pragma once

// The connect road on the start-up's controller slot: the tunnel facade on the application
// group, one activation request of its own, and the VPN controller over the registered ad gate
// and transport selector, with the start-up's hooks read when they are called.

#include "app/service_slots.h"
#include "core/di/service_locator.h"
#include "features/vpn/data/tunnel_probe.h"
#include "features/vpn/presentation/connect_road.h"
#include "kelvra/channels/messenger.h"

#include <memory>
#include <string_view>

namespace kelvra::app {

vpn::TransportProfile toTransportProfile(const ServerProfile &profile);

// The post-connect probe over these pages, as the start-up reports it.
QCoro::Task<TunnelProbeOutcome> runTunnelProbe(std::vector<QUrl> pages, const Clock &clock, TimerSource &timers);

class VpnControllerAdapter final : public VpnControllerSlot {
public:
    struct Environment {
        channels::Messenger *messenger = nullptr; // none: no host channels answer
        const Clock *clock = nullptr; // none: the system clock
        TimerSource *timers = nullptr; // required
    };

    // Looks up the registered ad gate and transport selector.
    VpnControllerAdapter(ServiceLocator &locator, Environment environment);

    ControllerHooks &hooks() override { return hooks_; }
    QCoro::Task<> adoptRunningTunnel(std::optional<std::string> lastProfileId, std::vector<ServerProfile> profiles,
        std::optional<Clock::WallTime> since) override;

    vpn::VpnController &controller() { return *road_.controller; }
    vpn::XrayTunnel &tunnel() { return *road_.tunnel; }

private:
    ControllerHooks hooks_;
    std::shared_ptr<ads::AdGate> adGate_;
    std::shared_ptr<vpn::TransportSelector> selector_;
    vpn::ConnectRoad road_;
};

} // namespace kelvra::app
