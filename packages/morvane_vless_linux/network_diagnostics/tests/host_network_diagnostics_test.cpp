/*
 * Tests the host diagnostics' helpers and reports against fixed text, real tools and loopback
 * sockets: route parsing, choosing tunnel devices, running tools, the raw HTTP probe's result
 * lines, cancelling the direct probe, and the snapshot report's sections. ProbeServer gives a
 * probe a local listener on a kernel-chosen port and counts the connections it accepts, so a test
 * can tell how many probe steps reached out.
 */
#include "host_network_diagnostics.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

// Each case is a captured `ip route` answer. Only the first route counts, and text with no "dev",
// or nothing after it, gives no interface.
TEST(RouteOutput, InterfaceOfTheFirstRoute)
{
    struct Case {
        const char *name;
        const char *output;
        std::optional<std::string> interface;
    };
    const Case cases[] = {
        {"route get via a gateway", "1.1.1.1 via 192.0.2.1 dev eth0 src 192.0.2.15 uid 1000 \n    cache \n", "eth0"},
        {"route get on a link", "198.51.100.7 dev wlp3s0 src 198.51.100.20 uid 0 \n    cache \n", "wlp3s0"},
        {"policy route into a tunnel", "1.1.1.1 dev tun0 table 51820 src 203.0.113.2 uid 1000 \n    cache \n", "tun0"},
        {"default route shown", "default via 192.0.2.1 dev enp0s31f6 proto dhcp src 192.0.2.15 metric 100 \n",
            "enp0s31f6"},
        {"first of two default routes",
            "default via 192.0.2.1 dev eth0 metric 100\ndefault via 198.51.100.1 dev wlan0 metric 600\n", "eth0"},
        {"unreachable", "RTNETLINK answers: Network is unreachable\n", std::nullopt},
        {"no default route", "", std::nullopt},
        {"dev without a name", "default via 192.0.2.1 dev", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseRouteInterface(c.output), c.interface) << c.name;
    }
}

