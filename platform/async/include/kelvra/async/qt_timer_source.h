#pragma once

#include "kelvra/system/clock.h"

namespace kelvra {

// Timers on the calling thread's Qt event loop.
class QtTimerSource final : public TimerSource {
public:
    std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, Callback callback) override;
    std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, Callback callback) override;

    // The process-wide source for the main loop.
    static QtTimerSource &instance();
};

} // namespace kelvra
