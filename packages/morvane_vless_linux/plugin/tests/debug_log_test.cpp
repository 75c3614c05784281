// The host's debug file and the reading of the extension's log tails.

#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/temp_dir.h"
#include "plugin_debug_log.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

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

TEST(Utf8, RepairReplacesIllFormedBytes)
{
    EXPECT_EQ(repairUtf8("a\xff"
                         "b"),
        "a\xEF\xBF\xBD"
        "b");
    EXPECT_EQ(repairUtf8("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(repairUtf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(isValidUtf8("\xC0\xAF")); // over-long
}

} // namespace
} // namespace morvane_vless_linux
