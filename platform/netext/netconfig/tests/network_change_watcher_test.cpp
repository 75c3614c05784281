#include "kelvra/system/log.h"
#include "kelvra/testing/temp_dir.h"
#include "network_change_watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A wait that keeps failing at once (ENOMEM, EINVAL) is tried again after the pause, not in a
// loop, and logged once, then its end; what changed meanwhile is reported once it works again.
TEST(NetworkChangeWatcher, AWaitThatKeepsFailingPausesAndIsLoggedOnce)
{
    constexpr int failures = 5;
    constexpr auto pauseLength = std::chrono::milliseconds(40);
    std::mutex mutex;
    std::vector<std::string> lines;
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        std::lock_guard lock(mutex);
        lines.push_back(record.message);
    });
    std::vector<std::chrono::steady_clock::time_point> failed;
    auto wait = [&](pollfd *fds, nfds_t count, int timeout) {
        {
            std::lock_guard lock(mutex);
            if (failed.size() < failures) {
                failed.push_back(std::chrono::steady_clock::now());
                errno = failed.size() % 2 == 0 ? ENOMEM : EINVAL;
                return -1;
            }
        }
        return ::poll(fds, count, timeout);
    };
    kelvra::testing::TempDir dir;
    Reports reports;
    auto watcher = NetworkChangeWatcher::start(dir.path() / "resolv.conf", reports.handler(), pauseLength, wait);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(reports.awaitResolvConf(1)) << "nothing reported once the wait worked again";
    watcher.reset();
    kelvra::log::setSink({});

    ASSERT_EQ(failed.size(), static_cast<std::size_t>(failures));
    for (std::size_t i = 1; i < failed.size(); ++i) {
        EXPECT_GE(failed[i] - failed[i - 1], pauseLength) << "failure " << i << " came without a pause";
    }
    const auto count = [&](const std::string &text) {
        return std::count_if(
            lines.begin(), lines.end(), [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("waiting for network changes failed"), 1);
    EXPECT_EQ(count("waiting for network changes works again"), 1);
}

// A watcher stopped while it pauses after a failed wait stops at once, not after the pause.
TEST(NetworkChangeWatcher, StoppingDuringThePauseAfterAFailedWaitEndsItAtOnce)
{
    std::atomic<int> calls {0};
    auto wait = [&](pollfd *, nfds_t, int) {
        ++calls;
        errno = ENOMEM;
        return -1;
    };
    kelvra::testing::TempDir dir;
    Reports reports;
    auto watcher
        = NetworkChangeWatcher::start(dir.path() / "resolv.conf", reports.handler(), std::chrono::hours(1), wait);
    ASSERT_TRUE(watcher);
    for (int i = 0; i < 1000 && calls == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(calls, 1);
    const auto before = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(calls, 1);
}
