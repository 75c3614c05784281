#pragma once

// The tunnel service's activation call as the host uses it.

#include "tunnel_service_activator.h"

namespace kelvra::host {

TunnelServiceActivator::ActivateCall tunnelServiceActivateCall();

} // namespace kelvra::host
