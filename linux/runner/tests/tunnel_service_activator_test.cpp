/*
 * Tests parseServiceAnswer's mapping from the service's answer text to ActivationAnswer, and the
 * whole path from installer to TunnelServiceActivator to NetextClient when no service can be
 * reached. DeadSocket binds a Unix socket file but never listens on it, so connecting to it is
 * refused. A path never created gives ENOENT. The expected reply is built from the errno value and
 * strerror's text, so the client's description must match that form.
 */
#include "host_test_support.h"
#include "kelvra/netext/qt_client_driver.h"
#include "kelvra/testing/temp_dir.h"
#include "system_extension_installer.h"
#include "tunnel_service_activator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvra::host {
namespace {

using channels::Map;
using channels::Reply;
using channels::Value;

TEST(ServiceAnswerTest, ParsesTheServiceFormsAndRefusesTheRest)
{
    using Kind = ActivationAnswer::Kind;
    // Only the exact lowercase words are accepted. A failed answer needs an integer code and a
    // second colon, and the text after that colon may be empty. Anything else becomes code EPROTO,
    // with the whole text quoted in the description.
    const std::vector<std::pair<std::string, ActivationAnswer>> cases = {
        {"completed", {Kind::completed, 0, {}}},
        {"needsApproval", {Kind::needsApproval, 0, {}}},
        {"needsReboot", {Kind::needsReboot, 0, {}}},
        {"failed:1:Extension com.example.Other is not installed",
            {Kind::failed, 1, "Extension com.example.Other is not installed"}},
        {"failed:2:extension executable: /opt/x: not root-owned",
            {Kind::failed, 2, "extension executable: /opt/x: not root-owned"}},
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

// A socket file that nobody accepts on.
class DeadSocket {
public:
    // The socket is bound and never listened on, so a connect to its path is refused rather than
    // failing with "not found".
    explicit DeadSocket(const std::string &path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // At most sun_path's size minus one bytes are copied, and the zeroed address keeps a
        // terminating null.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // The result is stored so the test can assert the file exists before it is used.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~DeadSocket() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// The installer over the real client: an unreachable service gives the connection's errno and
// the client's description.
TEST(TunnelServiceActivatorTest, AnUnreachableServiceAnswersWithTheConnectionsErrno)
{
    testing::hostApplication();
    kelvra::testing::TempDir dir("host-activator");
    const std::string missing = (dir.path() / "missing.sock").string();
    const std::string dead = (dir.path() / "dead.sock").string();
    DeadSocket deadSocket(dead);
    ASSERT_TRUE(deadSocket.bound());

    // Each path is paired with the errno its connection attempt must report.
    const std::vector<std::pair<std::string, int>> cases = {{missing, ENOENT}, {dead, ECONNREFUSED}};
    for (const auto &[path, code] : cases) {
        // A fresh client, driver, activator and installer for each case, so no connection state
        // carries over. The client's executor is the Qt application.
        netext::NetextClient client(path, netext::qtExecutor(QCoreApplication::instance()));
        netext::QtClientDriver driver(client);
        TunnelServiceActivator activator(client);
        SystemExtensionInstaller installer(activator, "/usr/bin/kelvra");
        channels::Messenger messenger;
        installer.registerChannel(messenger);
        const Reply reply = testing::callAndWait(messenger, systemExtensionChannel, "activate",
            Value(Map {{"identifier", Value("com.kelvravpn.app.XrayTunnel")}}));
        // The reply text is "failed:" followed by the errno number, the client's "cannot reach"
        // text naming the path, and strerror of that errno.
        const std::string expected = "failed:" + std::to_string(code) + ":cannot reach the tunnel service at " + path
            + ": " + std::strerror(code);
        EXPECT_EQ(reply, Reply::success(Value(expected))) << path;
        // The installer's last state matches the reply text.
        EXPECT_EQ(installer.lastState(), expected);
    }
}

} // namespace
} // namespace kelvra::host
