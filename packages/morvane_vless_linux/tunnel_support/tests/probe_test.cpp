// The health probes against a scripted SOCKS5 server on loopback.

#include "tunnel_probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers each connection with the scripted replies: after the greeting, after the CONNECT
// request, after the HTTP request (an empty reply closes the connection at that point, once what
// the client sent is read).
class ScriptedSocksServer {
public:
    // Binds loopback port 0 so the kernel picks a free port, which getsockname then reads back
    // into port_; the thread starts only after listener_ and the scripted replies are set, because
    // serve reads them.
    ScriptedSocksServer(Bytes greeting, Bytes connect, std::string http)
        : greeting_(std::move(greeting))
        , connect_(std::move(connect))
        , http_(std::move(http))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listener makes the blocked accept4 in serve fail, so the loop returns and
    // join can finish; joining first would hang forever.
    ~ScriptedSocksServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Drains up to count bytes without checking them and stops early on EOF or error, so a client
    // that sends less or closes never blocks the script.
    static void read(int fd, std::size_t count)
    {
        std::uint8_t buffer[512];
        while (count > 0) {
            const ssize_t n = ::recv(fd, buffer, std::min(count, sizeof buffer), 0);
            if (n <= 0) {
                return;
            }
            count -= static_cast<std::size_t>(n);
        }
    }
    // Each accepted connection is scripted from scratch, so every probe in a test gets a fresh
    // connection and the same replies; the loop ends only when accept4 fails.
    void serve()
    {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            // A SOCKS5 greeting offering one method is 3 bytes (05 01 00).
            read(fd, 3);
            // An empty greeting closes at once, and an empty connect reply closes right after the
            // greeting, so the probe sees the proxy hang up at that stage.
            if (!greeting_.empty() && ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL) > 0
                && !connect_.empty()) {
                // A SOCKS5 CONNECT to an IPv4 target is 10 bytes: version, command, reserved,
                // address type, 4 address bytes, 2 port bytes.
                read(fd, 10);
                if (::send(fd, connect_.data(), connect_.size(), MSG_NOSIGNAL) > 0) {
                    // Read the whole request (or up to the client's close) so closing sends no reset.
                    std::string request;
                    char c = 0;
                    // Checks for the blank line before each one-byte recv, so the read stops as
                    // soon as the header ends rather than waiting for more bytes.
                    while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
                        request += c;
                    }
                    if (!http_.empty()) {
                        ::send(fd, http_.data(), http_.size(), MSG_NOSIGNAL);
                    }
                }
            }
            ::close(fd);
        }
    }

    Bytes greeting_;
    Bytes connect_;
    std::string http_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HealthProbeTest, Results)
{
    const Bytes ok = {0x05, 0x00};
    const Bytes connected = {0x05, 0x00, 0x00, 0x01, 203, 0, 113, 80, 0x00, 0x50};
    // Reply code 05 is the SOCKS5 connection-refused status.
    const Bytes refused = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *name;
        Bytes greeting;
        Bytes connect;
        std::string http;
        std::string inbound;
        std::string connectResult;
        std::string httpResult;
    };
    const Case cases[] = {
        {"a working proxy", ok, connected, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "ok response=05 00",
            "ok response=05 00 00 01 cb 00 71 50 00 50", "ok 203.0.113.80/cdn-cgi/trace HTTP/1.1 200 OK"},
        {"an error status still passes", ok, connected, "HTTP/1.1 404 Not Found\r\n\r\n", "ok response=05 00",
            "ok response=05 00 00 01 cb 00 71 50 00 50", "ok 203.0.113.80/cdn-cgi/trace HTTP/1.1 404 Not Found"},
        {"any greeting answer passes the greeting probe only", {0x05, 0xff}, {}, "", "ok response=05 ff",
            "unexpected greeting=05 ff", "socks greeting failed errno="},
        {"a refused CONNECT", ok, refused, "", "ok response=05 00", "failed response=05 05 00 01 00 00 00 00 00 00",
            "connect failed response=05 05 00 01 errno="},
        {"the proxy closes after the CONNECT", ok, connected, "", "ok response=05 00",
            "ok response=05 00 00 01 cb 00 71 50 00 50", "recv http closed by peer"},
    };
    // Each case gets its own server, and all three probes run against it one after another on
    // separate connections.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSocksServer server(c.greeting, c.connect, c.http);
        EXPECT_EQ(socksInboundHealthCheck(server.port()), c.inbound);
        EXPECT_EQ(socksConnectHealthCheck(server.port(), "203.0.113.80"), c.connectResult);
        const std::string http = socksHTTPHealthCheck(server.port(), "203.0.113.80");
        // Compares only a prefix, because results such as the errno ones end in a value that
        // varies.
        EXPECT_EQ(http.substr(0, c.httpResult.size()), c.httpResult) << http;
    }
}

