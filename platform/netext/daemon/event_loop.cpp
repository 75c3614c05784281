/*
 * Runs the service's single-threaded poll loop. runOnce builds one pollfd list from the wake
 * eventfd and the read and write watches, and waits no longer than the nearest timer or the
 * caller's timeout. It then calls write callbacks, read callbacks, tasks posted from other threads
 * and due timers, in that order. Callbacks are held through shared_ptr, so a watch that removes
 * itself while running stays alive until it returns. Each timer entry is shared between the loop's
 * map and the caller's LoopTimer handle, and cancelling only marks it; fireDueTimers erases marked
 * entries on its next pass.
 */
#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kelvra::netext {

struct EventLoop::TimerEntry {
    Clock::MonotonicTime due;
    std::chrono::milliseconds interval {0};
    bool repeating = false;
    bool cancelled = false;
    Callback callback;
};

// Destroying the handle cancels the timer, so dropping the returned unique_ptr stops the callback
// from firing; the entry leaves the map on the next fireDueTimers.
class EventLoop::LoopTimer final : public TimerSource::Timer {
public:
    explicit LoopTimer(std::shared_ptr<TimerEntry> entry)
        : entry_(std::move(entry))
    {
    }
    ~LoopTimer() override { cancel(); }
    void cancel() override { entry_->cancelled = true; }
    bool active() const override { return !entry_->cancelled; }

private:
    std::shared_ptr<TimerEntry> entry_;
};

EventLoop::EventLoop(const Clock &clock)
    : clock_(clock)
    , wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

EventLoop::~EventLoop() = default;

void EventLoop::watch(int fd, std::function<void()> onReadable)
{
    // Replaces any earlier callback for fd; runOnce looks the callback up when it reaches fd, so a
    // replacement made during a round is the one called.
    watches_[fd] = std::make_shared<std::function<void()>>(std::move(onReadable));
}

void EventLoop::unwatch(int fd)
{
    watches_.erase(fd);
    writeWatches_.erase(fd);
}

void EventLoop::watchWritable(int fd, std::function<void()> onWritable)
{
    writeWatches_[fd] = std::make_shared<std::function<void()>>(std::move(onWritable));
}

void EventLoop::unwatchWritable(int fd)
{
    writeWatches_.erase(fd);
}

void EventLoop::post(std::function<void()> task)
{
    {
        std::lock_guard lock(postMutex_);
        // The mutex guards only posted_; the eventfd write that follows wakes a poll that may be
        // waiting without a timeout.
        posted_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof(one));
}

std::unique_ptr<TimerSource::Timer> EventLoop::singleShot(std::chrono::milliseconds delay, Callback callback)
{
    auto entry = std::make_shared<TimerEntry>();
    entry->due = clock_.monotonicNow() + delay;
    entry->callback = std::move(callback);
    timers_[nextTimerId_++] = entry;
    return std::make_unique<LoopTimer>(entry);
}

std::unique_ptr<TimerSource::Timer> EventLoop::repeating(std::chrono::milliseconds interval, Callback callback)
{
    auto entry = std::make_shared<TimerEntry>();
    entry->due = clock_.monotonicNow() + interval;
    // Zero or less would make the timer due on every round, so the repeat interval is at least 1
    // ms; the first due time still uses the caller's value, so repeating(0ms) fires on the next
    // round.
    entry->interval = std::max(interval, std::chrono::milliseconds(1));
    entry->repeating = true;
    entry->callback = std::move(callback);
    timers_[nextTimerId_++] = entry;
    return std::make_unique<LoopTimer>(entry);
}

// Gives -1 (poll waits without limit) when no live timer exists, otherwise the shortest wait,
// capped at 60 s so it fits poll's int; an overdue timer gives 0.
int EventLoop::millisUntilNextTimer() const
{
    int best = -1;
    const auto now = clock_.monotonicNow();
    for (const auto &[id, entry] : timers_) {
        if (entry->cancelled) {
            continue;
        }
        // Rounded up so poll does not wake before the timer is due and spin: 2.3 ms left gives 3,
        // 0.4 ms gives 1.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry->due - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

// Due entries are collected first and called afterwards, so callbacks may add or cancel timers
// without disturbing the map walk. A repeating timer's next due time counts from now, so a late
// round skips missed ticks rather than firing them in a burst.
void EventLoop::fireDueTimers()
{
    const auto now = clock_.monotonicNow();
    std::vector<std::shared_ptr<TimerEntry>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second->cancelled) {
            it = timers_.erase(it);
            continue;
        }
        if (it->second->due <= now) {
            due.push_back(it->second);
            if (!it->second->repeating) {
                it = timers_.erase(it);
                continue;
            }
            it->second->due = now + it->second->interval;
        }
        ++it;
    }
    for (const auto &entry : due) {
        // Checked again because an earlier callback in this batch may have cancelled this entry.
        if (!entry->cancelled) {
            if (!entry->repeating) {
                // Marked before the callback runs, so active() is already false inside it and a
                // cancel() there changes nothing.
                entry->cancelled = true;
            }
            auto callback = entry->callback;
            callback();
        }
    }
}

void EventLoop::runOnce(int timeoutMs)
{
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    for (const auto &[fd, callback] : watches_) {
        // One entry per descriptor: a descriptor with both watches asks for input and output in
        // the same entry.
        fds.push_back({fd, static_cast<short>(POLLIN | (writeWatches_.count(fd) != 0 ? POLLOUT : 0)), 0});
    }
    for (const auto &[fd, callback] : writeWatches_) {
        if (watches_.count(fd) == 0) {
            fds.push_back({fd, POLLOUT, 0});
        }
    }
    int timeout = millisUntilNextTimer();
    // The caller's timeout wins only when it is shorter than the timer wait or no timer exists.
    if (timeoutMs >= 0 && (timeout < 0 || timeoutMs < timeout)) {
        timeout = timeoutMs;
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    // EINTR falls through, so posted tasks and timers still run after a signal; any other poll
    // error ends the round without them.
    if (n < 0 && errno != EINTR) {
        return;
    }
    if (n > 0) {
        // Read only to clear readiness; the tasks themselves are taken from posted_ below.
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wakeFd_.get(), &count, sizeof(count));
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (revents == 0) {
                continue;
            }
            // Errors and hang-ups reach the write callback too, so a writer learns that the peer
            // is gone.
            if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                auto it = writeWatches_.find(fds[i].fd);
                if (it != writeWatches_.end()) {
                    auto callback = it->second; // keeps the callback alive if it unwatches itself
                    (*callback)();
                }
            }
            // Runs on any event but bare POLLOUT, and only for entries that asked for input; the
            // find misses when the write callback has just unwatched fd.
            if ((fds[i].events & POLLIN) != 0 && (revents & ~POLLOUT) != 0) {
                auto it = watches_.find(fds[i].fd);
                if (it != watches_.end()) {
                    auto callback = it->second;
                    (*callback)();
                }
            }
        }
    }
    // The swap takes every task posted so far; tasks posted while these run wait for the next
    // round, whose eventfd write keeps poll from sleeping.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(postMutex_);
        tasks.swap(posted_);
    }
    for (auto &task : tasks) {
        task();
    }
    fireDueTimers();
}

void EventLoop::run()
{
    while (!stopped_) {
        runOnce(-1);
    }
}

// The empty task's eventfd write wakes a poll blocked without a timeout, so run() sees stopped_ in
// its next check.
void EventLoop::stop()
{
    stopped_ = true;
    post([] {});
}

} // namespace kelvra::netext
