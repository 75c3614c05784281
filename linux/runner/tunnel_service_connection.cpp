#include "tunnel_service_connection.h"

#include <system_error>

namespace kelvra::host {

// Until the service's client library is part of the build, every activation fails the way an
// unreachable service does.
TunnelServiceActivator::ActivateCall tunnelServiceActivateCall()
{
    return [](const std::string &) -> std::string {
        throw std::system_error(std::make_error_code(std::errc::function_not_supported));
    };
}

} // namespace kelvra::host
