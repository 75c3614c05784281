/*
 * Tests SystemExtensionInstaller through its message channel, with a FakeActivator in place of the
 * activation service. Each test sends "activate" or "status" calls through the messenger, runs the
 * main loop until the fake has recorded a request, then answers that request with
 * activator.answer(index, answer). It then checks the reply, the installer's state text and the
 * log records the sink captured. The fake's request list and the records vector are the state
 * shared across a test. The application from hostApplication() and the registered channel must
 * exist before any call.
 */
#include "host_test_support.h"
#include "kelvra/system/log.h"
#include "system_extension_installer.h"

#include <gtest/gtest.h>

namespace kelvra::host {
namespace {

using channels::List;
using channels::Map;
using channels::Reply;
using channels::Value;
using testing::callAndWait;
using testing::drainLoop;
using testing::FakeActivator;
using testing::runLoopUntil;

// Arguments for a valid activate: a map whose "identifier" entry holds the bundle identifier.
const Value tunnelExtension(Map {{"identifier", Value("com.kelvravpn.app.XrayTunnel")}});

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::hostApplication();
        // Every log record lands in records so a test can filter the installer's lines. TearDown
        // resets the sink so this lambda, which captures the fixture, is not called after the
        // fixture is gone.
        log::setSink([this](const log::Record &record) { records.push_back(record); });
        // Calls on systemExtensionChannel reach the installer only after it has registered with
        // this messenger.
        installer.registerChannel(messenger);
    }
    void TearDown() override { log::setSink(nullptr); }

    Reply call(const std::string &method, Value arguments = {})
    {
        return callAndWait(messenger, systemExtensionChannel, method, std::move(arguments));
    }

    // Sends "activate" without waiting; the reply lands in the returned slot.
    std::shared_ptr<std::optional<Reply>> activateLater(Value arguments = tunnelExtension)
    {
        // The slot is shared so the reply callback can still fill it after this function returns.
        // An empty optional means no reply has come yet.
        auto slot = std::make_shared<std::optional<Reply>>();
        messenger.invokeMethod(
            systemExtensionChannel, "activate", std::move(arguments), [slot](Reply reply) { *slot = reply; });
        return slot;
    }

    // value() and asText() assume the status reply is a success that carries text.
    std::string status() { return *call("status").value().asText(); }

    FakeActivator activator;
    // Members are initialized in declaration order, so activator exists before the installer that
    // is built from it. The program path is the one the log line checked at the end of the status
    // test expects.
    SystemExtensionInstaller installer {activator, "/opt/kelvra/bin/kelvra"};
    channels::Messenger messenger;
    std::vector<log::Record> records;
};

TEST_F(InstallerTest, ActivateWithoutAUsableIdentifierIsRefusedAndChangesNothing)
{
    // Seven malformed argument shapes, each of which must give the same INVALID_ARGUMENTS reply.
    const std::vector<std::pair<std::string, Value>> cases = {
        {"no arguments", Value()},
        {"not a map", Value(List {Value("com.kelvravpn.app.XrayTunnel")})},
        {"text, not a map", Value("com.kelvravpn.app.XrayTunnel")},
        {"no identifier entry", Value(Map {{"id", Value("com.kelvravpn.app.XrayTunnel")}})},
        {"identifier is a number", Value(Map {{"identifier", Value(7)}})},
        {"identifier is null", Value(Map {{"identifier", Value()}})},
        {"identifier is empty", Value(Map {{"identifier", Value("")}})},
    };
    const Reply refused = Reply::error("INVALID_ARGUMENTS", "activate requires the extension's bundle identifier");
    for (const auto &[name, arguments] : cases) {
        // Streaming the case name tells which shape failed.
        EXPECT_EQ(call("activate", arguments), refused) << name;
    }
    // No refused call reaches the activator, and the state stays "unknown", its value before any
    // request.
    EXPECT_TRUE(activator.requests.empty());
    EXPECT_EQ(status(), "unknown");

    // Keys beside the identifier are ignored.
    auto reply = activateLater(Value(Map {{"identifier", Value("com.kelvravpn.app.XrayTunnel")}, {"extra", Value(1)}}));
    // An extra key does not block the request, and the identifier reaches the activator unchanged.
    ASSERT_TRUE(runLoopUntil([&] { return activator.requests.size() == 1; }));
    EXPECT_EQ(activator.requests[0].identifier, "com.kelvravpn.app.XrayTunnel");
}

