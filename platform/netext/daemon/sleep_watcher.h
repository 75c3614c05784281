#pragma once

// Relays logind's PrepareForSleep signal to the service, when logind is on the system bus.

#include "event_loop.h"

#include <functional>
#include <memory>

namespace kelvra::netext {

class SleepWatcher {
public:
    // onSleep(true) before the machine sleeps, onSleep(false) after it wakes.
    SleepWatcher(EventLoop &loop, std::function<void(bool)> onSleep);
    ~SleepWatcher();

    // Connects to the system bus; false (and nothing relayed) when there is no bus or logind.
    bool start();

private:
    struct Bus;
    EventLoop &loop_;
    std::function<void(bool)> onSleep_;
    std::unique_ptr<Bus> bus_;
};

} // namespace kelvra::netext
