// One host per user and display: later starts find the first and bring its window forward.

#include "host_test_support.h"
#include "kelvra/testing/temp_dir.h"
#include "single_instance.h"

#include <gtest/gtest.h>

namespace kelvra::host {
namespace {

TEST(SingleInstanceTest, ASecondStartOnTheSameDisplayRaisesTheFirst)
{
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance");
    auto first = std::make_unique<SingleInstance>(runtime.path(), "DISPLAY-:1");
    int raised = 0;
    first->onActivationRequested = [&raised] { ++raised; };
    ASSERT_TRUE(first->claim());

    SingleInstance second(runtime.path(), "DISPLAY-:1");
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.activateRunning());
    EXPECT_TRUE(testing::runLoopUntil([&raised] { return raised == 1; }));

    SingleInstance otherDisplay(runtime.path(), "WAYLAND_DISPLAY-wayland-0");
    EXPECT_TRUE(otherDisplay.claim()) << "each display has a host of its own";

    // A host that ended (or crashed, leaving its socket) never blocks the next start.
    first.reset();
    SingleInstance next(runtime.path(), "DISPLAY-:1");
    EXPECT_TRUE(next.claim());
    SingleInstance later(runtime.path(), "DISPLAY-:1");
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(later.activateRunning());
}

TEST(SingleInstanceTest, NoHostRunningMeansNothingToRaise)
{
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance-none");
    SingleInstance alone(runtime.path(), "DISPLAY-:5");
    EXPECT_FALSE(alone.activateRunning());
}

} // namespace
} // namespace kelvra::host
