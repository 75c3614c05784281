#pragma once

#include "kelvra/system/clock.h"
#include "kelvra/system/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelvra::fwd {

// Something registered with an event loop; `fd` says which of its descriptors is ready.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void onEvent(int fd, std::uint32_t events) = 0;
};

// One registration: the handler and the descriptor (not owned), kept at a stable address.
struct Watch {
    EventHandler *handler = nullptr;
    int fd = -1;
};

// One epoll set and the loop over it, shared by the device's thread and each relay thread: wait,
// hand every ready descriptor to its handler, then the owner's after-batch step, and a sweep
// every interval (time-outs).
class EventLoop {
public:
    struct Steps {
        // Asked before every wait; false ends the loop.
        std::function<bool()> keepRunning;
        // After each batch of events; false ends the loop.
        std::function<bool()> afterEvents;
        // Every sweep interval.
        std::function<void()> sweep;
    };

    // False (errno set) when the epoll set cannot be made.
    bool open();
    void close() { epoll_.reset(); }

    bool watch(Watch &watch, std::uint32_t events);
    void unwatch(Watch &watch);

    // Runs until a step ends it: true, or false when waiting failed (errno says why).
    bool run(const Clock &clock, std::chrono::milliseconds sweepInterval, const Steps &steps);

private:
    UniqueFd epoll_;
};

} // namespace kelvra::fwd
