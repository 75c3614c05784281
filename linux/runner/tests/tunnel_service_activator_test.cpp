#include "host_test_support.h"
#include "system_extension_installer.h"
#include "tunnel_service_activator.h"

#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

namespace kelvra::host {
namespace {

using channels::Map;
using channels::Reply;
using channels::Value;

TEST(ServiceAnswerTest, ParsesTheServiceFormsAndRefusesTheRest)
{
    using Kind = ActivationAnswer::Kind;
    const std::vector<std::pair<std::string, ActivationAnswer>> cases = {
        {"completed", {Kind::completed, 0, {}}},
        {"needsApproval", {Kind::needsApproval, 0, {}}},
        {"needsReboot", {Kind::needsReboot, 0, {}}},
        {"failed:2:unknown extension com.example.Other", {Kind::failed, 2, "unknown extension com.example.Other"}},
        {"failed:13:peer is not in group netdev: uid 1000",
            {Kind::failed, 13, "peer is not in group netdev: uid 1000"}},
        {"failed:-1:", {Kind::failed, -1, ""}},
        {"failed::no code", {Kind::failed, EPROTO, "unexpected answer from the tunnel service: failed::no code"}},
        {"failed:4x:text", {Kind::failed, EPROTO, "unexpected answer from the tunnel service: failed:4x:text"}},
        {"failed:4", {Kind::failed, EPROTO, "unexpected answer from the tunnel service: failed:4"}},
        {"Completed", {Kind::failed, EPROTO, "unexpected answer from the tunnel service: Completed"}},
        {"", {Kind::failed, EPROTO, "unexpected answer from the tunnel service: "}},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(parseServiceAnswer(text), expected) << text;
    }
}

// The real activator under the installer: the service call runs off the main thread, the answer
// comes back on it, and the channel replies exactly the service's answer.
TEST(TunnelServiceActivatorTest, ServiceAnswersReachTheChannelUnchanged)
{
    testing::hostApplication();
    struct Case {
        std::string name;
        std::function<std::string()> service;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"approved", [] { return std::string("completed"); }, "completed"},
        {"waiting for approval", [] { return std::string("needsApproval"); }, "needsApproval"},
        {"refused by the service", [] { return std::string("failed:1:not registered: com.kelvravpn.app.XrayTunnel"); },
            "failed:1:not registered: com.kelvravpn.app.XrayTunnel"},
        {"service not reachable",
            []() -> std::string { throw std::system_error(ECONNREFUSED, std::generic_category()); },
            "failed:" + std::to_string(ECONNREFUSED) + ":" + std::generic_category().message(ECONNREFUSED)},
        {"client broke", []() -> std::string { throw std::runtime_error("truncated frame"); },
            "failed:" + std::to_string(EIO) + ":truncated frame"},
    };
    QThread *const mainThread = QThread::currentThread();
    for (const Case &c : cases) {
        std::vector<std::string> askedFor;
        bool ranOnMainThread = true;
        TunnelServiceActivator activator([&](const std::string &identifier) {
            askedFor.push_back(identifier);
            ranOnMainThread = QThread::currentThread() == mainThread;
            return c.service();
        });
        SystemExtensionInstaller installer(activator, "/usr/bin/kelvra");
        channels::Messenger messenger;
        installer.registerChannel(messenger);
        const Reply reply = testing::callAndWait(messenger, systemExtensionChannel, "activate",
            Value(Map {{"identifier", Value("com.kelvravpn.app.XrayTunnel")}}));
        EXPECT_EQ(reply, Reply::success(Value(c.expected))) << c.name;
        EXPECT_EQ(installer.lastState(), c.expected) << c.name;
        EXPECT_EQ(askedFor, std::vector<std::string> {"com.kelvravpn.app.XrayTunnel"}) << c.name;
        EXPECT_FALSE(ranOnMainThread) << c.name;
    }
}

} // namespace
} // namespace kelvra::host
