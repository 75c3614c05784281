/*
 * Tests parseConfig against the YAML text built by extensionText. One case checks that every key
 * reaches its Config field; others check a log path with blanks, defaults for missing keys, and
 * that fields parsed before a fault stay set. A parametrised suite builds each malformed text by
 * replacing one piece of the valid text, then expects parsing to fail with an error containing a
 * given fragment.
 */
#include "kelvra/fwd/fwd_config.h"

#include <gtest/gtest.h>
#include <string>

namespace kelvra::fwd {
namespace {

// The text the extension writes, with a port and a log path filled in.
std::string extensionText(
    const std::string &port = "10808", const std::string &logFile = "/tmp/x/fwd-socks5-tunnel.log")
{
    // The text has no final line feed, and the port and log path are inserted unquoted, so a path
    // with blanks must still read as one value.
    return "tunnel:\n"
           "  mtu: 1280\n"
           "socks5:\n"
           "  port: "
        + port
        + "\n"
          "  address: 127.0.0.1\n"
          "  udp: 'udp'\n"
          "misc:\n"
          "  task-stack-size: 20480\n"
          "  tcp-buffer-size: 4096\n"
          "  max-session-count: 512\n"
          "  connect-timeout: 5000\n"
          "  tcp-read-write-timeout: 300000\n"
          "  udp-read-write-timeout: 60000\n"
          "  log-file: "
        + logFile
        + "\n"
          "  log-level: error\n"
          "  limit-nofile: 65535";
}

TEST(FwdConfig, ReadsEveryKeyOfTheExtensionsText)
{
    Config config;
    std::string error;
    ASSERT_TRUE(parseConfig(extensionText(), config, error)) << error;
    EXPECT_EQ(config.mtu, 1280);
    EXPECT_EQ(config.socksPort, 10808);
    EXPECT_EQ(config.socksAddress, "127.0.0.1");
    EXPECT_EQ(config.socksAddressValue, 0x7f000001u);
    // The value 'udp' under socks5 is what sets udpOverAssociate.
    EXPECT_TRUE(config.udpOverAssociate);
    EXPECT_EQ(config.taskStackSize, 20480);
    EXPECT_EQ(config.tcpBufferSize, 4096);
    EXPECT_EQ(config.maxSessionCount, 512);
    EXPECT_EQ(config.connectTimeoutMs, 5000);
    EXPECT_EQ(config.tcpReadWriteTimeoutMs, 300000);
    EXPECT_EQ(config.udpReadWriteTimeoutMs, 60000);
    EXPECT_EQ(config.logFile, "/tmp/x/fwd-socks5-tunnel.log");
    EXPECT_EQ(config.logLevel, LogLevel::error);
    EXPECT_EQ(config.limitNofile, 65535);
}

TEST(FwdConfig, LogPathWithBlanksAndNoFinalLineFeed)
{
    Config config;
    std::string error;
    // Port 1 also shows that the lowest port in range is accepted.
    ASSERT_TRUE(parseConfig(extensionText("1", "/var/lib/my dir/fwd.log"), config, error)) << error;
    EXPECT_EQ(config.logFile, "/var/lib/my dir/fwd.log");
    EXPECT_EQ(config.socksPort, 1);
}

TEST(FwdConfig, MissingMiscKeysKeepTheirDefaults)
{
    Config config;
    std::string error;
    ASSERT_TRUE(parseConfig("socks5:\n  port: 1080\n  address: 10.0.0.1\n", config, error)) << error;
    Config defaults;
    // The expected defaults come from resetConfig, so the test does not repeat their values.
    resetConfig(defaults);
    EXPECT_EQ(config.mtu, defaults.mtu);
    EXPECT_EQ(config.maxSessionCount, defaults.maxSessionCount);
    EXPECT_EQ(config.udpReadWriteTimeoutMs, defaults.udpReadWriteTimeoutMs);
    // With no misc section, no log file is set.
    EXPECT_TRUE(config.logFile.empty());
}

// name becomes the test name's suffix; errorPart only has to appear somewhere in the error text.
struct BadText {
    const char *name;
    std::string text;
    std::string errorPart;
};

class FwdConfigRejects : public ::testing::TestWithParam<BadText> { };

TEST_P(FwdConfigRejects, WithALineNamingTheFault)
{
    Config config;
    std::string error;
    EXPECT_FALSE(parseConfig(GetParam().text, config, error));
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << "error was: " << error;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // from must occur in text, and only its first occurrence is replaced.
    text.replace(text.find(from), from.size(), to);
    return text;
}

INSTANTIATE_TEST_SUITE_P(Texts, FwdConfigRejects,
    ::testing::Values(BadText {"empty", "", "empty"}, BadText {"notYaml", "tunnel: [mtu", "malformed YAML"},
        BadText {"topIsList", "- tunnel\n- misc\n", "must hold keys and values"},
        BadText {"unknownSection", extensionText() + "\nextra:\n  a: 1", "unknown section \"extra\""},
        BadText {"unknownKey", replaced(extensionText(), "  mtu: 1280", "  mtu: 1280\n  name: tun9"),
            "unknown key \"name\""},
        BadText {"duplicateKey", replaced(extensionText(), "  mtu: 1280", "  mtu: 1280\n  mtu: 1400"), "twice"},
        BadText {"portNotNumber", extensionText("80a"), "line 4: \"port\" needs a whole number"},
        BadText {"portZero", extensionText("0"), "must lie in 1 to 65535"},
        BadText {"portTooLarge", extensionText("65536"), "must lie in 1 to 65535"},
        BadText {"portOverflow", extensionText("99999999999999999999999"), "needs a whole number"},
        BadText {"addressName", replaced(extensionText(), "127.0.0.1", "localhost"), "needs an IPv4 address"},
        BadText {"udpTcp", replaced(extensionText(), "'udp'", "'tcp'"), "must be 'udp'"},
        BadText {"levelUnknown", replaced(extensionText(), "log-level: error", "log-level: loud"), "log-level"},
        BadText {"mtuTooSmall", replaced(extensionText(), "mtu: 1280", "mtu: 100"), "must lie in 576"},
        BadText {"negativeTimeout", replaced(extensionText(), "connect-timeout: 5000", "connect-timeout: -5"),
            "must lie in 1"},
        BadText {"sectionIsScalar", replaced(extensionText(), "tunnel:\n  mtu: 1280", "tunnel: 1280"),
            "must hold keys and values"},
        BadText {"valueIsMapping", replaced(extensionText(), "  mtu: 1280", "  mtu:\n    a: 1"), "single value"},
        BadText {"emptyLogFile", replaced(extensionText(), "log-file: /tmp/x/fwd-socks5-tunnel.log", "log-file: ''"),
            "needs a file path"},
        BadText {"overlongLogFile",
            replaced(extensionText(), "/tmp/x/fwd-socks5-tunnel.log", "/" + std::string(5000, 'a')),
            "needs a file path"},
        BadText {"noSocksPort", "socks5:\n  address: 127.0.0.1\n", "needs both"}),
    [](const ::testing::TestParamInfo<BadText> &info) { return std::string(info.param.name); });

// Parsing stops at the first fault but keeps what came before, so a failing configuration can
// still send its error to the log file named earlier.
TEST(FwdConfig, FieldsBeforeTheFaultStaySoTheFaultCanBeLogged)
{
    Config config;
    std::string error;
    std::string text = "misc:\n  log-file: /tmp/fwd.log\n  log-level: nonsense\n";
    EXPECT_FALSE(parseConfig(text, config, error));
    EXPECT_EQ(config.logFile, "/tmp/fwd.log");
}

} // namespace
} // namespace kelvra::fwd
