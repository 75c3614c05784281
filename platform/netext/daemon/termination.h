#pragma once

// How the service stops: SIGTERM (systemd's stop), SIGINT or SIGHUP end every session the way a
// stop request does, then the loop; a second one ends what is left at once.

#include "event_loop.h"
#include "service.h"

namespace kelvra::netext {

// Blocks the stopping signals in the calling thread (call it before any other thread starts) and
// gives the descriptor they are read from.
UniqueFd blockStoppingSignals();

// Watches signals on loop: the first one shuts the service down and stops the loop once no
// extension runs; a later one ends the remaining sessions at once (their settings reverted, their
// extensions killed), after which the loop stops.
void stopOnSignal(EventLoop &loop, Service &service, int signals);

} // namespace kelvra::netext
