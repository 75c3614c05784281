/*
 * Fires timers by hand. singleShot and repeating store an Entry under an ascending id in timers_
 * and share it with the returned ManualTimer handle. advance() repeatedly picks the earliest
 * active entry due by the target, moves elapsed_ to its due time and runs its callback. Cancelling
 * only marks an entry inactive, and advance() erases it on its next scan.
 */
#include "kelvra/testing/manual_clock.h"

#include <limits>

namespace kelvra::testing {

// due counts from monotonic zero; interval sets the next due time only when repeat is set.
struct ManualClock::Entry {
    std::chrono::nanoseconds due;
    std::chrono::milliseconds interval;
    bool repeat;
    bool active = true;
    Callback callback;
};

class ManualClock::ManualTimer final : public Timer {
public:
    explicit ManualTimer(std::shared_ptr<Entry> entry)
        : entry_(std::move(entry))
    {
    }
    // Destroying the handle cancels the timer, so callers keep the unique_ptr for as long as it
    // should stay pending.
    ~ManualTimer() override { cancel(); }
    void cancel() override { entry_->active = false; }
    bool active() const override { return entry_->active; }

private:
    std::shared_ptr<Entry> entry_;
};

ManualClock::ManualClock(WallTime wallStart)
    : wallStart_(wallStart)
{
}

std::unique_ptr<TimerSource::Timer> ManualClock::singleShot(std::chrono::milliseconds delay, Callback callback)
{
    auto entry = std::make_shared<Entry>(Entry {elapsed_ + delay, delay, false, true, std::move(callback)});
    timers_.emplace(nextId_++, entry);
    return std::make_unique<ManualTimer>(entry);
}

std::unique_ptr<TimerSource::Timer> ManualClock::repeating(std::chrono::milliseconds interval, Callback callback)
{
    // With a zero interval, due += interval would stay within the target, and advance() would
    // never stop, so the interval is raised to 1 ms.
    if (interval <= std::chrono::milliseconds::zero()) {
        interval = std::chrono::milliseconds(1);
    }
    auto entry = std::make_shared<Entry>(Entry {elapsed_ + interval, interval, true, true, std::move(callback)});
    timers_.emplace(nextId_++, entry);
    return std::make_unique<ManualTimer>(entry);
}

void ManualClock::advance(std::chrono::milliseconds by)
{
    const auto target = elapsed_ + by;
    for (;;) {
        // Find the earliest active timer due by the target (ties: created first).
        std::shared_ptr<Entry> next;
        // The map is rescanned after every firing, so timers that callbacks create or cancel are
        // seen. Ids ascend, and the strict < keeps the first-created timer among equal due times.
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (!it->second->active) {
                it = timers_.erase(it);
                continue;
            }
            if (it->second->due <= target && (!next || it->second->due < next->due)) {
                next = it->second;
            }
            ++it;
        }
        if (!next) {
            break;
        }
        // Example: a repeating 100 ms timer and advance(250) fire at 100 and 200; elapsed_ then
        // becomes 250, with the next due at 300.
        elapsed_ = std::max(elapsed_, next->due);
        if (next->repeat) {
            next->due += next->interval;
        } else {
            next->active = false;
        }
        auto callback = next->callback;
        callback();
    }
    elapsed_ = target;
}

void ManualClock::setWall(WallTime wall)
{
    // Example: with 5 s elapsed, setWall(W) makes wallStart_ W minus 5 s, so wallNow() returns W
    // while monotonicNow() is unchanged.
    wallStart_ = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::size_t ManualClock::pendingTimers() const
{
    std::size_t count = 0;
    // Cancelled entries remain in the map until the next advance(), so they are counted out here.
    for (const auto &[id, entry] : timers_) {
        count += entry->active ? 1 : 0;
    }
    return count;
}

} // namespace kelvra::testing
