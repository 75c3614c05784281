#pragma once

#include "kelvra/system/clock.h"

namespace kelvra::fwd {

// The clock the next runs take their time-outs from; nullptr goes back to the system clock.
// Tests move it to reach a time-out without waiting for it; set it only while no run is active.
void useClockForRuns(const Clock *clock);

} // namespace kelvra::fwd
