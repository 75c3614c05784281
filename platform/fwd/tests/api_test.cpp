// The run/quit handshake and configuration faults; these need no TUN device.
#include "kelvra/fwd/fwd_api.h"
#include "kelvra/fwd/fwd_log.h"
#include "kelvra/testing/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelvra::fwd {
namespace {

std::int32_t runText(const std::string &text, int fd)
{
    return runWithDescriptor(
        reinterpret_cast<const std::uint8_t *>(text.data()), static_cast<std::uint32_t>(text.size()), fd);
}

std::string validText(const std::string &logFile)
{
    return "tunnel:\n  mtu: 1280\nsocks5:\n  port: 1080\n  address: 127.0.0.1\n  udp: 'udp'\nmisc:\n"
           "  log-file: "
        + logFile + "\n  log-level: error";
}

TEST(FwdApi, AQuitBeforeTheRunIsKeptForItAndUsedOnce)
{
    int notTun = ::dup(STDERR_FILENO);
    quit();
    quit(); // a second quit does not pile up
    EXPECT_EQ(runText("not: [yaml", notTun), kExitQuit) << "the run returns at once, before reading anything";
    EXPECT_EQ(runText("not: [yaml", notTun), kExitBadConfig) << "the quit was used up";
    ::close(notTun);
}

TEST(FwdApi, MalformedConfigurationGivesItsCodeAndALogLine)
{
    testing::TempDir dir;
    std::string log = (dir.path() / "fwd.log").string();
    std::string text = "misc:\n  log-file: " + log + "\n  log-level: chatty\n";
    int notTun = ::dup(STDERR_FILENO);
    EXPECT_EQ(runText(text, notTun), kExitBadConfig);
    std::ifstream file(log);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_NE(content.str().find("[error] configuration error: line 3: \"log-level\" must be"), std::string::npos)
        << content.str();
    ::close(notTun);
}

TEST(FwdApi, ADescriptorThatIsNotATunDeviceIsRefused)
{
    testing::TempDir dir;
    std::string log = (dir.path() / "fwd.log").string();
    int notTun = ::dup(STDERR_FILENO);
    EXPECT_EQ(runText(validText(log), notTun), kExitNoTunDevice);
    EXPECT_EQ(runText(validText(log), -1), kExitNoTunDevice);
    ::close(notTun);
    std::ifstream file(log);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_NE(content.str().find("is not a TUN device"), std::string::npos) << content.str();
}

} // namespace
// The log file may sit in a directory others write to: a FIFO planted under its name is refused
// at once (the forwarder then logs on standard error), never waited on.
TEST(FwdLog, AFifoUnderTheLogsNameIsRefusedWithoutWaiting)
{
    kelvra::testing::TempDir dir("fwd-log-fifo");
    const auto fifo = dir.path() / "fwd.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    auto log = std::make_shared<Log>();
    auto done = std::make_shared<std::promise<bool>>();
    auto opened = done->get_future();
    std::thread([log, done, path = fifo.string()] { done->set_value(log->init(path, LogLevel::error)); }).detach();
    if (opened.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the log's open waits on the FIFO";
        const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        opened.wait();
        ::close(unblock);
        return;
    }
    EXPECT_FALSE(opened.get());
    EXPECT_TRUE(log->init((dir.path() / "regular.log").string(), LogLevel::error));
}

// A file another user made under the log's name is never written (the forwarder then logs on
// standard error), and the log the forwarder makes itself is its user's alone.
TEST(FwdLog, OnlyAFileOfItsOwnUserIsWrittenAndTheOneItMakesIsPrivate)
{
    KELVRA_REQUIRE_ROOT("gives a file to another user");
    kelvra::testing::TempDir dir("fwd-log-owner");
    const auto planted = dir.path() / "planted.log";
    std::ofstream(planted) << "planted\n";
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    Log log;
    EXPECT_FALSE(log.init(planted.string(), LogLevel::error));
    log.write(LogLevel::error, "tunnel line");
    std::ifstream in(planted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "planted\n");

    const auto own = dir.path() / "own.log";
    ASSERT_TRUE(log.init(own.string(), LogLevel::error));
    struct stat st { };
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    log.fini();
}

} // namespace kelvra::fwd
