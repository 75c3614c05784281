#pragma once

#include "kelvra/system/clock.h"

#include <cstdint>
#include <map>
#include <memory>

namespace kelvra::testing {

// A clock and timer source that only moves when a test calls advance(). Due timers fire in
// order of their due time (then of creation), each seeing the clock at its own due time.
class ManualClock final : public Clock, public TimerSource {
public:
    explicit ManualClock(WallTime wallStart = WallTime(std::chrono::milliseconds(1'700'000'000'000)));

    WallTime wallNow() const override { return wallStart_ + elapsed_; }
    MonotonicTime monotonicNow() const override { return MonotonicTime(elapsed_); }

    std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, Callback callback) override;
    std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, Callback callback) override;

    // Moves time forward, firing every timer that falls due on the way.
    void advance(std::chrono::milliseconds by);
    // Sets the wall clock alone (as when the user changes the system time).
    void setWall(WallTime wall);
    std::size_t pendingTimers() const;

private:
    struct Entry;
    class ManualTimer;

    std::chrono::nanoseconds elapsed_ {0};
    WallTime wallStart_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> timers_;
};

} // namespace kelvra::testing
