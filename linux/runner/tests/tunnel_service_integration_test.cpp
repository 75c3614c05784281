// The installer against the real tunnel service, run in-process on a socket of the test's own.

#include "host_test_support.h"
#include "kelvra/netext/qt_client_driver.h"
#include "service_harness.h"
#include "system_extension_installer.h"
#include "tunnel_service_activator.h"

#include <gtest/gtest.h>

namespace kelvra::host {
namespace {

using channels::Map;
using channels::Reply;
using channels::Value;
using netext::testing::ServiceHarness;
using netext::testing::testExtensionId;

TEST(TunnelServiceIntegrationTest, ActivationAnswersFollowTheServicesRegistry)
{
    // The test needs root, as the message states.
    KELVRA_REQUIRE_ROOT("registers and approves an extension, which only root may do");
    testing::hostApplication();
    ServiceHarness service;

    // The administrator's side: its own client, driven by polling.
    netext::NetextClient admin(service.socketPath().string());
    // The host's side: the installer on the main loop over the host's client.
    netext::NetextClient client(service.socketPath().string(), netext::qtExecutor(QCoreApplication::instance()));
    netext::QtClientDriver driver(client);
    TunnelServiceActivator activator(client);
    SystemExtensionInstaller installer(activator, "/usr/bin/kelvra");
    channels::Messenger messenger;
    installer.registerChannel(messenger);
    // Each call sends activate with the given identifier and waits for the reply.
    auto activate = [&](const std::string &identifier) {
        return testing::callAndWait(
            messenger, systemExtensionChannel, "activate", Value(Map {{"identifier", Value(identifier)}}));
    };

    // Before registration the service answers failed with code 1 and its "not installed" text,
    // which passes through parseServiceAnswer unchanged.
    EXPECT_EQ(activate(testExtensionId),
        Reply::success(Value(std::string("failed:1:Extension ") + testExtensionId + " is not installed")));

    // An empty optional from callSync means the administrator's registration reported no error.
    ASSERT_EQ(netext::testing::callSync(admin,
                  [&](netext::NetextClient::Done done) {
                      admin.registerExtension(testExtensionId, netext::testing::testExtensionPath(), done);
                  }),
        std::nullopt);
    // Registered but not yet approved gives "needsApproval", and status repeats that last state.
    EXPECT_EQ(activate(testExtensionId), Reply::success(Value("needsApproval")));
    EXPECT_EQ(
        testing::callAndWait(messenger, systemExtensionChannel, "status"), Reply::success(Value("needsApproval")));

    // After approval, the same activate answers "completed".
    ASSERT_EQ(netext::testing::callSync(
                  admin, [&](netext::NetextClient::Done done) { admin.approveExtension(testExtensionId, done); }),
        std::nullopt);
    EXPECT_EQ(activate(testExtensionId), Reply::success(Value("completed")));
    EXPECT_EQ(installer.lastState(), "completed");
}

} // namespace
} // namespace kelvra::host
