/*
 * Names the phases, applies partial changes to a connection state, and tells whether a toggle is
 * allowed now and how long the connection has run.
 */
#include "features/vpn/domain/vpn_connection_state.h"

namespace kelvra::vpn {

std::string_view nameOf(VpnPhase phase)
{
    switch (phase) {
    case VpnPhase::disconnected:
        return "disconnected";
    case VpnPhase::awaitingPermission:
        return "awaitingPermission";
    case VpnPhase::showingAd:
        return "showingAd";
    case VpnPhase::connecting:
        return "connecting";
    case VpnPhase::connected:
        return "connected";
    case VpnPhase::disconnecting:
        return "disconnecting";
    case VpnPhase::failed:
        return "failed";
    }
    // Reached only for a value outside the listed phases.
    return "disconnected";
}

VpnConnectionState VpnConnectionState::copyWith(const VpnStateChanges &changes) const
{
    VpnConnectionState next = *this;
    if (changes.phase) {
        next.phase = *changes.phase;
    }
    if (changes.profile) {
        // A given profile replaces the old one; VpnStateChanges offers no way to empty it.
        next.profile = changes.profile;
    }
    // The clear flag is checked first, so it wins over a connectedSince given in the same change.
    if (changes.clearConnectedSince) {
        next.connectedSince.reset();
    } else if (changes.connectedSince) {
        next.connectedSince = changes.connectedSince;
    }
    if (changes.bytesIn) {
        next.bytesIn = *changes.bytesIn;
    }
    if (changes.bytesOut) {
        next.bytesOut = *changes.bytesOut;
    }
    if (changes.downBytesPerSecond) {
        next.downBytesPerSecond = changes.downBytesPerSecond;
    }
    if (changes.upBytesPerSecond) {
        next.upBytesPerSecond = changes.upBytesPerSecond;
    }
    if (changes.clearFailure) {
        next.failureReason.reset();
    } else if (changes.failureReason) {
        next.failureReason = changes.failureReason;
    }
    return next;
}

bool VpnConnectionState::canToggle() const
{
    switch (phase) {
    case VpnPhase::disconnected:
    case VpnPhase::connected:
    case VpnPhase::failed:
        return true;
    case VpnPhase::awaitingPermission:
    case VpnPhase::showingAd:
    case VpnPhase::connecting:
    case VpnPhase::disconnecting:
        return false;
    }
    // Reached only for a value outside the listed phases.
    return false;
}

std::chrono::milliseconds VpnConnectionState::uptime(Clock::WallTime now) const
{
    if (!connectedSince) {
        return std::chrono::milliseconds::zero();
    }
    // Truncated to whole milliseconds; a now earlier than connectedSince gives a negative
    // duration.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *connectedSince);
}

} // namespace kelvra::vpn
