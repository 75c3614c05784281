/*
 * Checks FIFO order and nested sync on a serial ThreadQueue, delayed and cancelled work, the
 * utility pool growing past a blocked worker, and ManualQueue and RepeatingTimer advancing only by
 * hand.
 */
#include "kelvra/dispatch/dispatch.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kelvra::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(ThreadQueueTest, SerialQueueRunsInOrderAndSyncWaits)
{
    ThreadQueue queue("test.serial");
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        queue.async([&order, i] { order.push_back(i); });
    }
    // On a serial queue sync returns only after the 50 earlier items ran.
    queue.sync([&] { order.push_back(50); });
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i <= 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
    // A nested sync on the queue's own thread runs at once.
    bool nested = false;
    // The inner sync runs on the queue's own thread, so it takes the inline path rather than
    // waiting on itself.
    queue.sync([&] { queue.sync([&] { nested = true; }); });
    EXPECT_TRUE(nested);
}

TEST(ThreadQueueTest, DelayedWorkRunsLaterAndCancelledWorkNever)
{
    ThreadQueue queue("test.delayed");
    std::promise<void> ran;
    std::atomic<bool> cancelledRan {false};
    auto cancelled = queue.asyncAfter(20ms, [&] { cancelledRan = true; });
    const auto start = std::chrono::steady_clock::now();
    queue.asyncAfter(40ms, [&] { ran.set_value(); });
    // Cancelled long before its 20 ms; the 40 ms item shows the queue ran past it.
    cancelled->cancel();
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_FALSE(cancelledRan);
}

TEST(ThreadQueueTest, PoolKeepsServingWhileAWorkerBlocks)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    // This task holds a pool worker, so the next one finishes only if the pool starts another
    // thread.
    utilityPool().async([released] { released.wait(); });
    std::promise<void> other;
    utilityPool().async([&] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
    release.set_value();
}

TEST(ManualQueueTest, TimeMovesOnlyByHand)
{
    ManualQueue queue;
    std::vector<std::string> log;
    queue.asyncAfter(1500ms, [&] { log.push_back("late"); });
    queue.async([&] { log.push_back("now"); });
    auto item = queue.asyncAfter(1000ms, [&] { log.push_back("cancelled"); });
    item->cancel();
    // Only "now" is due at time 0.
    EXPECT_EQ(queue.runReady(), 1u);
    queue.advance(1499ms);
    EXPECT_EQ(log, std::vector<std::string>({"now"}));
    queue.advance(1ms);
    EXPECT_EQ(log, std::vector<std::string>({"now", "late"}));
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(RepeatingTimerTest, FiresFirstThenEveryIntervalUntilCancelled)
{
    ManualQueue queue;
    std::vector<long> firings;
    RepeatingTimer timer(queue, 2s, 60s, [&] { firings.push_back(queue.now().count()); });
    queue.advance(181s);
    // 181 s passes 2 s, 62 s and 122 s; the next firing, at 182 s, lies past the end.
    EXPECT_EQ(firings, std::vector<long>({2000, 62000, 122000}));
    timer.cancel();
    queue.advance(300s);
    EXPECT_EQ(firings.size(), 3u);
}

} // namespace
} // namespace kelvra::dispatch
