#include "kelvra/testing/temp_dir.h"
#include "network_change_watcher.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvra::netext;

namespace {

// Collects the watcher's reports; the handler answers as `follow` says.
class Reports {
public:
    NetworkChangeWatcher::Handler handler()
    {
        return [this](const NetworkChanges &changes) {
            std::lock_guard lock(mutex_);
            resolvConf_ += changes.resolvConf ? 1 : 0;
            changed_.notify_all();
            return follow_;
        };
    }

    // Waits (a bounded while) for at least `count` resolver reports.
    bool awaitResolvConf(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return resolvConf_ >= count; });
    }

    int resolvConf() const
    {
        std::lock_guard lock(mutex_);
        return resolvConf_;
    }

    void follow(bool follow)
    {
        std::lock_guard lock(mutex_);
        follow_ = follow;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int resolvConf_ = 0;
    bool follow_ = true;
};

} // namespace

// A write into the file that stays open and a mode change are changes too, not only a finished
// write or a replacement.
TEST(NetworkChangeWatcher, ReportsEveryKindOfChangeToTheResolverFile)
{
    kelvra::testing::TempDir dir;
    const auto path = dir.path() / "resolv.conf";
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    struct Case {
        const char *name;
        std::function<void()> change;
    };
    int writer = -1;
    const std::vector<Case> cases = {
        {"written in place, still open",
            [&] {
                writer = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                ASSERT_GE(writer, 0);
                ASSERT_EQ(::write(writer, "nameserver 192.168.50.53\n", 25), 25);
            }},
        {"mode changed", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
        {"renamed over",
            [&] {
                std::ofstream(dir.path() / "new") << "nameserver 192.168.50.53\n";
                std::filesystem::rename(dir.path() / "new", path);
            }},
    };
    Reports reports;
    auto watcher = NetworkChangeWatcher::start(path, reports.handler());
    ASSERT_TRUE(watcher);
    for (const Case &c : cases) {
        const int before = reports.resolvConf();
        c.change();
        EXPECT_TRUE(reports.awaitResolvConf(before + 1)) << c.name;
    }
    watcher.reset();
    ::close(writer);
}

// A change the handler could not follow (rtnetlink failed, the file could not be written) is
// reported again after the pause, with no further change needed, until it is followed.
TEST(NetworkChangeWatcher, AChangeNotFollowedIsReportedAgainUntilItIs)
{
    kelvra::testing::TempDir dir;
    const auto path = dir.path() / "resolv.conf";
    Reports reports;
    reports.follow(false);
    auto watcher = NetworkChangeWatcher::start(path, reports.handler(), std::chrono::milliseconds(20));
    ASSERT_TRUE(watcher);
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    ASSERT_TRUE(reports.awaitResolvConf(3)) << "reported once and never again";
    reports.follow(true);
    const int followed = reports.resolvConf() + 1;
    ASSERT_TRUE(reports.awaitResolvConf(followed));
    // Followed: no more reports without a change (a bounded look, well past several pauses).
    const int settled = reports.resolvConf();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports.resolvConf(), settled);
}
