#pragma once

// The connect road as the start-up builds it: the tunnel facade on the application group over the
// host's channels, one activation request of its own (not awaited), and the VPN controller over
// the ad gate and the transport selector.

#include "features/monetization/ad_gate.h"
#include "features/vpn/data/xray_tunnel.h"
#include "features/vpn/domain/transport_selector.h"
#include "features/vpn/presentation/vpn_controller.h"
#include "kelvra/channels/messenger.h"
#include "morvane_vless/vless_platform.h"

#include <memory>
#include <string_view>

namespace kelvra::vpn {

inline constexpr std::string_view applicationGroup = "QW7RK2MDXN.group.com.kelvravpn.app";

struct ConnectRoad {
    std::shared_ptr<morvane_vless::VlessPlatform> platform; // none without a messenger
    std::unique_ptr<XrayTunnel> tunnel;
    std::unique_ptr<VpnController> controller; // last: it listens to the tunnel
};

struct ConnectRoadParts {
    const app::ads::AdGate &adGate;
    const TransportSelector &selector;
    channels::Messenger *messenger; // none: no host channels answer (must outlive the road)
    const Clock &clock;
    TimerSource &timers;
    VpnController::LoadAd loadAd;
    VpnController::OnConnected onConnected;
};

// The controller's foreground check reads the application's state; its other hooks stay for the
// caller to set.
ConnectRoad buildConnectRoad(ConnectRoadParts parts);

} // namespace kelvra::vpn
