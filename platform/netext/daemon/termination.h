#pragma once

// How the service stops: SIGTERM (systemd's stop), SIGINT or SIGHUP end every session the way a
// stop request does, then the loop.

#include "event_loop.h"
#include "service.h"

namespace kelvra::netext {

// Blocks the stopping signals in the calling thread (call it before any other thread starts) and
// gives the descriptor they are read from.
UniqueFd blockStoppingSignals();

// Watches signals on loop: the first one shuts the service down and stops the loop once no
// extension runs; later ones change nothing.
void stopOnSignal(EventLoop &loop, Service &service, int signals);

} // namespace kelvra::netext
