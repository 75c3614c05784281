#pragma once

// What the home screen tells the user when a connect ended with "extensionNeedsApproval": on
// Linux the tunnel service approves the packet-tunnel extension, and only an administrator can
// ask it to.

#include "features/vpn/data/system_extension.h"

#include <string_view>

namespace kelvra::vpn::approval_help {

inline constexpr std::string_view title = "One more step";
inline constexpr std::string_view command = "netextctl approve com.kelvravpn.app.XrayTunnel";
inline constexpr std::string_view text
    = "Kelvra needs an administrator's approval before it can create a VPN connection. Ask an administrator to run "
      "\"netextctl approve com.kelvravpn.app.XrayTunnel\" on this computer, then connect again.";
inline constexpr std::string_view retryLink = "I have allowed it — connect";

static_assert(command.ends_with(SystemExtension::extensionIdentifier));
static_assert(text.find(command) != std::string_view::npos);

} // namespace kelvra::vpn::approval_help