TEST_F(InstallerTest, StatusFollowsTheRequestAndEachAnswerIsLogged)
{
    EXPECT_EQ(status(), "unknown");
    auto reply = activateLater();
    ASSERT_TRUE(runLoopUntil([&] { return activator.requests.size() == 1; }));
    // While a request waits, status is "requested", and any arguments to status are ignored.
    EXPECT_EQ(call("status", Value(Map {{"ignored", Value(true)}})), Reply::success(Value("requested")));
    // The activate reply is held back until the activator answers.
    EXPECT_FALSE(reply->has_value());

    // Index 0 answers the first recorded request.
    activator.answer(0, {ActivationAnswer::Kind::completed, 0, {}});
    ASSERT_TRUE(runLoopUntil([&] { return reply->has_value(); }));
    EXPECT_EQ(**reply, Reply::success(Value("completed")));
    EXPECT_EQ(status(), "completed");

    std::vector<std::string> lines;
    // Only info records of this subsystem and category are compared, so other log output cannot
    // break the test.
    for (const log::Record &record : records) {
        if (record.subsystem == "com.kelvravpn.app" && record.category == "systemextension"
            && record.level == log::Level::info) {
            lines.push_back(record.message);
        }
    }
    // Exactly two lines: the request, naming the identifier and the program path, then the answer.
    EXPECT_EQ(lines,
        (std::vector<std::string> {"requesting activation of com.kelvravpn.app.XrayTunnel from /opt/kelvra/bin/kelvra",
            "system extension request answered: completed"}));
}

TEST_F(InstallerTest, ASecondActivateWhileOneWaitsIsInProgressWithoutANewRequest)
{
    auto first = activateLater();
    ASSERT_TRUE(runLoopUntil([&] { return activator.requests.size() == 1; }));
    // While one request waits, each further activate replies "inProgress" at once, and the request
    // count stays 1.
    EXPECT_EQ(call("activate", tunnelExtension), Reply::success(Value("inProgress")));
    EXPECT_EQ(call("activate", tunnelExtension), Reply::success(Value("inProgress")));
    EXPECT_EQ(activator.requests.size(), 1u);
    EXPECT_EQ(status(), "requested");
    EXPECT_FALSE(first->has_value());

    // The waiting first call gets the answer of its own request.
    activator.answer(0, {ActivationAnswer::Kind::needsApproval, 0, {}});
    ASSERT_TRUE(runLoopUntil([&] { return first->has_value(); }));
    EXPECT_EQ(**first, Reply::success(Value("needsApproval")));
}

TEST_F(InstallerTest, EachAnswerKindIsTheReplyAndTheLastState)
{
    // A failed answer becomes "failed:<code>:<text>". For example, code -2 with empty text gives
    // "failed:-2:", which keeps the trailing colon.
    const std::vector<std::pair<ActivationAnswer, std::string>> cases = {
        {{ActivationAnswer::Kind::needsApproval, 0, {}}, "needsApproval"},
        {{ActivationAnswer::Kind::completed, 0, {}}, "completed"},
        {{ActivationAnswer::Kind::needsReboot, 0, {}}, "needsReboot"},
        {{ActivationAnswer::Kind::failed, 4, "The extension is not registered: com.kelvravpn.app.XrayTunnel"},
            "failed:4:The extension is not registered: com.kelvravpn.app.XrayTunnel"},
        {{ActivationAnswer::Kind::failed, -2, ""}, "failed:-2:"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &[answer, expected] = cases[i];
        auto reply = activateLater();
        // Each activate after an answer submits a request of its own.
        ASSERT_TRUE(runLoopUntil([&] { return activator.requests.size() == i + 1; })) << expected;
        // Answer i goes to request i, the one this iteration just made.
        activator.answer(i, answer);
        ASSERT_TRUE(runLoopUntil([&] { return reply->has_value(); })) << expected;
        EXPECT_EQ(**reply, Reply::success(Value(expected)));
        EXPECT_EQ(status(), expected);
    }
}

TEST_F(InstallerTest, AnOlderRequestsLateAnswerOnlyUpdatesTheLastState)
{
    auto first = activateLater();
    ASSERT_TRUE(runLoopUntil([&] { return activator.requests.size() == 1; }));
    activator.answer(0, {ActivationAnswer::Kind::needsApproval, 0, {}});
    ASSERT_TRUE(runLoopUntil([&] { return first->has_value(); }));

    // Approved later: nobody waits, so only the state moves.
    activator.answer(0, {ActivationAnswer::Kind::completed, 0, {}});
    // drainLoop runs the pending events. No call waits, so the state is the only thing the late
    // answer can change.
    drainLoop();
    EXPECT_EQ(status(), "completed");

    auto second = activateLater();
    ASSERT_TRUE(runLoopUntil([&] { return activator.requests.size() == 2; }));
    // The first request answers once more while the second waits: not the second's reply.
    activator.answer(0, {ActivationAnswer::Kind::failed, 1, "refused"});
    drainLoop();
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(status(), "failed:1:refused");
    EXPECT_EQ(call("activate", tunnelExtension), Reply::success(Value("inProgress")));

    activator.answer(1, {ActivationAnswer::Kind::completed, 0, {}});
    ASSERT_TRUE(runLoopUntil([&] { return second->has_value(); }));
    EXPECT_EQ(**second, Reply::success(Value("completed")));
    EXPECT_EQ(status(), "completed");
    // The "inProgress" activate above added no request, so the count stays 2.
    EXPECT_EQ(activator.requests.size(), 2u);
}

TEST_F(InstallerTest, OtherMethodsAreNotImplemented)
{
    // Method names match exactly: "Status" is not "status".
    EXPECT_EQ(call("deactivate", tunnelExtension), Reply::notImplemented());
    EXPECT_EQ(call("Status"), Reply::notImplemented());
    EXPECT_TRUE(activator.requests.empty());
}

} // namespace
} // namespace kelvra::host
