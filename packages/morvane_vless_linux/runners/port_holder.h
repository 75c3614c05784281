#pragma once

// Who holds a loopback port the proxy-only mode needs, said so that the user knows what to do.

#include <optional>
#include <string>
#include <sys/types.h>

namespace morvane_vless_linux {

// The listener on 127.0.0.1:port, as the kernel's socket diagnostics and this user's own
// processes name it.
struct PortHolder {
    std::optional<uid_t> owner; // nothing when no listener answers (bound, not listening)
    std::optional<pid_t> process; // one of this user's processes holding it
    std::string program; // that process's name
};
PortHolder portHolder(int port);

// "127.0.0.1:<port> is in use by ..." with who holds it (another user by uid, or this user's program
// by name) and what to do: close it, or change the profile's local port.
std::string portInUseText(int port, const PortHolder &holder, uid_t user);

} // namespace morvane_vless_linux
