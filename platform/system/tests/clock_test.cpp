/*
 * Exercises ManualClock: timers fire in due order as time is advanced by hand, each at its own due
 * time. Destroying or cancelling a timer stops it, callbacks may start new timers, and the wall
 * clock can be set apart from monotonic time.
 */
#include "kelvra/testing/manual_clock.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kelvra::testing::ManualClock;

TEST(ManualClock, FiresDueTimersInDueOrderAtTheirOwnTime)
{
    ManualClock clock;
    const auto start = clock.monotonicNow();
    std::vector<std::pair<std::string, std::chrono::milliseconds>> fired;
    // Each callback records its name and the clock's time since start at the moment it runs.
    auto record = [&](std::string name) {
        return [&, name] {
            fired.emplace_back(
                name, std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start));
        };
    };
    auto late = clock.singleShot(300ms, record("late"));
    auto early = clock.singleShot(100ms, record("early"));
    auto tick = clock.repeating(120ms, record("tick"));

    clock.advance(250ms);
    // Within 250 ms, early fires at 100 and tick at 120 and 240, each seeing the clock at its own
    // due time; late, due at 300, has not fired yet.
    EXPECT_EQ(fired, (decltype(fired) {{"early", 100ms}, {"tick", 120ms}, {"tick", 240ms}}));
    EXPECT_EQ(clock.monotonicNow() - start, 250ms);

    tick->cancel();
    // With tick cancelled, only late fires, at 300 ms.
    clock.advance(100ms);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired.back(), (std::pair<std::string, std::chrono::milliseconds> {"late", 300ms}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, DestroyingATimerCancelsItAndCallbacksMayStartTimers)
{
    ManualClock clock;
    int dropped = 0;
    int chained = 0;
    {
        auto timer = clock.singleShot(10ms, [&] { ++dropped; });
    }
    std::unique_ptr<kelvra::TimerSource::Timer> second;
    auto first = clock.singleShot(10ms, [&] { second = clock.singleShot(10ms, [&] { ++chained; }); });
    // first fires at 10 ms and starts second, due at 20 ms, so 15 ms is too early for it.
    clock.advance(15ms);
    EXPECT_EQ(chained, 0);
    clock.advance(5ms);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(chained, 1);
}

TEST(ManualClock, WallClockCanJumpWithoutMovingMonotonicTime)
{
    ManualClock clock;
    const auto mono = clock.monotonicNow();
    clock.setWall(kelvra::Clock::WallTime(std::chrono::milliseconds(5'000)));
    EXPECT_EQ(clock.wallMillis(), 5'000);
    EXPECT_EQ(clock.monotonicNow(), mono);
    // Advancing moves the wall clock too: 5,000 + 1,000.
    clock.advance(1s);
    EXPECT_EQ(clock.wallMillis(), 6'000);
}
