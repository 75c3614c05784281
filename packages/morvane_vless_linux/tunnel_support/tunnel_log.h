#pragma once

// The extension's two log forms: "debug" lines go to the tunnel debug log, the others to the
// journal through the extension's logger.

#include "tunnel_runtime.h"

#include <string_view>

namespace morvane_vless_linux {

inline void debugLog(std::string_view message)
{
    TunnelDebugStore::shared().append(message);
}
inline void infoLog(std::string_view message)
{
    tunnelLog().info(message);
}
inline void errorLog(std::string_view message)
{
    tunnelLog().error(message);
}
inline void faultLog(std::string_view message)
{
    tunnelLog().fault(message);
}
inline void debugAndInfo(std::string_view message)
{
    debugLog(message);
    infoLog(message);
}

} // namespace morvane_vless_linux
