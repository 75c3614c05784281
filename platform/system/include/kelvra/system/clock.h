#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kelvra {

// Wall and monotonic time. Every timed rule takes a Clock so tests can move time by hand.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonotonicTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime wallNow() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;

    // Milliseconds since the Unix epoch, the form stored in preferences.
    std::int64_t wallMillis() const;

    // The process-wide real clock.
    static Clock &system();
};

// One-shot and repeating timers. Callbacks run on the thread that owns the source
// (the event loop for the Qt source, the caller of advance() for the manual one).
class TimerSource {
public:
    using Callback = std::function<void()>;

    // A running timer; destroying it cancels it.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
        virtual bool active() const = 0;
    };

    virtual ~TimerSource() = default;
    [[nodiscard]] virtual std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, Callback callback) = 0;
    [[nodiscard]] virtual std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, Callback callback) = 0;
};

} // namespace kelvra
