/*
 * Wraps one epoll set: watch stores the Watch's address as the event's data, so run hands each
 * ready event straight to that Watch's handler with its descriptor. A Watch must therefore stay at
 * its address until it is unwatched. run never waits past the next sweep, so a sweep runs at most
 * one batch of events late.
 */
#include "fwd_event_loop.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>

namespace kelvra::fwd {

namespace {

// More ready descriptors than this are left for the next wait.
constexpr int kMaxEventsPerWait = 256;

} // namespace

bool EventLoop::open()
{
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    return epoll_.valid();
}

bool EventLoop::watch(Watch &watch, std::uint32_t events)
{
    epoll_event event {};
    event.events = events;
    event.data.ptr = &watch;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watch.fd, &event) == 0;
}

void EventLoop::unwatch(Watch &watch)
{
    if (watch.fd >= 0) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch.fd, nullptr);
    }
}

bool EventLoop::run(const Clock &clock, std::chrono::milliseconds sweepInterval, const Steps &steps)
{
    Clock::MonotonicTime nextSweep = clock.monotonicNow() + sweepInterval;
    epoll_event events[kMaxEventsPerWait];
    while (steps.keepRunning()) {
        // Rounding up keeps the wait from waking early: 0.3 ms left becomes 1 ms, where rounding
        // down would give 0 and spin until the sweep is due.
        auto untilSweep = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - clock.monotonicNow());
        int timeout = static_cast<int>(std::max<std::int64_t>(0, untilSweep.count()));
        int count = ::epoll_wait(epoll_.get(), events, kMaxEventsPerWait, timeout);
        // An interrupted wait returns -1 with EINTR; the loop skips no step and goes on to
        // afterEvents and the sweep check.
        if (count < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            Watch *watch = static_cast<Watch *>(events[i].data.ptr);
            watch->handler->onEvent(watch->fd, events[i].events);
        }
        if (!steps.afterEvents()) {
            return true;
        }
        if (clock.monotonicNow() >= nextSweep) {
            steps.sweep();
            // Timed from after the sweep, so a slow sweep cannot cause back-to-back sweeps.
            nextSweep = clock.monotonicNow() + sweepInterval;
        }
    }
    return true;
}

} // namespace kelvra::fwd
