// The host's debug file and the reading of the extension's log tails.

#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/temp_dir.h"
#include "plugin_debug_log.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readAll(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Replaces the file's content.
void writeAll(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class DebugStore : public ::testing::Test {
protected:
    // A manual clock, so every timestamp the store writes is exactly the start instant plus
    // however far a test advanced the clock.
    kelvra::testing::ManualClock clock {kelvra::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
    kelvra::testing::TempDir dir {"bridge-debug-log"};
    PluginDebugStore store {clock};
    // The name the store uses when no one else holds it.
    fs::path file() const { return dir.path() / "morvane_vless_app_debug.log"; }
};

// The old content is replaced when the store is configured. A line appended before any
// configuration never reaches the file.
TEST_F(DebugStore, StartsAfreshWithItsHeaderAndTimeStampsEachEntry)
{
    writeAll(file(), "old run\n");
    store.append("before any configuration"); // unified log only
    store.configure(dir.path());
    store.append("one");
    clock.advance(std::chrono::seconds(61));
    // The entry's second line is written as is after the stamped first line, with no stamp of its
    // own. Its stamp is 61 s after the first entry's.
    store.append("two\nlines");
    EXPECT_EQ(
        readAll(file()), "MorvaneVless app debug log\n2023-11-14T22:13:20Z one\n2023-11-14T22:14:21Z two\nlines\n");
    // Configuring again starts the file afresh with only its header.
    store.configure(dir.path());
    EXPECT_EQ(readAll(file()), "MorvaneVless app debug log\n");
}

TEST_F(DebugStore, NoContainerMeansNoFileAndTheOldFileStays)
{
    store.configure(dir.path());
    store.append("kept");
    // With no container, the appends that follow are dropped, the file already written stays as it
    // was, and the store names no file.
    store.configure(std::nullopt);
    store.append("dropped");
    EXPECT_EQ(readAll(file()), "MorvaneVless app debug log\n2023-11-14T22:13:20Z kept\n");
    EXPECT_FALSE(store.filePath());
}

TEST_F(DebugStore, LinesWrittenWhileTheContainerIsLookedUpArePlacedInOrder)
{
    // beginConfigure hands out a generation. Lines appended while it is pending are held until
    // finishConfigure.
    auto generation = store.beginConfigure();
    store.append("first");
    auto later = store.beginConfigure(); // a second configuration overtakes the first lookup
    store.append("second");
    // An older generation is ignored, so nothing is written for it.
    store.finishConfigure(generation, dir.path()); // stale: ignored
    EXPECT_FALSE(fs::exists(file()));
    store.finishConfigure(later, dir.path());
    // Only the line appended after the latest beginConfigure is written; "first", held before it,
    // is not.
    EXPECT_EQ(readAll(file()), "MorvaneVless app debug log\n2023-11-14T22:13:20Z second\n");
}

TEST_F(DebugStore, IsCutBackPastItsCapAndKeepsWholeLines)
{
    store.configure(dir.path());
    const std::string line(99, 'x');
    // About 3000 lines of over 100 bytes each, far past the cap, so the file must be cut more than
    // once.
    for (int i = 0; i < 3000; ++i) {
        store.append(line);
    }
    const auto content = readAll(file());
    // After the cut the file is no larger than the cap and no smaller than half the retained size.
    // It still starts with the header and a stamped entry, and ends on a line feed.
    EXPECT_LE(content.size(), PluginDebugStore::maxFileBytes);
    EXPECT_GE(content.size(), PluginDebugStore::retainedBytes / 2);
    EXPECT_EQ(content.rfind("MorvaneVless app debug log\n2023-11-14T22:13:20Z ", 0), 0u);
    EXPECT_EQ(content.back(), '\n');
}

TEST_F(DebugStore, TheCutKeepsTheNewestEntriesWhole)
{
    store.configure(dir.path());
    constexpr int count = 3000;
    for (int number = 1; number <= count; ++number) {
        store.append("entry " + std::to_string(number) + " " + std::string(80, 'x'));
        // The clock moves one second per entry, so entry n is stamped at the start plus n-1
        // seconds. This lets each surviving line's stamp be checked against its own number.
        clock.advance(std::chrono::seconds(1));
    }
    std::istringstream content(readAll(file()));
    std::string line;
    ASSERT_TRUE(std::getline(content, line));
    EXPECT_EQ(line, "MorvaneVless app debug log");
    std::vector<int> numbers;
    while (std::getline(content, line)) {
        // "2023-11-14T22:13:20Z entry 17 xxx..."
        ASSERT_GE(line.size(), 21u) << line;
        // The first 21 characters are the 20-character stamp and a space. "entry " fills the next
        // six, so the number starts at offset 27.
        EXPECT_EQ(line.substr(0, 21),
            isoTimestamp(kelvra::Clock::WallTime(std::chrono::seconds(1'700'000'000))
                + std::chrono::seconds(std::stoi(line.substr(27)) - 1))
                + " ")
            << line;
        ASSERT_EQ(line.substr(21, 6), "entry ") << line;
        numbers.push_back(std::stoi(line.substr(27)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), count) << "the newest entry is kept";
    EXPECT_GT(numbers.front(), 1) << "the oldest entries are gone";
    for (std::size_t index = 1; index < numbers.size(); ++index) {
        ASSERT_EQ(numbers[index], numbers[index - 1] + 1) << "entries run without a gap";
    }
    EXPECT_LE(std::filesystem::file_size(file()), PluginDebugStore::maxFileBytes);
}

TEST_F(DebugStore, AnEntryCutInItsMiddleLosesItsContinuationLines)
{
    store.configure(dir.path());
    for (int number = 1; number <= 400; ++number) {
        // Each entry has two continuation lines. A cut that lands inside an entry must drop its
        // remaining continuation lines, so the first line after the header is always a stamped
        // entry line.
        store.append("entry " + std::to_string(number) + "\n" + std::string(1500, 'c') + "\n" + std::string(100, 'c'));
    }
    std::istringstream content(readAll(file()));
    std::string header;
    std::string first;
    ASSERT_TRUE(std::getline(content, header));
    ASSERT_TRUE(std::getline(content, first));
    EXPECT_EQ(first.rfind("2023-11-14T22:13:20Z entry ", 0), 0u) << first;
    EXPECT_NE(first, "2023-11-14T22:13:20Z entry 1") << "the oldest entry is gone";
    EXPECT_NE(readAll(file()).find("entry 400\n"), std::string::npos) << "the newest entry is kept";
}

TEST_F(DebugStore, AFifoInPlaceOfTheFileNeverBlocksAnAppend)
{
    store.configure(dir.path());
    fs::remove(file());
    // A FIFO takes the log's place after the store has been configured.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Another member of the group holds it open and never reads.
    const int holder = ::open(file().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    auto appending = std::async(std::launch::async, [this] {
        // About 2000 entries of over 120 bytes each, well past the 64 KiB a Linux pipe buffers by
        // default.
        for (int number = 0; number < 2000; ++number) {
            store.append("entry " + std::to_string(number) + " " + std::string(100, 'x'));
        }
    });
    const bool finished = appending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished) {
        // Drain the FIFO so the blocked writer can end.
        char buffer[65536];
        // Drains until the appending task ends, so a blocked append cannot hang the test.
        while (appending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            [[maybe_unused]] auto got = ::read(holder, buffer, sizeof buffer);
        }
    }
    ::close(holder);
    EXPECT_TRUE(finished) << "append blocked on a FIFO";
}

TEST(SharedDebugLog, FifosAndOtherNonRegularFilesAreSkippedWithoutWaiting)
{
    kelvra::testing::TempDir dir("bridge-shared-fifo");
    const auto tunnelLog = dir.path() / "morvane_vless_tunnel_debug.log";
    ASSERT_EQ(::mkfifo(tunnelLog.c_str(), 0600), 0);
    // A FIFO at the tunnel log's name and a directory at the forwarder log's name; neither may be
    // read, and the result is nothing.
    fs::create_directory(dir.path() / "fwd-socks5-tunnel.log");
    auto reading = std::async(std::launch::async, [&dir] { return readSharedDebugLog(dir.path(), ::geteuid()); });
    const bool finished = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished) {
        // A writer lets the blocked open go on.
        const int writer = ::open(tunnelLog.c_str(), O_WRONLY);
        reading.wait();
        ::close(writer);
    }
    ASSERT_TRUE(finished) << "reading blocked on a FIFO";
    EXPECT_FALSE(reading.get());
}

TEST_F(DebugStore, NeverFollowsALinkPlantedInTheContainer)
{
    store.configure(dir.path());
    const auto target = dir.path() / "elsewhere";
    writeAll(target, "untouched\n");
    fs::remove(file());
    // A link at the log's name pointing at another file: the append must leave that file
    // untouched.
    fs::create_symlink(target, file());
    store.append("entry");
    EXPECT_EQ(readAll(target), "untouched\n");
}

TEST(LogTail, Readings)
{
    kelvra::testing::TempDir dir("bridge-log-tail");
    const auto file = dir.path() / "log";
    struct Case {
        std::string name;
        std::string content;
        std::size_t maxLines;
        std::optional<std::string> text;
    };
    // Each line is 100 bytes, so big is 700 * 100 = 70000 bytes, which is larger than the
    // 65536-byte window.
    const std::string line(99, 'a'); // 100 bytes with its line feed
    std::string big;
    for (int i = 0; i < 700; ++i) {
        big += line + "\n";
    }
    // In the 65537-byte case, the window starts one byte in, at "d\n". That partial first line is
    // dropped and the run of e's remains. fileSize is always the whole file's size, not the
    // window's.
    const std::vector<Case> cases {
        {"empty lines dropped, last lines kept", "1\n\n2\n3\n", 2, "2\n3"},
        {"only line feeds", "\n\n\n", 10, std::nullopt},
        {"exactly 65536 bytes read whole", "b\n" + std::string(65534, 'c'), 10, "b\n" + std::string(65534, 'c')},
        {"65537 bytes: the partial first line is dropped", "dd\n" + std::string(65534, 'e'), 10,
            std::string(65534, 'e')},
        {"no line feed in the window: all of it", std::string(70000, 'f'), 10, std::string(65536, 'f')},
        {"not UTF-8", "ok\n\xff\n", 10, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(file, c.content);
        auto tail = boundedSharedLogTail(file, 65536, c.maxLines, ::geteuid());
        ASSERT_EQ(tail.has_value(), c.text.has_value());
        if (tail) {
            EXPECT_EQ(tail->text, *c.text);
            EXPECT_EQ(tail->fileSize, c.content.size());
        }
    }
    writeAll(file, big);
    auto tail = boundedSharedLogTail(file, 65536, 200, ::geteuid());
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->fileSize, 70000u);
    // 200 lines of 100 bytes, less the final line feed, gives 19999 bytes.
    EXPECT_EQ(tail->text.size(), 200u * 100 - 1);
    EXPECT_FALSE(boundedSharedLogTail(dir.path() / "missing", 65536, 10, ::geteuid()));
}

TEST(SharedDebugLog, JoinsTheTunnelAndForwarderTails)
{
    kelvra::testing::TempDir dir("bridge-shared-log");
    const uid_t self = ::geteuid();
    // Nothing is read from an empty container, and nothing when there is no container.
    EXPECT_FALSE(readSharedDebugLog(dir.path(), self));
    EXPECT_FALSE(readSharedDebugLog(std::nullopt, self));
    writeAll(dir.path() / "fwd-socks5-tunnel.log", "fwd line\n");
    // The forwarder's tail follows a header giving its file size: "fwd line\n" is 9 bytes. The
    // tunnel log's tail, once present, comes first with no header.
    EXPECT_EQ(readSharedDebugLog(dir.path(), self), "--- FWD persisted log tail bytes=9 ---\nfwd line");
    writeAll(dir.path() / "morvane_vless_tunnel_debug.log", "tunnel line\n");
    EXPECT_EQ(readSharedDebugLog(dir.path(), self), "tunnel line\n--- FWD persisted log tail bytes=9 ---\nfwd line");
    EXPECT_FALSE(readSharedDebugLog(dir.path(), std::nullopt)) << "no extension user, nothing read";
}

// Members of the tunnel service's group, played by numeric ids: the group, member A whose host
// writes its debug log, member B who plants files in the container first, and the extension's user.
constexpr gid_t memberGroup = 4250;
// Numeric ids with no account behind them; each member's group id is the same number as its user
// id.
constexpr uid_t memberA = 4243;
constexpr uid_t memberB = 4242;
constexpr uid_t extensionUser = 4244;

// Runs work in a child process as a member of the group; true when work returned true there.
bool asMember(uid_t uid, const std::function<bool()> &work)
{
    // The ids are changed in a child process, so the test process keeps root.
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {memberGroup};
        // Leaves the child with only the shared group as its supplementary group. Exit status 2 on
        // any failure, which the parent reads as false.
        if (::setgroups(1, groups) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    // True only when the child was forked, waited for, and exited normally with status 0.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An application-group container as the tunnel service makes it: root's and the group's, sticky.
class SharedContainer : public ::testing::Test {
protected:
    void SetUp() override
    {
        KELVRA_REQUIRE_ROOT("plays the group's members with their own ids");
        // The temporary directory may be passed through by the members but not listed by them.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
        // mkdir's mode is reduced by the umask, so the final mode 01770 is set by chmod, after the
        // owner is changed.
        ASSERT_EQ(::mkdir(container().c_str(), 0700), 0);
        ASSERT_EQ(::chown(container().c_str(), 0, memberGroup), 0);
        ASSERT_EQ(::chmod(container().c_str(), 01770), 0);
    }

    fs::path container() const { return dir.path() / "group.com.kelvravpn.app"; }

    // A file of owner's with the given content and mode, made as if that user had made it.
    void plant(const fs::path &file, const std::string &content, uid_t owner, mode_t mode) const
    {
        writeAll(file, content);
        ASSERT_EQ(::chown(file.c_str(), owner, memberGroup), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(container())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    kelvra::testing::TempDir dir {"bridge-shared-container"};
};

// Member B makes the host's debug log, open to all, before member A's host starts: A's lines never
// reach it. A's host keeps its log in a file of its own that B cannot read.
TEST_F(SharedContainer, TheHostsDebugLogIsItsUsersAloneWhateverAMemberPlantedFirst)
{
    const std::string usual = "morvane_vless_app_debug.log";
    // The fallback name holds member A's numeric id.
    const std::string perUser = "morvane_vless_app_debug." + std::to_string(memberA) + ".log";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, uid_t>> planted; // name, owner
        std::optional<std::string> logOfA; // where A's lines go
        std::vector<std::string> names; // the container afterwards
    };
    // The cases run as follows. If B planted the usual name, A's host moves to the per-user name.
    // If B holds both names, A's host writes no log at all. A file of A's own, even one open to
    // the group, is reused.
    const Case cases[] = {
        {"nothing planted", {}, usual, {usual}},
        {"B's file at the usual name", {{usual, memberB}}, perUser, {perUser, usual}},
        {"B's files at both names", {{usual, memberB}, {perUser, memberB}}, std::nullopt, {perUser, usual}},
        {"A's own file from before, open to the group", {{usual, memberA}}, usual, {usual}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the container so each case starts from only what it plants.
        for (const auto &entry : fs::directory_iterator(container())) {
            fs::remove(entry.path());
        }
        for (const auto &[name, owner] : c.planted) {
            plant(container() / name, "x\n", owner, 0666);
        }
        ASSERT_TRUE(asMember(memberA, [this] {
            PluginDebugStore store;
            store.configure(container());
            store.append("startVless VPN remark=Amsterdam 3");
            return true;
        }));
        // The container holds exactly the expected names, so no temporary file is left behind.
        EXPECT_EQ(names(), c.names) << "no file is left beside the log";
        for (const auto &[name, owner] : c.planted) {
            if (owner == memberB) {
                // B's planted files keep their content: A's lines never reach them.
                EXPECT_EQ(readAll(container() / name), "x\n") << name;
            }
        }
        if (!c.logOfA) {
            continue;
        }
        const auto log = container() / *c.logOfA;
        struct stat st { };
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, memberA);
        // A's log is A's and has mode 0600, even when it was reused from a file open to the group.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::string content = readAll(log);
        EXPECT_EQ(content.rfind("MorvaneVless app debug log\n", 0), 0u) << content;
        EXPECT_NE(content.find(" startVless VPN remark=Amsterdam 3\n"), std::string::npos) << content;
        // Opened in a child running as B; the open must fail.
        EXPECT_FALSE(asMember(memberB, [&log] { return ::open(log.c_str(), O_RDONLY | O_CLOEXEC) >= 0; }))
            << "member B reads A's log";
    }
}

// Files another member put under the names of the extension's logs never reach the host's debug
// snapshot; the extension's own files do.
TEST_F(SharedContainer, OnlyTheExtensionUsersLogsAreReadIntoTheSnapshot)
{
    const auto tunnelLog = container() / "morvane_vless_tunnel_debug.log";
    const auto forwarderLog = container() / "fwd-socks5-tunnel.log";
    // B's tunnel file, open to all, is ignored. The extension user's forwarder file is read.
    plant(tunnelLog, "planted tunnel line\n", memberB, 0666);
    plant(forwarderLog, "fwd line\n", extensionUser, 0600);
    EXPECT_EQ(readSharedDebugLog(container(), extensionUser), "--- FWD persisted log tail bytes=9 ---\nfwd line");
    plant(tunnelLog, "tunnel line\n", extensionUser, 0600);
    plant(forwarderLog, "planted fwd line\n", memberB, 0666);
    // Roles swapped: the extension user's tunnel file is read, and B's forwarder file is ignored.
    EXPECT_EQ(readSharedDebugLog(container(), extensionUser), "tunnel line");
    // The host's own reading: the files of the user the service runs the extension as.
    plant(tunnelLog, "planted tunnel line\n", memberB, 0666);
    // Both files are now B's, so reading without a given user finds nothing.
    EXPECT_EQ(readSharedDebugLog(container()), std::nullopt);
}

} // namespace
} // namespace morvane_vless_linux
