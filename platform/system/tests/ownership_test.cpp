/*
 * Tests that UniqueFd closes its descriptor once, in its last owner, through moves, reset and
 * release. Also tests that ScopeGuard runs its action on an early return and on an exception
 * unless dismissed.
 */
#include "kelvra/system/scope_guard.h"
#include "kelvra/system/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <utility>

namespace {

bool isOpen(int fd)
{
    // fcntl fails with EBADF only for a descriptor that is not open; any other outcome counts as
    // open.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int openDevNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesItsDescriptorExactlyOnceWhereverOwnershipMoves)
{
    int raw = openDevNull();
    ASSERT_GE(raw, 0);
    {
        kelvra::UniqueFd first(raw);
        kelvra::UniqueFd second(std::move(first));
        // A moved-from UniqueFd holds nothing.
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        kelvra::UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw)) << "a move does not close";
    }
    EXPECT_FALSE(isOpen(raw)) << "the last owner closed it";
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndReleaseGivesItUp)
{
    int a = openDevNull();
    int b = openDevNull();
    kelvra::UniqueFd fd(a);
    fd.reset(b);
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    // Resetting to the descriptor already held must not close it.
    fd.reset(b);
    EXPECT_TRUE(isOpen(b)) << "taking the descriptor already held keeps it open";
    int released = fd.release();
    EXPECT_EQ(released, b);
    EXPECT_FALSE(fd.valid());
    // After release the object holds nothing, so this reset closes nothing.
    fd.reset();
    EXPECT_TRUE(isOpen(b)) << "a released descriptor is the caller's";
    ::close(b);
}

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed)
{
    int runs = 0;
    // On failure the guard is still armed when the lambda returns, so the undo runs.
    auto setUp = [&](bool fail) {
        kelvra::ScopeGuard undo([&] { ++runs; });
        if (fail) {
            return false;
        }
        undo.dismiss();
        return true;
    };
    EXPECT_FALSE(setUp(true));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(setUp(false));
    EXPECT_EQ(runs, 1);
    try {
        kelvra::ScopeGuard undo([&] { ++runs; });
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(runs, 2) << "an exception leaving the scope runs it too";
}

} // namespace
