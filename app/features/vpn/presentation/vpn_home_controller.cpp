/*
 * Turns the VPN controller's state into the home screen's HomeConnection and passes the toggle
 * straight through. The controller's changed signal is forwarded, so after each change the screen
 * rereads connection(), selectedProfileId() and adPending() from the controller.
 */
#include "features/vpn/presentation/vpn_home_controller.h"

namespace kelvra::vpn {

HomePhase homePhaseOf(VpnPhase phase)
{
    switch (phase) {
    case VpnPhase::disconnected:
        return HomePhase::disconnected;
    case VpnPhase::awaitingPermission:
        return HomePhase::awaitingPermission;
    case VpnPhase::showingAd:
        return HomePhase::showingAd;
    case VpnPhase::connecting:
        return HomePhase::connecting;
    case VpnPhase::connected:
        return HomePhase::connected;
    case VpnPhase::disconnecting:
        return HomePhase::disconnecting;
    case VpnPhase::failed:
        return HomePhase::failed;
    }
    // Reached only for a value outside the listed enumerators, which then reads as disconnected.
    return HomePhase::disconnected;
}

HomeConnection homeConnectionOf(const VpnConnectionState &state)
{
    HomeConnection connection;
    connection.phase = homePhaseOf(state.phase);
    connection.profile = state.profile;
    connection.connectedSince = state.connectedSince;
    connection.downBytesPerSecond = state.downBytesPerSecond;
    connection.upBytesPerSecond = state.upBytesPerSecond;
    connection.failureReason = state.failureReason;
    // Whether the toggle can act comes from the controller state and is not worked out again here.
    connection.canToggle = state.canToggle();
    return connection;
}

VpnHomeController::VpnHomeController(VpnController &controller, QObject *parent)
    : HomeController(parent)
    , controller_(controller)
{
    // Every controller change, including selection, adPending and ad-state changes, becomes a home
    // screen change.
    QObject::connect(&controller_, &VpnController::changed, this, &HomeController::changed);
}

HomeConnection VpnHomeController::connection() const
{
    return homeConnectionOf(controller_.state());
}

std::optional<std::string> VpnHomeController::selectedProfileId() const
{
    return controller_.selectedProfileId();
}

bool VpnHomeController::adPending() const
{
    return controller_.adPending();
}

QCoro::Task<> VpnHomeController::toggle(std::vector<TransportProfile> profiles)
{
    return controller_.toggle(std::move(profiles));
}

} // namespace kelvra::vpn
