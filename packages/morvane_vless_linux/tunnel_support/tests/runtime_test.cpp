// The forwarder thread's life cycle, the capped log files and the debug store.

#include "kelvra/testing/temp_dir.h"
#include "tunnel_runtime.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace morvane_vless_linux {
namespace {

using namespace std::chrono_literals;
using Kind = TunnelProcessLifecycle::Kind;
using Startup = TunnelProcessLifecycle::StartupResult;

// Reads the whole file in binary mode, so line feeds and invalid UTF-8 bytes compare byte for byte
// against the expected texts.
std::string readFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates and writes the text through a temporary stream, which is closed at the end of the
// statement, so the file is complete before the step under test opens it.
void writeFile(const std::filesystem::path &file, const std::string &text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// Each case runs a short call sequence on a fresh lifecycle, then checks the resulting kind, the
// stop flag, isRunning and, for the exited kind only, the exit code.
TEST(TunnelProcessLifecycleTest, Transitions)
{
    // One transition case: the calls to make, then the kind, stop flag and exit code they must
    // leave.
    struct Case {
        const char *name;
        std::function<void(TunnelProcessLifecycle &)> steps;
        Kind state;
        bool stopRequested;
        std::int32_t exitCode;
    };
    // The lambdas chain calls with the comma operator, which runs them left to right.
    // markThreadEntered moves only a starting lifecycle to running: while idle it changes nothing,
    // and after a stop request the kind stays stopping.
    const Case cases[] = {
        {"new", [](auto &) {}, Kind::idle, false, 0},
        {"beginStart", [](auto &l) { l.beginStart(); }, Kind::starting, false, 0},
        {"entered", [](auto &l) { l.beginStart(), l.markThreadEntered(); }, Kind::running, false, 0},
        {"entered while idle", [](auto &l) { l.markThreadEntered(); }, Kind::idle, false, 0},
        {"entered after requestStop",
            [](auto &l) {
                // requestStop during starting gives stopping with the flag set, and the later
                // entry does not bring the kind back to running.
                l.beginStart();
                l.requestStop();
                l.markThreadEntered();
            },
            Kind::stopping, true, 0},
        {"exited", [](auto &l) { l.beginStart(), l.markThreadEntered(), l.markExited(3); }, Kind::exited, false, 3},
        {"requestStop after exit keeps the code",
            [](auto &l) {
                // An exit straight from starting, with no entry, still records exited with code 7;
                // the stop request that follows sets the flag but keeps the kind and the code.
                l.beginStart();
                l.markExited(7);
                l.requestStop();
            },
            Kind::exited, true, 7},
        {"beginStart clears the stop request",
            [](auto &l) {
                // A stop request on an idle lifecycle sets the flag, and beginStart clears it, so
                // a new start is not seen as already asked to stop.
                l.requestStop();
                l.beginStart();
            },
            Kind::starting, false, 0},
    };
    // A fresh lifecycle per case keeps the state of one case out of the next; SCOPED_TRACE names
    // the failing case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TunnelProcessLifecycle lifecycle;
        c.steps(lifecycle);
        EXPECT_EQ(lifecycle.state().kind, c.state);
        EXPECT_EQ(lifecycle.isStopRequested(), c.stopRequested);
        // isRunning must be true exactly when the kind is running, in every case.
        EXPECT_EQ(lifecycle.isRunning(), c.state == Kind::running);
        // The exit code is compared only for exited; the other kinds' code is left unchecked.
        if (c.state == Kind::exited) {
            EXPECT_EQ(lifecycle.state().exitCode, c.exitCode);
        }
    }
}

// markExited returns true only when no stop was requested. Both lifecycles exit with code 0, so
// the answer depends on the stop request alone.
TEST(TunnelProcessLifecycleTest, MarkExitedSaysWhetherTheExitWasUnexpected)
{
    TunnelProcessLifecycle asked;
    asked.beginStart();
    asked.requestStop();
    EXPECT_FALSE(asked.markExited(0));
    TunnelProcessLifecycle unasked;
    unasked.beginStart();
    EXPECT_TRUE(unasked.markExited(0));
}

// Each case runs a scripted worker on its own thread against waitForStableStartup with a 100 ms
// grace, then checks the result and bounds the elapsed time from below and above.
TEST(TunnelProcessLifecycleTest, StableStartupWithAScriptedWorker)
{
    const auto grace = 100ms;
    struct Case {
        const char *name;
        std::function<void(TunnelProcessLifecycle &)> worker; // on its own thread
        Startup expected;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        {"enters at once and keeps running", [](auto &l) { l.markThreadEntered(); }, {Startup::Kind::running}, grace,
            3s},
        {"enters late: gets its full grace from entry",
            [grace](auto &l) {
                // The worker enters after 80 ms, and the grace counts from entry, so the wait
                // lasts at least 80 + 100 = 180 ms (grace * 18 / 10). A worker that never enters
                // times out 100 ms after the start. One that exits 10 ms after entry returns
                // exited with code 5 at once, so that case has no lower bound. The 3 s upper bound
                // catches a wait that hangs.
                std::this_thread::sleep_for(grace * 8 / 10);
                l.markThreadEntered();
            },
            {Startup::Kind::running}, grace * 18 / 10, 3s},
        {"never enters", [](auto &) {}, {Startup::Kind::timedOut}, grace, 3s},
        {"exits during the grace period",
            [](auto &l) {
                l.markThreadEntered();
                std::this_thread::sleep_for(10ms);
                l.markExited(5);
            },
            {Startup::Kind::exited, 5}, 0ms, 3s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TunnelProcessLifecycle lifecycle;
        lifecycle.beginStart();
        // The clock starts before the worker thread exists, so the late-entry case's 80 ms sleep
        // falls inside the measured time.
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] { c.worker(lifecycle); });
        const Startup result = lifecycle.waitForStableStartup(grace);
        const auto took = std::chrono::steady_clock::now() - start;
        // The join comes before the checks, so the worker's calls are finished and the lifecycle,
        // a local of this iteration, outlives the thread.
        worker.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

// Without beginStart, or with a stop already requested, the wait returns timedOut without spending
// its 10 s; the 1 s bound shows that.
TEST(TunnelProcessLifecycleTest, IdleOrStoppingTimesOutAtOnce)
{
    for (bool stopping : {false, true}) {
        TunnelProcessLifecycle lifecycle;
        if (stopping) {
            lifecycle.requestStop();
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lifecycle.waitForStableStartup(10s), Startup {Startup::Kind::timedOut});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

// While starting, waitForExit returns false once its 20 ms run out. It then returns true when
// another thread calls markExited, and the 5 s bound shows it woke on the exit rather than running
// out its 10 s.
TEST(TunnelProcessLifecycleTest, WaitForExitWakesOnTheExit)
{
    TunnelProcessLifecycle lifecycle;
    lifecycle.beginStart();
    EXPECT_FALSE(lifecycle.waitForExit(20ms));
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        lifecycle.markExited(0);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lifecycle.waitForExit(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    worker.join();
}

// Another member may plant a FIFO (or link a device) under a log's name in the shared container:
// every log operation refuses it at once instead of waiting for the FIFO's other side.
TEST(TunnelFileLogTest, AnythingButARegularFileIsRefusedWithoutWaiting)
{
    kelvra::testing::TempDir dir("tunnel-file-log-fifo");
    const auto fifo = dir.path() / "planted.log";
    // The FIFO is asserted because three of the cases use it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const auto directory = dir.path() / "directory.log";
    std::filesystem::create_directory(directory);
    struct Case {
        const char *name;
        std::filesystem::path file;
        std::function<void(const std::filesystem::path &)> step;
    };
    // The cap and retained sizes are small but non-zero, so only the kind of file decides the
    // outcome.
    const auto append = [](const auto &f) { TunnelFileLog::append("line", f, 100, 50); };
    const auto trim = [](const auto &f) { TunnelFileLog::trimIfNeeded(f, 0, 0); };
    const auto tail = [](const auto &f) { (void)TunnelFileLog::tail(f, 100, 5); };
    // /dev/zero is a character device that never ends, so a tail that read it would never finish.
    const Case cases[] = {
        {"append to a FIFO", fifo, append},
        {"trim a FIFO", fifo, trim},
        {"tail of a FIFO", fifo, tail},
        {"append to a directory", directory, append},
        {"tail of /dev/zero", "/dev/zero", tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The promise is shared with the detached thread so it outlives this iteration if the step
        // blocks. The value is true only when the step throws filesystem_error, and false when the
        // step used the file and returned.
        auto done = std::make_shared<std::promise<bool>>();
        auto refused = done->get_future();
        // The thread is detached because a blocked open could not be joined within a bounded time.
        std::thread([done, step = c.step, file = c.file] {
            try {
                step(file);
                done->set_value(false);
            } catch (const std::filesystem::filesystem_error &) {
                done->set_value(true);
            }
        }).detach();
        // Two seconds without an answer counts as the operation waiting on the planted file.
        if (refused.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "the log operation waits on the planted file";
            // Give the waiting open its other side so the thread can end.
            const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            // Waits until the unblocked step has returned and set the promise.
            refused.wait();
            ::close(unblock);
            // The failure is already recorded, so the refusal check below is skipped for this
            // case.
            continue;
        }
        EXPECT_TRUE(refused.get()) << "the planted file was used as a log";
    }
}

// Another member may make the log in the shared container as a file of its own, open to all:
// every tunnel would then append to it, after whatever it wrote first. Such a file is neither
// written nor read.
TEST(TunnelFileLogTest, AnotherUsersFileIsNeitherWrittenNorRead)
{
    // Giving a file to another user with chown needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: gives a file to another user";
    }
    kelvra::testing::TempDir dir("tunnel-file-log-owner");
    const auto planted = dir.path() / "planted.log";
    std::ofstream(planted) << "planted first line\n";
    // The file goes to another user and group and is then made writable by all, as a planted log
    // would be.
    ASSERT_EQ(::chown(planted.c_str(), 4243, 4243), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    // An absent path is usable because append would create it as this user's own file.
    EXPECT_FALSE(TunnelFileLog::usable(planted));
    EXPECT_TRUE(TunnelFileLog::usable(dir.path() / "absent.log"));
    EXPECT_THROW(TunnelFileLog::append("tunnel line", planted, 100, 50), std::filesystem::filesystem_error);
    EXPECT_THROW(TunnelFileLog::trimIfNeeded(planted, 0, 0), std::filesystem::filesystem_error);
    EXPECT_THROW((void)TunnelFileLog::tail(planted, 100, 5), std::filesystem::filesystem_error);
    // The planted content must be unchanged after the three refused operations.
    std::ifstream in(planted);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "planted first line\n");

    // The log the extension makes itself names its owner's server and tunnel: its user's alone.
    const auto own = dir.path() / "own.log";
    // The append creates own.log, since it does not exist yet.
    TunnelFileLog::append("tunnel line", own, 100, 50);
    EXPECT_TRUE(TunnelFileLog::usable(own));
    // tail returns the line without its trailing line feed.
    EXPECT_EQ(TunnelFileLog::tail(own, 100, 5), "tunnel line");
    struct stat st { };
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each case gets its own case-N directory, and the text is written beforehand only when it is
// non-empty. The first case therefore starts without a directory, which shows that append creates
// it.
TEST(TunnelFileLogTest, AppendTrimAndTail)
{
    kelvra::testing::TempDir dir("tunnel-file-log");
    struct Case {
        const char *name;
        std::string before; // the file's text before the step
        std::function<std::string(const std::filesystem::path &)> step; // returns what the step read
        std::string expectedFile;
        std::string expectedResult;
    };
    const std::string kb = std::string(1000, 'a');
    // Tail example: the file is 24 bytes and the last 15 start at the "e" of "first-line", so that
    // partial line is dropped, giving "second\nthird". In the character case the last 9 of 10
    // bytes start inside the first two-byte character, so only "next" remains. Invalid bytes
    // anywhere else empty the whole tail.
    const Case cases[] = {
        {"append creates the directory and the file", "",
            [](const auto &f) {
                TunnelFileLog::append("one", f, 100, 50);
                return std::string();
            },
            "one\n", ""},
        {"append past the cap keeps a whole-line tail", "line-1\nline-2\nline-3\n",
            [](const auto &f) {
                // After the append the text is 28 bytes, above the cap of 24. The last 16 bytes
                // start inside "line-2", so the kept tail begins at the next whole line:
                // "line-3\nline-4\n".
                TunnelFileLog::append("line-4", f, 24, 16);
                return std::string();
            },
            "line-3\nline-4\n", ""},
        {"a kept block without a line feed is kept whole", std::string(30, 'x'),
            [](const auto &f) {
                // Thirty bytes with no line feed against cap 20 and retained 10: the last 10 bytes
                // are kept rather than cut to nothing.
                TunnelFileLog::trimIfNeeded(f, 20, 10);
                return std::string();
            },
            std::string(10, 'x'), ""},
        {"trim below the cap does nothing", "short\n",
            [](const auto &f) {
                TunnelFileLog::trimIfNeeded(f, 100, 50);
                return std::string();
            },
            "short\n", ""},
        {"tail of a small file starts at its first line, without blank lines", "a\n\nb\n\n\nc\n",
            [](const auto &f) { return TunnelFileLog::tail(f, 1000, 10); }, "a\n\nb\n\n\nc\n", "a\nb\nc"},
        {"tail of a large file starts at the first whole line after the cut", "first-line\nsecond\nthird\n",
            [](const auto &f) { return TunnelFileLog::tail(f, 15, 10); }, "first-line\nsecond\nthird\n",
            "second\nthird"},
        {"tail keeps the last lines", "1\n2\n3\n4\n", [](const auto &f) { return TunnelFileLog::tail(f, 100, 2); },
            "1\n2\n3\n4\n", "3\n4"},
        {"only line feeds give an empty tail", "\n\n\n", [](const auto &f) { return TunnelFileLog::tail(f, 100, 2); },
            "\n\n\n", ""},
        {"invalid UTF-8 gives an empty tail", "ok\n\xff\xfe\n",
            [](const auto &f) { return TunnelFileLog::tail(f, 100, 5); }, "ok\n\xff\xfe\n", ""},
        {"a UTF-8 sequence cut at the end is invalid", "ok\n\xc3",
            [](const auto &f) { return TunnelFileLog::tail(f, 100, 5); }, "ok\n\xc3", ""},
        {"a cut in the middle of a character is skipped with its line", "\xc3\xa9\xc3\xa9\nnext\n",
            [](const auto &f) { return TunnelFileLog::tail(f, 9, 5); }, "\xc3\xa9\xc3\xa9\nnext\n", "next"},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / ("case-" + std::to_string(index++)) / "log.txt";
        if (!c.before.empty()) {
            std::filesystem::create_directories(file.parent_path());
            writeFile(file, c.before);
        }
        // The append and trim steps return an empty string; only the tail steps return what they
        // read.
        EXPECT_EQ(c.step(file), c.expectedResult);
        // The file is checked after every step, which shows that tail never changes it.
        EXPECT_EQ(readFile(file), c.expectedFile);
    }
    // A missing file gives an empty tail, and trimming it does not throw.
    EXPECT_EQ(TunnelFileLog::tail(dir.path() / "missing", 10, 10), "");
    EXPECT_NO_THROW(TunnelFileLog::trimIfNeeded(dir.path() / "missing", 10, 5));
}

TEST(TunnelFileLogTest, DebugLogCapCutsToHalfFromAWholeLine)
{
    kelvra::testing::TempDir dir("tunnel-file-log-cap");
    const auto file = dir.path() / debugLogFileName;
    std::string text;
    // The text fills to within 100 bytes of debugLogCap, so the appended line of more than 200
    // bytes crosses the cap and forces the cut.
    while (text.size() < debugLogCap - 100) {
        text += "2026-12-13T18:45:33Z entry\n continuation of a multi-line entry\n";
    }
    writeFile(file, text);
    TunnelFileLog::append("2026-12-13T18:45:34Z " + std::string(200, 'z'), file, debugLogCap, debugLogRetained);
    const std::string after = readFile(file);
    // After the cut the file holds no more than debugLogRetained bytes.
    EXPECT_LE(after.size(), debugLogRetained);
    // The kept part starts at a line start, either an entry's stamp or a continuation line, never
    // in the middle of a line.
    EXPECT_TRUE(after.rfind("2026-", 0) == 0 || after.rfind(" continuation", 0) == 0) << after.substr(0, 40);
    // The new line survives whole, with its line feed.
    EXPECT_NE(after.find(std::string(200, 'z') + "\n"), std::string::npos);
}

TEST(TunnelDebugStoreTest, MemoryFileAndSnapshot)
{
    kelvra::testing::TempDir dir("tunnel-debug-store");
    std::filesystem::create_directories(dir.path() / "group.test");
    const auto time = std::chrono::system_clock::from_time_t(1796150733); // 2026-12-02T...
    // The fixed clock gives every line a known stamp.
    TunnelDebugStore store([&](const std::string &group) { return applicationGroupContainer(dir.path(), group); },
        [time] { return time; });
    const std::string stamp = isoTimestamp(time);

    // No file is configured yet, so the 121 entries stay in memory. The snapshot starts at entry 2
    // and has 119 line feeds, so it holds the last 120 entries with no trailing line feed.
    for (int i = 1; i <= 121; ++i) {
        store.append("entry " + std::to_string(i));
    }
    const std::string snapshot = store.snapshot();
    EXPECT_EQ(snapshot.substr(0, snapshot.find('\n')), stamp + " entry 2");
    EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 119);

    for (const std::optional<std::string> &group : {std::optional<std::string>(), std::optional<std::string>(""),
             std::optional<std::string>("no.such.group"), std::optional<std::string>("../escape")}) {
        // A missing, empty, unknown or ".."-containing group leaves no file URL.
        store.configure(group);
        EXPECT_FALSE(store.fileURL());
    }
    store.configure("group.test");
    ASSERT_TRUE(store.fileURL());
    EXPECT_EQ(*store.fileURL(), dir.path() / "group.test" / debugLogFileName);
    // The stamp is prefixed once to a multi-line message. The snapshot now shows only the file's
    // lines, not the 120 held in memory.
    store.append("to the file\nwith a second line");
    EXPECT_EQ(readFile(*store.fileURL()), stamp + " to the file\nwith a second line\n");
    EXPECT_EQ(store.snapshot(), stamp + " to the file\nwith a second line");
}

// Every member's session runs as the extension's one user and writes the same file: a session's
// snapshot holds its own lines only, never those an earlier session left in the file, nor those an
// earlier session's extension, still ending, writes after the file was renewed for this session.
TEST(TunnelDebugStoreTest, TheSnapshotHoldsOnlyThisSessionsLines)
{
    kelvra::testing::TempDir dir("tunnel-debug-sessions");
    const auto container = dir.path() / "group.test";
    std::filesystem::create_directories(container);
    const auto lookup = [&](const std::string &group) { return applicationGroupContainer(dir.path(), group); };
    const auto file = container / debugLogFileName;

    // The earlier session writes two lines to the shared file first.
    TunnelDebugStore earlier(lookup);
    earlier.configure("group.test");
    earlier.append("earlier session: server=192.0.2.10");
    earlier.append("earlier session: resolvers 192.0.2.53");

    struct Case {
        const char *name;
        // The file is replaced by an empty one before the session, as the service does; only then
        // may the earlier session's extension still be ending.
        bool renewed;
    };
    // The cases run in order, kept and then renewed, and the earlier store keeps its configuration
    // through both.
    for (const Case c : {Case {"the file is kept", false}, Case {"the file is renewed", true}}) {
        SCOPED_TRACE(c.name);
        if (c.renewed) {
            std::filesystem::remove(file);
            writeFile(file, "");
        }
        // A new store per case starts a new session on the same file.
        TunnelDebugStore current(lookup);
        current.configure("group.test");
        current.append("this session: server=198.51.100.20");
        if (c.renewed) {
            // The earlier store writes between the current session's two lines, so their lines
            // interleave in the file.
            earlier.append("earlier session: stopped, traffic 1234,5678");
        }
        current.append("this session: connected");

        const std::string snapshot = current.snapshot();
        // In both cases the snapshot holds no line of the earlier session.
        EXPECT_EQ(snapshot.find("earlier session"), std::string::npos) << snapshot;
        EXPECT_NE(snapshot.find("this session: server=198.51.100.20"), std::string::npos) << snapshot;
        EXPECT_NE(snapshot.find("this session: connected"), std::string::npos) << snapshot;
        // The current session's lines still reach the file itself.
        EXPECT_NE(readFile(file).find("this session: connected"), std::string::npos);
    }
}

// The session's part survives the file's cut, and only it is read after the cut.
TEST(TunnelDebugStoreTest, TheSessionsLinesAreFoundAfterTheFileIsCut)
{
    kelvra::testing::TempDir dir("tunnel-debug-cut");
    std::filesystem::create_directories(dir.path() / "group.test");
    const auto file = dir.path() / "group.test" / debugLogFileName;
    std::string earlier;
    // The earlier lines fill the file to within 4096 bytes of the cap, so the 200 stamped appends
    // of roughly 80 bytes each cross it and trim the file.
    while (earlier.size() < debugLogCap - 4096) {
        earlier += "2026-12-13T18:45:33Z earlier session line\n";
    }
    writeFile(file, earlier);
    TunnelDebugStore store([&](const std::string &group) { return applicationGroupContainer(dir.path(), group); });
    store.configure("group.test");
    for (int i = 0; i < 200; ++i) {
        store.append("this session " + std::to_string(i) + " " + std::string(40, 'x'));
    }
    EXPECT_LE(std::filesystem::file_size(file), debugLogCap);
    const std::string snapshot = store.snapshot();
    EXPECT_EQ(snapshot.find("earlier session"), std::string::npos);
    EXPECT_NE(snapshot.find("this session 199 "), std::string::npos);
    // 199 line feeds mean all 200 of the session's lines are in the snapshot after the cut.
    EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 199);
}

TEST(HexTest, Forms)
{
    // Each byte becomes two lowercase hex digits, separated by single spaces; an empty input gives
    // an empty string.
    EXPECT_EQ(hex(std::vector<std::uint8_t> {}), "");
    EXPECT_EQ(hex(std::vector<std::uint8_t> {0x05, 0x00}), "05 00");
    EXPECT_EQ(hex(std::vector<std::uint8_t> {0xff, 0x0a, 0x10}), "ff 0a 10");
    // Time zero is formatted in UTC with a trailing Z.
    EXPECT_EQ(isoTimestamp(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
}

TEST(FirstWinsTest, OnlyTheFirstActs)
{
    // claim answers true only the first time.
    SingleResumeBox box;
    EXPECT_TRUE(box.claim());
    EXPECT_FALSE(box.claim());
    TerminalFailureGate gate;
    EXPECT_TRUE(gate.pass());
    EXPECT_FALSE(gate.pass());
    // reset reopens the gate, so the next pass succeeds again.
    gate.reset();
    EXPECT_TRUE(gate.pass());
}

} // namespace
} // namespace morvane_vless_linux
