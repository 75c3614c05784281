#include "kelvra/system/log.h"

#include <gtest/gtest.h>
#include <vector>

using namespace kelvra;

TEST(Log, RecordsCarrySubsystemAndCategoryToTheSink)
{
    std::vector<log::Record> records;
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
    SUCCEED();
}
