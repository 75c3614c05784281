// The host's debug file and the reading of the extension's log tails.

#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/temp_dir.h"
#include "plugin_debug_log.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeAll(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class DebugStore : public ::testing::Test {
protected:
    kelvra::testing::ManualClock clock {kelvra::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
    kelvra::testing::TempDir dir {"bridge-debug-log"};
    PluginDebugStore store {clock};
    fs::path file() const { return dir.path() / "morvane_vless_app_debug.log"; }
};

TEST_F(DebugStore, StartsAfreshWithItsHeaderAndTimeStampsEachEntry)
{
    writeAll(file(), "old run\n");
    store.append("before any configuration"); // unified log only
    store.configure(dir.path());
    store.append("one");
    clock.advance(std::chrono::seconds(61));
    store.append("two\nlines");
    EXPECT_EQ(
        readAll(file()), "MorvaneVless app debug log\n2023-11-14T22:13:20Z one\n2023-11-14T22:14:21Z two\nlines\n");
    store.configure(dir.path());
    EXPECT_EQ(readAll(file()), "MorvaneVless app debug log\n");
}

TEST_F(DebugStore, NoContainerMeansNoFileAndTheOldFileStays)
{
    store.configure(dir.path());
    store.append("kept");
    store.configure(std::nullopt);
    store.append("dropped");
    EXPECT_EQ(readAll(file()), "MorvaneVless app debug log\n2023-11-14T22:13:20Z kept\n");
    EXPECT_FALSE(store.filePath());
}

TEST_F(DebugStore, LinesWrittenWhileTheContainerIsLookedUpArePlacedInOrder)
{
    auto generation = store.beginConfigure();
    store.append("first");
    auto later = store.beginConfigure(); // a second configuration overtakes the first lookup
    store.append("second");
    store.finishConfigure(generation, dir.path()); // stale: ignored
    EXPECT_FALSE(fs::exists(file()));
    store.finishConfigure(later, dir.path());
    EXPECT_EQ(readAll(file()), "MorvaneVless app debug log\n2023-11-14T22:13:20Z second\n");
}

TEST_F(DebugStore, IsCutBackPastItsCapAndKeepsWholeLines)
{
    store.configure(dir.path());
    const std::string line(99, 'x');
    for (int i = 0; i < 3000; ++i) {
        store.append(line);
    }
    const auto content = readAll(file());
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
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Another member of the group holds it open and never reads.
    const int holder = ::open(file().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    auto appending = std::async(std::launch::async, [this] {
        for (int number = 0; number < 2000; ++number) {
            store.append("entry " + std::to_string(number) + " " + std::string(100, 'x'));
        }
    });
    const bool finished = appending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!finished) {
        // Drain the FIFO so the blocked writer can end.
        char buffer[65536];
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
    fs::create_directory(dir.path() / "fwd-socks5-tunnel.log");
    auto reading = std::async(std::launch::async, [&dir] { return readSharedDebugLog(dir.path()); });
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
    const std::string line(99, 'a'); // 100 bytes with its line feed
    std::string big;
    for (int i = 0; i < 700; ++i) {
        big += line + "\n";
    }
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
        auto tail = boundedSharedLogTail(file, 65536, c.maxLines);
        ASSERT_EQ(tail.has_value(), c.text.has_value());
        if (tail) {
            EXPECT_EQ(tail->text, *c.text);
            EXPECT_EQ(tail->fileSize, c.content.size());
        }
    }
    writeAll(file, big);
    auto tail = boundedSharedLogTail(file, 65536, 200);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->fileSize, 70000u);
    EXPECT_EQ(tail->text.size(), 200u * 100 - 1);
    EXPECT_FALSE(boundedSharedLogTail(dir.path() / "missing", 65536, 10));
}

TEST(SharedDebugLog, JoinsTheTunnelAndForwarderTails)
{
    kelvra::testing::TempDir dir("bridge-shared-log");
    EXPECT_FALSE(readSharedDebugLog(dir.path()));
    EXPECT_FALSE(readSharedDebugLog(std::nullopt));
    writeAll(dir.path() / "fwd-socks5-tunnel.log", "fwd line\n");
    EXPECT_EQ(readSharedDebugLog(dir.path()), "--- FWD persisted log tail bytes=9 ---\nfwd line");
    writeAll(dir.path() / "morvane_vless_tunnel_debug.log", "tunnel line\n");
    EXPECT_EQ(readSharedDebugLog(dir.path()), "tunnel line\n--- FWD persisted log tail bytes=9 ---\nfwd line");
}

} // namespace
} // namespace morvane_vless_linux