// The status line goes into the debug log: whatever answers through the tunnel cannot start a
// line of its own there, drive the terminal that shows it, turn its direction, nor put bytes in
// it that are not UTF-8.
TEST(HealthProbeTest, TheStatusLineIsOneLineOfUtf8)
{
    const Bytes ok = {0x05, 0x00};
    const Bytes connected = {0x05, 0x00, 0x00, 0x01, 203, 0, 113, 80, 0x00, 0x50};
    const std::string prefix = "ok 203.0.113.80/cdn-cgi/trace ";
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\nforged line 2\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HTTP/1.1 200 OK\rforged line 2\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HTTP/1.1 200 \xff\xc3(OK\r\n\r\n", "HTTP/1.1 200 \xEF\xBF\xBD\xEF\xBF\xBD(OK"},
        {"HTTP/1.1 200 d\xc3\xa9j\xc3\xa0 vu\r\n\r\n", "HTTP/1.1 200 d\xc3\xa9j\xc3\xa0 vu"},
        {std::string("HTTP/1.1 200 OK\0forged\r\n\r\n", 26), "HTTP/1.1 200 OK\\x00forged"},
        {"HTTP/1.1 200 \x1b[2J\x1b[31mOK\r\n\r\n", "HTTP/1.1 200 \\x1b[2J\\x1b[31mOK"},
        {"HTTP/1.1 200 OK\xc2\x85"
         "forged\r\n\r\n",
            "HTTP/1.1 200 OK\\u0085forged"},
        {"HTTP/1.1 200 OK\xe2\x80\xa8"
         "forged\xe2\x80\xa9\r\n\r\n",
            "HTTP/1.1 200 OK\\u2028forged\\u2029"},
        {"HTTP/1.1 200 \xe2\x80\xaeKO\r\n\r\n", "HTTP/1.1 200 \\u202eKO"},
    };
    for (const auto &[answer, line] : cases) {
        SCOPED_TRACE(line);
        ScriptedSocksServer server(ok, connected, answer);
        EXPECT_EQ(socksHTTPHealthCheck(server.port(), "203.0.113.80"), prefix + line);
    }
}

TEST(HealthProbeTest, NothingListening)
{
    // The server is destroyed at the end of the block, so its port is known but nothing listens on
    // it.
    int port = 0;
    {
        ScriptedSocksServer gone({}, {}, "");
        port = gone.port();
    }
    const std::string prefix = "connect 127.0.0.1:" + std::to_string(port) + " failed errno=";
    EXPECT_EQ(socksInboundHealthCheck(port).substr(0, prefix.size()), prefix);
    EXPECT_EQ(socksConnectHealthCheck(port, "203.0.113.80").substr(0, prefix.size()), prefix);
    // The target is not a dotted IPv4 address, so the exact message is expected with no errno
    // suffix.
    EXPECT_EQ(socksHTTPHealthCheck(port, "not-an-address"), "invalid IPv4 target");
}

// The extension's user is routed outside the tunnel: a check meant to cross it that went
// direct would reach out from the machine's own address. A proxy setting of the environment
// that names no proxy for the host must not turn the check into a direct request.
TEST(HealthProbeTest, WithTheInboundClosedTheHttpsCheckNeverGoesDirect)
{
    int closedPort = 0;
    {
        ScriptedSocksServer gone({}, {}, "");
        closedPort = gone.port();
    }
    // The listener is non-blocking so the accept4 below returns at once with an error when no
    // connection was queued, instead of blocking the test.
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(target, 4), 0);
    ::getsockname(target, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    // A wildcard in both spellings of the variable would exempt every host from a proxy taken from
    // the environment; the variables are removed again once the check returns.
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        ::setenv(name, "*", 1);
    }
    const std::string result = socksURLSessionHealthCheck(closedPort, url);
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    // rfind with position 0 is a prefix test: the result must begin with "failed".
    EXPECT_EQ(result.rfind("failed", 0), 0u) << result;
    // Any queued connection here would mean the check reached the target without the closed SOCKS
    // port.
    const int direct = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(direct, 0) << "the check connected to its target directly";
    if (direct >= 0) {
        ::close(direct);
    }
    ::close(target);
}

} // namespace
} // namespace morvane_vless_linux
