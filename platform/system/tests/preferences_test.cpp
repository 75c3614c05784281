/*
 * Tests FilePreferences against its backing file. Typed values survive reopening and stay apart by
 * type, and the directory and file are private. A damaged file opens as an empty store that can
 * still be written, two processes do not lose each other's keys, and a writer killed mid-write
 * leaves either the old or the new value. Child processes are made with fork and end with _exit or
 * SIGKILL.
 */
#include "kelvra/system/preferences.h"
#include "kelvra/testing/temp_dir.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kelvra::FilePreferences;
using kelvra::Preferences;
using kelvra::testing::TempDir;

namespace {

mode_t modeOf(const std::filesystem::path &path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type.
    return info.st_mode & 07777;
}

// Runs fn in a child process and waits for it; returns its exit status.
template <typename Fn> int inChild(Fn fn)
{
    // The child leaves by _exit, so it never returns into the test runner and never runs the
    // parent's exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(Preferences, KeepsEachTypeApartAcrossReopening)
{
    TempDir dir;
    {
        auto prefs = FilePreferences::open(dir.path() / "kelvra");
        ASSERT_TRUE(prefs);
        ASSERT_TRUE(prefs->setBool("b", true));
        ASSERT_TRUE(prefs->setInt("i", 1));
        ASSERT_TRUE(prefs->setDouble("d", 1.0));
        ASSERT_TRUE(prefs->setString("s", "1"));
        ASSERT_TRUE(prefs->setStringList("l", {"a", "", "c"}));
        // A value above 32 bits, to show integers are kept at full width.
        ASSERT_TRUE(prefs->setInt("big", 1'765'000'000'123));
    }
    auto prefs = FilePreferences::open(dir.path() / "kelvra");
    ASSERT_TRUE(prefs);

    struct Case {
        std::string key;
        bool isBool, isInt, isDouble, isString, isList;
    };
    // The same 1 is written in each type, so a value can be read back only by the getter of the
    // type it was written as.
    for (const Case &c : std::vector<Case> {{"b", true, false, false, false, false},
             {"i", false, true, false, false, false}, {"d", false, false, true, false, false},
             {"s", false, false, false, true, false}, {"l", false, false, false, false, true}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(prefs->getBool(c.key).has_value(), c.isBool);
        EXPECT_EQ(prefs->getInt(c.key).has_value(), c.isInt);
        EXPECT_EQ(prefs->getDouble(c.key).has_value(), c.isDouble);
        EXPECT_EQ(prefs->getString(c.key).has_value(), c.isString);
        EXPECT_EQ(prefs->getStringList(c.key).has_value(), c.isList);
    }
    EXPECT_EQ(prefs->getInt("big"), 1'765'000'000'123);
    EXPECT_EQ(prefs->getDouble("d"), 1.0);
    EXPECT_EQ(prefs->getStringList("l"), (Preferences::StringList {"a", "", "c"}));
    ASSERT_TRUE(prefs->remove("s"));
    EXPECT_FALSE(prefs->containsKey("s"));
    // A fresh store on the same directory shows the removal reached the file.
    EXPECT_FALSE(FilePreferences::open(dir.path() / "kelvra")->containsKey("s"));
}

TEST(Preferences, FileIsPrivate)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto prefs = FilePreferences::open(dir.path() / "kelvra");
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(prefs->setString("kelvra.device.token", "secret"));
    EXPECT_EQ(modeOf(dir.path() / "kelvra"), 0700u);
    EXPECT_EQ(modeOf(prefs->file()), 0600u);
}

TEST(Preferences, AnUnreadableOrForeignFileYieldsAnEmptyStoreThatStillWrites)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "kelvra");
    // A JSON text cut off in the middle of an object.
    std::ofstream(dir.path() / "kelvra" / FilePreferences::fileName) << "{\"values\": {\"x\": {\"type\":\"int\",";
    auto prefs = FilePreferences::open(dir.path() / "kelvra");
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(prefs->keys().empty());
    EXPECT_TRUE(prefs->setInt("x", 2));
    EXPECT_EQ(FilePreferences::open(dir.path() / "kelvra")->getInt("x"), 2);
}

TEST(Preferences, AValueWrittenByOneProcessIsReadByTheNextAndNeitherLosesTheOthersKeys)
{
    TempDir dir;
    auto prefs = FilePreferences::open(dir.path() / "kelvra");
    ASSERT_TRUE(prefs->setString("parent", "before"));
    // The child writes through its own store while the parent's store stays open.
    const int status = inChild([&] {
        auto child = FilePreferences::open(dir.path() / "kelvra");
        child->setString("child", "written");
    });
    ASSERT_TRUE(WIFEXITED(status));
    // The parent's next write must not drop the child's key.
    ASSERT_TRUE(prefs->setString("parent", "after"));
    auto next = FilePreferences::open(dir.path() / "kelvra");
    EXPECT_EQ(next->getString("child"), "written");
    EXPECT_EQ(next->getString("parent"), "after");
}

TEST(Preferences, AWriteKilledHalfWayLeavesTheOldOrTheNewValue)
{
    TempDir dir;
    const auto storeDir = dir.path() / "kelvra";
    ASSERT_TRUE(FilePreferences::open(storeDir)->setString("kelvra.profiles.cache", "old"));
    // Each value is 512 KiB, which makes a write long enough for a kill to land inside it.
    const std::string large(std::size_t {512} * 1024, 'n');

    // The kill delay grows by 0.7 ms per round, from 2 ms up to 15.3 ms in round 19, so the kill
    // hits different points of a write.
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto child = FilePreferences::open(storeDir);
            // Writes until killed; the child never leaves this loop by itself.
            for (;;) {
                child->setString("kelvra.profiles.cache", large);
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 700));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        auto prefs = FilePreferences::open(storeDir);
        auto value = prefs->getString("kelvra.profiles.cache");
        ASSERT_TRUE(value.has_value()) << "round " << round;
        // Any value other than the old one or the whole new one means a half-done write was seen.
        EXPECT_TRUE(*value == "old" || *value == large) << "round " << round;
    }
}
