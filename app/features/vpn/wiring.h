#pragma once

// The VPN feature's places in the start-up's object graph.

#include "core/di/service_locator.h"

namespace kelvra::vpn {

// Registers the transport selector (12 h sticky window, 6 h re-probe, 2 failures, 15 min to 24 h
// back-off).
void registerTransportSelector(app::ServiceLocator &locator);

// Registers the profile service over the default REST client, the preferences and the registered
// device time zone, then its own imported servers (the same instance the service reads).
void registerProfiles(app::ServiceLocator &locator);

} // namespace kelvra::vpn
