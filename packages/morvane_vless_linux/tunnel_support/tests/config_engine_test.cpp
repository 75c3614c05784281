// Every rewritten fixture through the core adapter's translation and then the engine's own
// configuration check: what the extension hands the engine must be something it runs.

#include "kelvra/testing/temp_dir.h"
#include "kelvra/xraycore/v2ray_dialect.h"
#include "rewriting_fixtures.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace morvane_vless_linux {
namespace {

using namespace morvane_vless_linux::testing;
using kelvra::xraycore::DialectOutcome;

// `v2ray -test` of a configuration file: its exit status and output.
int engineTest(const std::filesystem::path &file, std::string &output)
{
    const std::string command = "/usr/bin/v2ray -test -config '" + file.string() + "' 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RewritingEngineTest, EveryRewrittenFixtureRunsOrIsRefusedClearly)
{
    if (!std::filesystem::exists("/usr/bin/v2ray")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    kelvra::testing::TempDir dir("tunnel-rewriting-engine");
    for (const std::string &name : rewritingFixtureNames()) {
        SCOPED_TRACE(name);
        const auto prepared = TunnelXrayConfigPreparer::prepare(
            readText(rewritingFixtureDir() / (name + ".input.json")), fixtureResolver);
        ASSERT_TRUE(prepared);
        const DialectOutcome outcome = kelvra::xraycore::adaptForV2ray(prepared->data);
        if (name == "reality") {
            EXPECT_EQ(outcome.verdict, DialectOutcome::Verdict::refused);
            EXPECT_NE(outcome.refusal.find("reality"), std::string::npos) << outcome.refusal;
            continue;
        }
        ASSERT_NE(outcome.verdict, DialectOutcome::Verdict::refused) << outcome.refusal;
        const auto file = dir.path() / (name + ".json");
        std::ofstream(file) << outcome.configuration;
        std::string output;
        EXPECT_EQ(engineTest(file, output), 0) << output;
        EXPECT_NE(output.find("Configuration OK"), std::string::npos) << output;
    }
}

} // namespace
} // namespace morvane_vless_linux
