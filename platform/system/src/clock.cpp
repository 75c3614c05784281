/*
 * Hands out one process-wide SystemClock that reads wall time from system_clock and monotonic time
 * from steady_clock; wallMillis goes through the virtual wallNow, so an override of wallNow
 * changes it too.
 */
#include "kelvra/system/clock.h"

namespace kelvra {

namespace {

class SystemClock final : public Clock {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

std::int64_t Clock::wallMillis() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
}

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace kelvra
