#pragma once

// The one connection state the screens read: the phase, the running connection's profile and
// time, the byte totals and speeds, and why the last attempt failed.

#include "features/vpn/domain/transport_profile.h"
#include "kelvra/system/clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::vpn {

enum class VpnPhase {
    disconnected, // the start, and after every disconnect; left by a toggle or a tunnel found up
    awaitingPermission, // a toggle asks for the VPN permission; left for connecting or failed
    showingAd, // never entered: the interstitial runs while connected (see adPending)
    connecting, // profiles are dialled one by one; left for connected or failed
    connected, // a profile's tunnel is up; left by a disconnect or the tunnel going down
    disconnecting, // the user's disconnect stops the tunnel; left for disconnected
    failed, // the last attempt ended without a tunnel; left by the next toggle
};

std::string_view nameOf(VpnPhase phase);

// The failure reasons of a tunnel that went down by itself while connected: its extension found
// that traffic stopped crossing it, or it was closed for a reason nobody here knows (an
// administrator's or another client's stop, a restart of the tunnel service).
inline constexpr const char *connectionLostReason = "connectionLost";
inline constexpr const char *tunnelClosedReason = "tunnelClosed";

// The steps of a connect plan.
enum class ConnectStep { dialling, showingAd };

// What copyWith changes: an absent field keeps the old value; an optional field is emptied only
// through its clear flag (clearFailure wins over a given failureReason).
struct VpnStateChanges {
    std::optional<VpnPhase> phase;
    std::optional<TransportProfile> profile;
    std::optional<Clock::WallTime> connectedSince;
    std::optional<std::int64_t> bytesIn;
    std::optional<std::int64_t> bytesOut;
    std::optional<double> downBytesPerSecond;
    std::optional<double> upBytesPerSecond;
    std::optional<std::string> failureReason;
    bool clearConnectedSince = false;
    bool clearFailure = false;
};

struct VpnConnectionState {
    VpnPhase phase = VpnPhase::disconnected;
    std::optional<TransportProfile> profile;
    std::optional<Clock::WallTime> connectedSince;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::optional<double> downBytesPerSecond;
    std::optional<double> upBytesPerSecond;
    std::optional<std::string> failureReason;

    bool operator==(const VpnConnectionState &) const = default;

    VpnConnectionState copyWith(const VpnStateChanges &changes) const;

    // False while an attempt or a disconnect runs.
    bool canToggle() const;
    // From connectedSince to now; zero without it.
    std::chrono::milliseconds uptime(Clock::WallTime now) const;
};

} // namespace kelvra::vpn
