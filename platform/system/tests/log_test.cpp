/*
 * Tests the logging front end. Records reach an installed sink with their subsystem, category,
 * level and message, and printed lines reach the print sink. With neither the journal nor syslog
 * reachable, a record lands on standard error as one formatted line.
 */
#include "kelvra/system/log.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kelvra;

TEST(Log, RecordsCarrySubsystemAndCategoryToTheSink)
{
    std::vector<log::Record> records;
    // The sink captures a local by reference, so it is cleared before the test returns.
    log::setSink([&](const log::Record &record) { records.push_back(record); });
    log::Logger logger("com.kelvravpn.app", "systemextension");
    logger.info("activation requested");
    logger.error("failed");
    log::setSink({});

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].subsystem, "com.kelvravpn.app");
    EXPECT_EQ(records[0].category, "systemextension");
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].message, "activation requested");
    EXPECT_EQ(records[1].level, log::Level::error);
}

TEST(Log, PrintedLinesGoThroughThePrintSink)
{
    std::vector<std::string> lines;
    log::setPrintSink([&](std::string_view line) { lines.emplace_back(line); });
    log::printLine("[analytics] event dropped");
    log::setPrintSink({});
    EXPECT_EQ(lines, std::vector<std::string> {"[analytics] event dropped"});
}

TEST(Log, WritingToTheSystemLogNeverFails)
{
    // With no sink the record goes to the journal, or syslog where no journal runs.
    log::Logger("morvane_vless.Runner", "MorvaneVlessPlugin").debug("journal smoke line");
    // Passes as long as the call returns.
    SUCCEED();
}

namespace {

// lstat does not follow links, so a dangling link still counts as present.
bool exists(const char *path)
{
    struct stat status { };
    return ::lstat(path, &status) == 0;
}

// In a child process whose mount namespace hides the journal's socket and /dev/log (where they
// exist, which needs root), writes one record and returns what reached its standard error.
std::string standardErrorWithoutSystemLog(const std::string &message)
{
    // The parent reads from the pipe whatever the child writes to standard error.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (exists("/run/systemd/journal") || exists("/dev/log")) {
            // A new mount namespace with / made recursively private keeps the mounts below from
            // reaching the host's namespace.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                ::_exit(3);
            }
            // An empty tmpfs over the journal directory hides its socket, and /dev/null bound over
            // /dev/log hides syslog; exit code 3 reports a failed step.
            if (exists("/run/systemd/journal") && ::mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, nullptr) != 0) {
                ::_exit(3);
            }
            if (exists("/dev/log") && ::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
                ::_exit(3);
            }
        }
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::unsetenv("KELVRA_LOG_STDERR");
        log::Logger("netextd", "service").notice(message);
        // _exit skips stdio's own flushing, so the buffered line is flushed here.
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[512];
    ssize_t got = 0;
    // Reading stops at end of file, which comes when the child's write end closes, because the
    // parent has already closed its own copy.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, std::size_t(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    return output;
}

} // namespace

TEST(Log, WithoutJournalOrSyslogRecordsGoToStandardError)
{
    // Hiding existing logging sockets needs root; where neither socket exists, nothing has to be
    // hidden.
    if ((exists("/run/systemd/journal") || exists("/dev/log")) && ::geteuid() != 0) {
        GTEST_SKIP() << "hiding this machine's journal and syslog needs root";
    }
    const std::string output = standardErrorWithoutSystemLog("tunnel service started (line 7)");
    // The expected line is the identity, then the category in brackets, then the message and a
    // newline.
    EXPECT_EQ(output, "netextd [service] tunnel service started (line 7)\n");
}