// The service's device must match whole, so "kelvratun01" is left out. "tun…" and "utun…" match
// only at the start, so "mytun0" is left out too. With five matches the first one, "tun1", is
// dropped.
TEST(Interfaces, TheTunnelDevicesIncludeTheServicesOwn)
{
    struct Case {
        const char *name;
        std::vector<std::string> names;
        std::vector<std::string> tunnels;
    };
    const Case cases[] = {
        {"the service's device beside another tunnel", {"lo", "eth0", "tun7", "kelvratun0"}, {"tun7", "kelvratun0"}},
        {"only the service's device", {"lo", "kelvratun0", "wlan0"}, {"kelvratun0"}},
        {"names that merely contain tun", {"lo", "mytun0", "kelvratun01"}, {}},
        {"the last four", {"tun1", "tun2", "utun3", "tun4", "kelvratun0"}, {"tun2", "utun3", "tun4", "kelvratun0"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tunnelInterfaces(c.names), c.tunnels) << c.name;
    }
}

// head writes 10000 zero bytes and the result is cut to 6000. A missing executable gives errno's
// text after "failed: ". printf's argument comes back unchanged, so no shell read the ";" or the
// "$(x)".
TEST(Tools, OutputIsCappedAndFailuresAreText)
{
    const auto output = runTool("/usr/bin/head", {"-c", "10000", "/dev/zero"});
    EXPECT_EQ(output.size(), 6000u);
    EXPECT_EQ(runTool("/nonexistent/tool", {}), "failed: No such file or directory");
    EXPECT_EQ(runTool("/usr/bin/printf", {"%s", "a;b $(x)"}), "a;b $(x)") << "no shell in between";
}

// A loopback server that answers each connection once in its own way.
class ProbeServer {
public:
    // answer reads one recv's worth of the request, keeps it and sends a fixed 40-byte reply.
    // closeEarly closes each connection without reading or writing.
    enum class Behaviour { answer, closeEarly };
    explicit ProbeServer(Behaviour behaviour)
        : behaviour_(behaviour)
    {
        // The zeroed sockaddr_in sets only the family and the loopback address and leaves the port
        // at 0, so the kernel picks a free port, which getsockname then reads back.
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(socket_, 4);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts only after port_ is set. serve then runs until accept4 fails.
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocked accept4 fail, so serve returns and join can finish before the
    // socket is closed.
    ~ProbeServer()
    {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    int port() const { return port_; }
    const std::string &request() const { return request_; }
    int connections() const { return connections_; }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            // Counted for every accepted connection, whatever the behaviour. The direct probe test
            // counts probe steps this way.
            ++connections_;
            if (behaviour_ == Behaviour::answer) {
                char buffer[1024];
                const auto got = ::recv(client, buffer, sizeof buffer, 0);
                // A failed or empty recv stores an empty request.
                request_.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }
    Behaviour behaviour_;
    int socket_ = -1;
    int port_ = 0;
    std::string request_;
    std::atomic<int> connections_ {0};
    std::thread thread_;
};

// rfind starting at position 0 can match only at the start, so this tests for a prefix.
bool startsWith(const std::string &text, const std::string &head)
{
    return text.rfind(head, 0) == 0;
}

TEST(RawProbe, ResultLinesForEachOutcome)
{
    ProbeServer answering(ProbeServer::Behaviour::answer);
    ProbeServer closing(ProbeServer::Behaviour::closeEarly);
    // The server is built and destroyed inside the lambda, so nothing listens on its port
    // afterwards and a connection to it is refused.
    const int closedPort = [] {
        ProbeServer gone(ProbeServer::Behaviour::answer);
        return gone.port();
    }();
    const auto port = [](int number) { return "127.0.0.1:" + std::to_string(number); };
    struct Case {
        const char *name;
        int port;
        std::optional<std::string> interface;
        std::string head;
    };
    // bytes=40 is the fixed answer's length: 17 for the status line with CRLF, 19 for the
    // Content-Length line with CRLF, 2 for the blank line and 2 for the body. Each expected text
    // is only a prefix, so the delays that follow may vary.
    const Case cases[] = {
        {"answered", answering.port(), std::nullopt,
            "p ok host=" + port(answering.port()) + " bytes=40 firstLine=HTTP/1.1 200 OK connectDelay="},
        {"bound to lo", answering.port(), "lo",
            "p ok host=" + port(answering.port()) + " boundIf=lo#1 bytes=40 firstLine=HTTP/1.1 200 OK"},
        {"refused", closedPort, std::nullopt,
            "p connect failed host=" + port(closedPort) + " errno=111 message=Connection refused delay="},
        {"closed before answering", closing.port(), std::nullopt, "p recv failed received="},
        {"missing interface", answering.port(), "kelvra-none0",
            "p bind-interface failed interface=kelvra-none0 errno=19 message=No such device"},
    };
    for (const auto &c : cases) {
        const auto line
            = rawHttpProbe("p", "127.0.0.1", c.port, "/cdn-cgi/trace", c.interface, std::chrono::seconds(2));
        EXPECT_TRUE(startsWith(line, c.head)) << c.name << ": " << line;
    }
    // request_ holds the last request the answering server got, which is the one from the "bound
    // to lo" case.
    EXPECT_EQ(answering.request(),
        "GET /cdn-cgi/trace HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: morvane-vless-app-probe\r\nConnection: "
        "close\r\n\r\n");
    // A host that is not an IPv4 address in text form fails before any socket is made.
    EXPECT_EQ(rawHttpProbe("p", "not-an-address", 80, "/", std::nullopt), "p inet_pton failed host=not-an-address");
}

// A probe asked for while the tunnel ran but not run before it went reaches out no more.
TEST(DirectProbe, ACancelledProbeMakesNoConnection)
{
    // Both resolvers are set and the probe goes to the target's port. The check URL's port 9 and
    // the missing resolv.conf play no part in the target's connection count.
    ProbeServer target(ProbeServer::Behaviour::answer);
    HostNetworkDiagnostics diagnostics(
        {"127.0.0.1", "127.0.0.2", target.port(), "http://127.0.0.1:9/generate_204", "/nonexistent/resolv.conf"});
    std::vector<std::string> lines;
    diagnostics.probe("unit", [&](const std::string &line) { lines.push_back(line); });
    // A full run makes two raw connections to the target: one unbound and one bound to the
    // interface of the route to 127.0.0.1.
    ASSERT_EQ(target.connections(), 2) << "unbound and bound to lo";

    // wanted turns false inside the line callback, so the probe sees the change before its next
    // step.
    bool wanted = true;
    lines.clear();
    diagnostics.probe(
        "unit",
        [&](const std::string &line) {
            lines.push_back(line);
            if (line.find("raw-http-ip-literal ok") != std::string::npos) {
                wanted = false; // the tunnel went while the first step ran
            }
        },
        [&] { return wanted; });
    // Only the first raw connection is made, and the run ends with the cancelled line.
    EXPECT_EQ(target.connections(), 3) << "no step after the cancel";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "App direct network probe cancelled reason=unit");

    lines.clear();
    // With wanted false from the start, no step runs and no line is handed on, not even the
    // cancelled line.
    diagnostics.probe(
        "unit", [&](const std::string &line) { lines.push_back(line); }, [] { return false; });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(target.connections(), 3);
}

TEST(Snapshot, ReportNamesItsReasonAndSections)
{
    HostNetworkDiagnostics diagnostics(
        {"127.0.0.1", "127.0.0.2", 9, "http://127.0.0.1:9/generate_204", "/nonexistent/resolv.conf"});
    const auto report = diagnostics.snapshotReport("timer-start:unit");
    EXPECT_TRUE(startsWith(report, "System network snapshot reason=timer-start:unit\ninterfaces=")) << report;
    for (const char *section : {"--- route-default ---", "--- route-dns-127.0.0.1 ---", "--- route-dns-127.0.0.2 ---",
             "--- ip-route-inet ---", "--- ip-rule ---"}) {
        EXPECT_NE(report.find(section), std::string::npos) << section;
    }
    EXPECT_NE(report.find(" routeIf127.0.0.1=lo"), std::string::npos) << report.substr(0, 300);
}

} // namespace
} // namespace morvane_vless_linux
