#pragma once

// Puts the statistics routing rule first, so the host can read traffic counters whatever the
// server's own rules say.

#include "features/vpn/domain/transport_profile.h"

namespace kelvra::vpn {

// The configuration unchanged when it has no routing rules, defines its own "api" inbound, or
// already starts with the statistics rule; otherwise a copy whose rules begin with that rule,
// without any other statistics rule. The input is never modified.
Json hoistApiRoutingRule(const Json &config);

} // namespace kelvra::vpn
