// Whose the proxy's end of a connection is, on this host's loopback: real sockets, the kernel's
// socket diagnostics.
#include "fwd_proxy_owner.h"
#include "kelvra/system/unique_fd.h"
#include "kelvra/testing/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvra::fwd {
namespace {

// Builds an IPv4 socket address with the port in network order.
sockaddr_in addressOf(const char *text, std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A listener on every address whose socket belongs to `owner` (made on a short-lived thread that
// takes that uid alone).
UniqueFd listenerOf(uid_t owner, std::uint16_t *port)
{
    UniqueFd listener;
    // The raw setresuid call changes only the calling thread's credentials, and the socket takes
    // the owner it had when created. Running the work on a thread that is joined and then ends
    // keeps the rest of the test under its own uid.
    std::thread([&] {
        if (owner != ::geteuid() && ::syscall(SYS_setresuid, owner, owner, owner) != 0) {
            return;
        }
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = addressOf("0.0.0.0", 0);
        socklen_t length = sizeof a;
        if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener.get(), 8) != 0
            || ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            // On any failure the listener is reset, so valid() reports failure and port is left
            // untouched.
            listener.reset();
            return;
        }
        *port = ntohs(a.sin_port);
    }).join();
    return listener;
}

UniqueFd connectedTo(const char *address, std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = addressOf(address, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // An invalid descriptor is returned when the connection fails.
        fd.reset();
    }
    return fd;
}

TEST(FwdProxyOwner, AProxyAddressThatReachesThisHostIsCheckedWhateverItsForm)
{
    KELVRA_REQUIRE_ROOT("plays another local user with a numeric uid");
    constexpr uid_t kOtherUser = 4242;
    std::uint16_t port = 0;
    UniqueFd listener = listenerOf(kOtherUser, &port);
    ASSERT_TRUE(listener.valid());
    for (const char *address : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        UniqueFd connection = connectedTo(address, port);
        ASSERT_TRUE(connection.valid());
        ProxyOwnerCheck check;
        std::string why;
        EXPECT_FALSE(check.accepts(connection.get(), &why));
        EXPECT_NE(why.find("belongs to uid 4242"), std::string::npos) << why;
    }
}

TEST(FwdProxyOwner, AfterALookupFailedForWantOfDescriptorsTheNextOneWorks)
{
    std::uint16_t port = 0;
    UniqueFd listener = listenerOf(::geteuid(), &port);
    ASSERT_TRUE(listener.valid());
    UniqueFd connection = connectedTo("127.0.0.1", port);
    ASSERT_TRUE(connection.valid());
    ProxyOwnerCheck check;

    // Every descriptor the limit allows is taken while the first lookup runs.
    rlimit normal {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
    rlimit tight = normal;
    // A low limit of 256 makes filling the table quick.
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<UniqueFd> filler;
    for (;;) {
        // Duplicates standard input until the limit refuses, so the check has no descriptor left
        // for its lookup.
        UniqueFd spare(::dup(STDIN_FILENO));
        if (!spare.valid()) {
            break;
        }
        filler.push_back(std::move(spare));
    }
    std::string why;
    const bool acceptedWithoutDescriptors = check.accepts(connection.get(), &why);
    // The descriptors are released and the limit restored before any assertion, so a failed test
    // cannot leave the process short of descriptors.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
    EXPECT_FALSE(acceptedWithoutDescriptors) << "no lookup could be made";

    why.clear();
    // The same check object succeeds once descriptors are free, so a failed lookup leaves no state
    // behind that blocks the next one.
    EXPECT_TRUE(check.accepts(connection.get(), &why)) << why;
}

} // namespace
} // namespace kelvra::fwd
