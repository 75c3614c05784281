#pragma once

// The home screen's view of the real VPN controller: its state as the screen reads it, and the
// toggle passed through.

#include "features/vpn/presentation/home_controller.h"
#include "features/vpn/presentation/vpn_controller.h"

namespace kelvra::vpn {

// The home screen's phase for each controller phase.
HomePhase homePhaseOf(VpnPhase phase);
HomeConnection homeConnectionOf(const VpnConnectionState &state);

class VpnHomeController final : public HomeController {
    Q_OBJECT
public:
    explicit VpnHomeController(VpnController &controller, QObject *parent = nullptr);

    HomeConnection connection() const override;
    std::optional<std::string> selectedProfileId() const override;
    bool adPending() const override;
    QCoro::Task<> toggle(std::vector<TransportProfile> profiles) override;

private:
    VpnController &controller_;
};

} // namespace kelvra::vpn
