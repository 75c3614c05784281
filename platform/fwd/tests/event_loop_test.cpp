/*
 * Tests EventLoop under a manual clock. Pipes serve as descriptors, and a Recorder reads one byte
 * for each report and records which descriptor fired. Steps callbacks decide how many batches run
 * and move the clock so the sweep falls due.
 */
#include "fwd_event_loop.h"
#include "kelvra/testing/manual_clock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace kelvra::fwd {
namespace {

using namespace std::chrono_literals;

// Records which descriptors were reported ready, and drains them.
class Recorder final : public EventHandler {
public:
    // Reads the single byte each poke writes, so the descriptor stops being ready.
    void onEvent(int fd, std::uint32_t) override
    {
        char byte;
        ssize_t ignored = ::read(fd, &byte, 1);
        (void)ignored;
        ready.push_back(fd);
    }
    std::vector<int> ready;
};

struct Pipe {
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        out.reset(ends[0]);
        in.reset(ends[1]);
    }
    void poke() { EXPECT_EQ(::write(in.get(), "x", 1), 1); }
    UniqueFd out;
    UniqueFd in;
};

// Batch 1 reports only second, which was poked before the run; advancing the clock 100 ms then
// makes one sweep due. In batch 2 second is unwatched and both pipes are poked, so batch 3 reports
// first alone, and keepRunning stops the run after 3 batches.
TEST(EventLoop, HandsEachReadyDescriptorToItsHandlerAndSweepsWhenTheIntervalHasPassed)
{
    testing::ManualClock clock;
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    Recorder recorder;
    Pipe first;
    Pipe second;
    Watch firstWatch {&recorder, first.out.get()};
    Watch secondWatch {&recorder, second.out.get()};
    ASSERT_TRUE(loop.watch(firstWatch, EPOLLIN));
    ASSERT_TRUE(loop.watch(secondWatch, EPOLLIN));

    int batches = 0;
    int sweeps = 0;
    EventLoop::Steps steps;
    steps.keepRunning = [&] { return batches < 3; };
    steps.afterEvents = [&] {
        ++batches;
        if (batches == 1) {
            clock.advance(100ms); // the sweep falls due
        }
        if (batches == 2) {
            loop.unwatch(secondWatch);
            second.poke(); // no longer reported
            first.poke();
        }
        return true;
    };
    steps.sweep = [&] { ++sweeps; };

    second.poke();
    ASSERT_TRUE(loop.run(clock, 100ms, steps));
    EXPECT_EQ(recorder.ready, (std::vector<int> {second.out.get(), first.out.get()}));
    EXPECT_EQ(sweeps, 1);
}

TEST(EventLoop, AnAfterEventsStepThatSaysStopEndsTheRun)
{
    testing::ManualClock clock;
    EventLoop loop;
    ASSERT_TRUE(loop.open());
    int batches = 0;
    EventLoop::Steps steps;
    steps.keepRunning = [] { return true; };
    // Returns false on its second call, which ends the run; run still reports success.
    steps.afterEvents = [&] { return ++batches < 2; };
    steps.sweep = [] {};
    EXPECT_TRUE(loop.run(clock, 1ms, steps));
    EXPECT_EQ(batches, 2);
}

} // namespace
} // namespace kelvra::fwd
