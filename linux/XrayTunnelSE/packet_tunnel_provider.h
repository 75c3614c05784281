#pragma once

#include "morvane_vless_packet_tunnel_provider.h"

namespace com_kelvravpn_app_XrayTunnel {

// The extension's provider class; everything it does comes from the tunnel support.
class PacketTunnelProvider final : public morvane_vless_linux::MorvaneVlessPacketTunnelProvider {
public:
    using MorvaneVlessPacketTunnelProvider::MorvaneVlessPacketTunnelProvider;
};

} // namespace com_kelvravpn_app_XrayTunnel
