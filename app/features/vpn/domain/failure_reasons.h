#pragma once

// Why a connect ended in the failed phase (or why the tunnel went down by itself): the words the
// VPN controller records in its state and the home screen reads back.

namespace kelvra::vpn::failure_reason {

// The VPN permission was refused.
inline constexpr const char *permissionDenied = "permissionDenied";
// No profile carries a configuration that can be dialled.
inline constexpr const char *noProfiles = "noProfiles";
// The packet-tunnel extension awaits an administrator's approval.
inline constexpr const char *extensionNeedsApproval = "extensionNeedsApproval";
// Every profile was dialled and none came up.
inline constexpr const char *dialFailed = "dialFailed";
// The tunnel service is not running, or this user may not use it.
inline constexpr const char *tunnelServiceNotRunning = "tunnelServiceNotRunning";
inline constexpr const char *tunnelServiceAccessDenied = "tunnelServiceAccessDenied";
// A tunnel that was connected went down by itself: its extension found that traffic stopped
// crossing it, or it was closed for a reason nobody here knows (an administrator's or another
// client's stop, a restart of the tunnel service).
inline constexpr const char *connectionLost = "connectionLost";
inline constexpr const char *tunnelClosed = "tunnelClosed";

} // namespace kelvra::vpn::failure_reason
