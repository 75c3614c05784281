// One host per user and display: later starts find the first and bring its window forward; the
// lock and the socket live only where this user alone can write, and only this user is believed.

#include "host_test_support.h"
#include "kelvra/testing/temp_dir.h"
#include "single_instance.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvra::host {
namespace {

using Claim = SingleInstance::Claim;

// A uid no one on this machine uses, for the other user.
uid_t otherUser()
{
    // Picked once per run from 42000 to 61999 and kept in a static, so the chown calls and the
    // child's setresuid in one run all name the same uid.
    static const uid_t uid = 42000 + std::random_device()() % 20000;
    return uid;
}

TEST(SingleInstanceTest, ASecondStartOnTheSameDisplayRaisesTheFirst)
{
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance");
    // Held by unique_ptr so that the first host can be destroyed halfway through the test.
    auto first = std::make_unique<SingleInstance>(runtime.path(), "DISPLAY-:1");
    int raised = 0;
    first->onActivationRequested = [&raised] { ++raised; };
    ASSERT_EQ(first->claim(), Claim::claimed);

    SingleInstance second(runtime.path(), "DISPLAY-:1");
    EXPECT_EQ(second.claim(), Claim::running);
    EXPECT_TRUE(second.activateRunning());
    // The request arrives on the event loop, so the count is checked only after the loop has run.
    EXPECT_TRUE(testing::runLoopUntil([&raised] { return raised == 1; }));

    // Same directory but another display string: a separate lock, so this one claims too.
    SingleInstance otherDisplay(runtime.path(), "WAYLAND_DISPLAY-wayland-0");
    EXPECT_EQ(otherDisplay.claim(), Claim::claimed) << "each display has a host of its own";

    // A host that ended never blocks the next start.
    first.reset();
    // The test expects the destroyed first host's lock to be free again, and the new owner to
    // answer later starts.
    SingleInstance next(runtime.path(), "DISPLAY-:1");
    EXPECT_EQ(next.claim(), Claim::claimed);
    SingleInstance later(runtime.path(), "DISPLAY-:1");
    EXPECT_EQ(later.claim(), Claim::running);
    EXPECT_TRUE(later.activateRunning());
}

TEST(SingleInstanceTest, NoHostRunningMeansNothingToRaise)
{
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance-none");
    SingleInstance alone(runtime.path(), "DISPLAY-:5");
    EXPECT_FALSE(alone.activateRunning());
}

// A host killed outright leaves its socket behind; the next start takes its place.
TEST(SingleInstanceTest, AKilledHostsLeftSocketIsTakenOverByTheNextStart)
{
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance-killed");
    int output[2];
    // O_CLOEXEC closes both pipe ends in the helper at exec; only stdout, which dup2 made without
    // that flag, stays open to the test.
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const pid_t killed = ::fork();
    if (killed == 0) {
        ::dup2(output[1], 1);
        ::execl(KELVRA_SINGLE_INSTANCE_HELPER, KELVRA_SINGLE_INSTANCE_HELPER, runtime.path().c_str(), "DISPLAY-:7",
            static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    char said[16] = {};
    // Eight bytes is exactly "claimed\n"; the zeroed sixteen-byte buffer keeps the text terminated
    // for the comparison.
    ASSERT_EQ(::read(output[0], said, 8), 8);
    ::close(output[0]);
    ASSERT_EQ(std::string(said), "claimed\n");
    // SIGKILL gives the helper no chance to clean up, which is what leaves its socket file on
    // disk.
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    // The test expects display "DISPLAY-:7" to appear as DISPLAY__7 in the socket name, under a
    // kelvra subdirectory.
    const auto socket = runtime.path() / "kelvra" / "instance-DISPLAY__7.socket";
    ASSERT_TRUE(std::filesystem::is_socket(socket)) << "the kill left the socket behind";

    SingleInstance stale(runtime.path(), "DISPLAY-:7");
    // A socket file alone, with no listener behind it, does not count as a running host.
    EXPECT_FALSE(stale.activateRunning()) << "nothing answers at the left socket";
    SingleInstance next(runtime.path(), "DISPLAY-:7");
    int raised = 0;
    next.onActivationRequested = [&raised] { ++raised; };
    // The leftover socket does not stop the new claim, and the following lines show the new host
    // answers on that path.
    ASSERT_EQ(next.claim(), Claim::claimed);
    SingleInstance later(runtime.path(), "DISPLAY-:7");
    EXPECT_EQ(later.claim(), Claim::running);
    EXPECT_TRUE(later.activateRunning());
    EXPECT_TRUE(testing::runLoopUntil([&raised] { return raised == 1; })) << "the next start answers";
}

TEST(SingleInstanceTest, WithoutAPrivateDirectoryNothingIsMadeWhereTheHostWasStarted)
{
    testing::hostApplication();
    kelvra::testing::TempDir startedFrom("host-single-instance-cwd");
    const auto previous = std::filesystem::current_path();
    // A relative path would resolve against the working directory, so the test moves into an empty
    // one where anything made would show.
    std::filesystem::current_path(startedFrom.path());
    // Both the empty path and a relative one must be refused without touching the disk.
    for (const char *directory : {"", "run/user"}) {
        SingleInstance relative(directory, "DISPLAY-:1");
        EXPECT_EQ(relative.claim(), Claim::unusable) << '"' << directory << '"';
        EXPECT_FALSE(relative.activateRunning()) << '"' << directory << '"';
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(startedFrom.path())) << "a lock or socket was made where the host started";
}

TEST(SingleInstanceTest, ThePrivateRuntimeDirectoryIsThisUsersAlone)
{
    kelvra::testing::TempDir root("host-runtime-dirs");
    // A private (0700) directory and a world-writable (0777) one are the plain cases of the table
    // below.
    const auto own = root.path() / "own";
    std::filesystem::create_directory(own);
    ::chmod(own.c_str(), 0700);
    const auto shared = root.path() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    // This is a directory symlink to the private one; given as XDG_RUNTIME_DIR itself, it is
    // refused.
    const auto link = root.path() / "link";
    std::filesystem::create_directory_symlink(own, link);
    // Private directories inside one whose entries others may rename: any of them could be swapped.
    const auto insideShared = shared / "run";
    std::filesystem::create_directory(insideShared);
    ::chmod(insideShared.c_str(), 0700);
    const auto groupShared = root.path() / "group";
    std::filesystem::create_directory(groupShared);
    ::chmod(groupShared.c_str(), 0770);
    const auto insideGroupShared = groupShared / "run";
    std::filesystem::create_directory(insideGroupShared);
    ::chmod(insideGroupShared.c_str(), 0700);
    // Sticky and world-writable, the mode of /tmp: others cannot rename entries they do not own,
    // so the private directory inside is accepted.
    const auto sticky = root.path() / "sticky";
    std::filesystem::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    const auto insideSticky = sticky / "run";
    std::filesystem::create_directory(insideSticky);
    ::chmod(insideSticky.c_str(), 0700);
    const auto tmp = root.path() / "tmp";
    std::filesystem::create_directory(tmp);
    // Calling with no XDG_RUNTIME_DIR returns the fallback and makes it; its last component gives
    // the runtime-<user> name used below.
    const std::string user = SingleInstance::privateRuntimeDirectory(nullptr, tmp).path->filename().string();
    const auto fallback = tmp / user;
    ASSERT_EQ(user.rfind("runtime-", 0), 0u) << user;
    // owner_all is mode 0700.
    EXPECT_EQ(std::filesystem::status(fallback).permissions(), std::filesystem::perms::owner_all)
        << "a missing fallback is made private";

    struct Case {
        const char *name;
        std::string xdg;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {"the session's own directory", own.string(), own},
        {"not set: the private fallback", "", fallback},
        {"a relative path: the fallback", "run/user", fallback},
        {"writable by others: the fallback", shared.string(), fallback},
        {"a link: the fallback", link.string(), fallback},
        {"inside a directory others may write to: the fallback", insideShared.string(), fallback},
        {"inside one its group may write to: the fallback", insideGroupShared.string(), fallback},
        {"inside a sticky one (as /tmp), the user's own", insideSticky.string(), insideSticky},
        {"a path through a link to the sticky one", (root.path() / "to-sticky" / "run").string(),
            root.path() / "to-sticky" / "run"},
    };
    // Made only now, after the table but before the lookups. A link earlier in the path to a
    // sticky directory is accepted and the path is returned as given, while a link as the
    // directory itself is not.
    std::filesystem::create_directory_symlink(sticky, root.path() / "to-sticky");
    for (const auto &c : cases) {
        EXPECT_EQ(SingleInstance::privateRuntimeDirectory(c.xdg.c_str(), tmp).path, c.expected) << c.name;
    }

    // The rest needs root to give the fallback to another uid.
    if (::geteuid() != 0) {
        return;
    }
    // Another user made the fallback first: there is no private place, and the reason says where.
    std::filesystem::remove(fallback);
    // Recreated by root, then handed to the other uid, so it exists but is not this user's.
    std::filesystem::create_directory(fallback);
    ASSERT_EQ(::chown(fallback.c_str(), otherUser(), otherUser()), 0);
    const RuntimeDirectory taken = SingleInstance::privateRuntimeDirectory(nullptr, tmp);
    EXPECT_EQ(taken.path, std::nullopt);
    EXPECT_NE(taken.problem.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << taken.problem;
    EXPECT_NE(taken.problem.find(fallback.string()), std::string::npos) << taken.problem;
}

// Only a lock that another host holds means "running": any other failure to take it is this start's
// own problem, said as such.
TEST(SingleInstanceTest, ALockThatCannotBeTakenIsAnErrorNotARunningHost)
{
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance-broken");
    // A directory where the lock file goes makes opening it fail with EISDIR, and the problem text
    // carries that error's message.
    std::filesystem::create_directories(runtime.path() / "kelvra" / "instance-DISPLAY__9.lock");
    SingleInstance broken(runtime.path(), "DISPLAY-:9");
    EXPECT_EQ(broken.claim(), Claim::unusable);
    EXPECT_NE(broken.problem().find("cannot be taken: Is a directory"), std::string::npos) << broken.problem();
}

// ":0.0" is the first screen of display ":0": the same display, so one host.
TEST(SingleInstanceTest, AScreenOfADisplayIsThatDisplay)
{
    struct Case {
        const char *value;
        const char *display;
    };
    // The rule these rows fix: a trailing .screen is dropped only after a numeric display number
    // that follows the last colon. "odd.name" has no colon and ":x.0" has no numeric display, so
    // both stay.
    const Case cases[] = {
        {":0", ":0"},
        {":0.0", ":0"},
        {":0.1", ":0"},
        {"localhost:10.0", "localhost:10"},
        {"unix:1", "unix:1"},
        {"[::1]:2.0", "[::1]:2"},
        {"odd.name", "odd.name"},
        {":x.0", ":x.0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SingleInstance::x11Display(c.value), c.display) << c.value;
    }

    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance-screens");
    // The environment is saved so it can be restored at the end; an empty saved value is restored
    // as unset.
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string savedWayland = wayland ? wayland : "";
    const char *x11 = std::getenv("DISPLAY");
    const std::string savedX11 = x11 ? x11 : "";
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":0", 1);
    // currentDisplay reads the environment when called, so each instance keeps the display set
    // just before it.
    SingleInstance first(runtime.path(), SingleInstance::currentDisplay());
    ::setenv("DISPLAY", ":0.0", 1);
    SingleInstance second(runtime.path(), SingleInstance::currentDisplay());
    // With WAYLAND_DISPLAY unset, both fall back to DISPLAY; :0 and :0.0 must share one lock.
    EXPECT_EQ(first.claim(), Claim::claimed);
    EXPECT_EQ(second.claim(), Claim::running) << "\":0.0\" counted as a display of its own";
    savedWayland.empty() ? ::unsetenv("WAYLAND_DISPLAY") : ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
    savedX11.empty() ? ::unsetenv("DISPLAY") : ::setenv("DISPLAY", savedX11.c_str(), 1);
}

// Another user made the lock's directory first and answers on the socket there.
TEST(SingleInstanceTest, AnotherUsersLockPlaceAndSocketAreNeverUsedNorBelieved)
{
    // Root is needed to chown the directory and to switch the child to another uid.
    KELVRA_REQUIRE_ROOT("acts as another user");
    testing::hostApplication();
    kelvra::testing::TempDir runtime("host-single-instance-other");
    ::chmod(runtime.path().c_str(), 0711); // the other user may pass through, as into /tmp
    const auto place = runtime.path() / "kelvra";
    std::filesystem::create_directory(place);
    // The kelvra directory the host would use now belongs to the other uid.
    ASSERT_EQ(::chown(place.c_str(), otherUser(), otherUser()), 0);
    const auto socketPath = place / "instance-DISPLAY__1.socket";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    // In the child, supplementary groups are dropped first and the gid is set before the uid,
    // since once the uid changes the child loses the right to change them.
    if (other == 0) {
        // The other user's program: listens on the socket, accepting whoever comes.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(otherUser(), otherUser(), otherUser()) != 0
            || ::setresuid(otherUser(), otherUser(), otherUser()) != 0) {
            ::_exit(1);
        }
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(listener, 8) != 0) {
            ::_exit(1);
        }
        // One byte on the pipe tells the parent that the socket is bound and listening.
        [[maybe_unused]] const auto written = ::write(ready[1], "r", 1);
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0) {
                ::close(client);
            }
        }
    }
    ::close(ready[1]);
    // An empty shared_ptr with a deleter acts as a scope guard: the child is killed and reaped
    // however the test leaves, an early ASSERT return included.
    const std::shared_ptr<void> ending(nullptr, [other](void *) {
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    });
    char word = 0;
    // Blocks until the child is listening, so the host's probe cannot race its bind.
    ASSERT_EQ(::read(ready[0], &word, 1), 1);
    ::close(ready[0]);

    SingleInstance host(runtime.path(), "DISPLAY-:1");
    // The listener accepts every connection, so reaching it is not enough to count as the running
    // host.
    EXPECT_FALSE(host.activateRunning()) << "another user's program was taken for the running host";
    EXPECT_EQ(host.claim(), Claim::unusable) << "the lock went into another user's directory";
}

} // namespace
} // namespace kelvra::host
