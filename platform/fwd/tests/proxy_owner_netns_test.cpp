// Whose the proxy's end of a connection is when the proxy listens on another address of this host
// than loopback: a namespace of the test's own whose device holds a primary and a secondary address.
#include "fwd_proxy_owner.h"
#include "kelvra/system/unique_fd.h"
#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvra::fwd {
namespace {

constexpr const char *primary = "198.51.100.1";
constexpr const char *secondary = "198.51.100.2";

sockaddr_in addressOf(const char *text, std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::string textOf(const sockaddr_in &a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

struct Outcome {
    bool accepted = false;
    std::string why;
    std::string connectionSource; // the address the connection left from
};

// Inside `ns`: a listener on `listenOn` whose socket belongs to `owner`, a connection to it from
// root, and the check's answer for that connection.
std::optional<Outcome> checkConnectionTo(const testing::NetworkNamespace &ns, const char *listenOn, uid_t owner)
{
    std::optional<Outcome> outcome;
    UniqueFd listener;
    std::uint16_t port = 0;
    ns.runInside([&] {
        // The raw call changes this short-lived thread only.
        if (owner != ::geteuid() && ::syscall(SYS_setresuid, owner, owner, owner) != 0) {
            return;
        }
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = addressOf(listenOn, 0);
        socklen_t length = sizeof a;
        if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener.get(), 8) != 0
            || ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            listener.reset();
            return;
        }
        port = ntohs(a.sin_port);
    });
    if (!listener.valid()) {
        return std::nullopt;
    }
    ns.runInside([&] {
        UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = addressOf(listenOn, port);
        if (::connect(connection.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            return;
        }
        Outcome result;
        sockaddr_in local {};
        socklen_t length = sizeof local;
        ::getsockname(connection.get(), reinterpret_cast<sockaddr *>(&local), &length);
        result.connectionSource = textOf(local);
        ProxyOwnerCheck check;
        result.accepted = check.accepts(connection.get(), &result.why);
        outcome = result;
    });
    return outcome;
}

TEST(FwdProxyOwnerOnAnotherAddress, AListenerOfAnotherUserOnAnyAddressOfThisHostIsRefused)
{
    KELVRA_REQUIRE_ROOT("makes a network namespace and plays another local user with a numeric uid");
    constexpr uid_t otherUser = 4242;
    testing::NetworkNamespace ns("owner");
    ASSERT_TRUE(ns.created());
    const std::string device = testing::pidName("kvo") + "a";
    int status = 0;
    ns.ip("link add " + device + " type veth peer name " + testing::pidName("kvo") + "b", &status);
    ASSERT_EQ(status, 0);
    for (const std::string &arguments : {"addr add " + std::string(primary) + "/24 dev " + device,
             "addr add " + std::string(secondary) + "/24 dev " + device, "link set " + device + " up"}) {
        ns.ip(arguments, &status);
        ASSERT_EQ(status, 0) << arguments;
    }

    struct Case {
        const char *listenOn;
        uid_t owner;
        bool accepted;
    };
    const Case cases[] = {
        {primary, otherUser, false},
        // The connection leaves from the primary address: its two ends differ.
        {secondary, otherUser, false},
        {secondary, ::geteuid(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.listenOn) + " held by uid " + std::to_string(c.owner));
        const auto outcome = checkConnectionTo(ns, c.listenOn, c.owner);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->connectionSource, primary);
        EXPECT_EQ(outcome->accepted, c.accepted) << outcome->why;
        if (!c.accepted) {
            EXPECT_NE(outcome->why.find("belongs to uid 4242"), std::string::npos) << outcome->why;
        }
    }
}

} // namespace
} // namespace kelvra::fwd
