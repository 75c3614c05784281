// The core over Debian's v2ray on loopback: a VLESS server (WebSocket over TLS) in its own engine
// process, the client started through XRayStart, an HTTP server and a UDP echo behind.

#include "config_secrets.h"
#include "core_timings.h"
#include "dialect_cases.h"
#include "engine_process.h"
#include "kelvra/testing/staged_program.h"
#include "kelvra/testing/temp_dir.h"
#include "kelvra/xraycore/core_runner.h"
#include "kelvra/xraycore/v2ray_dialect.h"
#include "kelvra/xraycore/xraycore.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvra::xraycore {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::RecordingLogger;

// Every test of the fixture needs this binary. SetUpTestSuite does nothing and SetUp skips when it
// is not executable. The suite points KELVRA_XRAY_ENGINE at it so the core runs it.
constexpr const char *v2ray = "/usr/bin/v2ray";
// Shared by the server's client list and every client configuration, so the tunnel authenticates.
// The wire checks below search the captured bytes for forms of it.
constexpr const char *userId = "b831381d-6324-4d53-ad4f-8cda48b30811";

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds port 0 on loopback so the kernel picks a free port. It writes that port to *port and
// returns the still-open socket. Close-on-exec keeps the socket out of programs started by fork
// and exec, such as the engine.
int boundSocket(int type, int *port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// Serves GET /payload (a fixed random megabyte) and any other path as "ok", one thread per client.
class HttpServer {
public:
    HttpServer()
    {
        // The fixed seed 42 gives the same megabyte (1 << 20 = 1048576 bytes) on every run. The
        // socket listens before the accept thread starts, so a connection made right after
        // construction is queued.
        std::mt19937 random(42);
        payload.resize(1 << 20);
        for (auto &byte : payload) {
            byte = static_cast<char>(random());
        }
        fd_ = boundSocket(SOCK_STREAM, &port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~HttpServer()
    {
        // shutdown makes the blocked accept fail, so run returns. The accept thread is joined
        // before the client threads because it is the only one that appends to clients_.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto &client : clients_) {
            client.join();
        }
        ::close(fd_);
    }

    int port = 0;
    std::string payload;

private:
    void run()
    {
        while (!stopping_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            // A negative result, including the one shutdown causes, ends the loop.
            if (client < 0) {
                return;
            }
            clients_.emplace_back([this, client] { serve(client); });
        }
    }
    void serve(int client)
    {
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the headers, and ignores any request body. A client
        // that closes first gets nothing.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // A prefix test that includes the trailing space: "GET /payload HTTP/1.1" gets the
        // megabyte, while "GET /payloads" or "GET /" gets "ok".
        const std::string body = request.rfind("GET /payload ", 0) == 0 ? payload : "ok";
        // Content-Length plus Connection: close tell the client the body ends when the socket
        // closes after the last byte.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < answer.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // Short sends loop until all bytes are sent or one send fails.
            const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }

    int fd_ = -1;
    std::atomic<bool> stopping_ {false};
    std::thread thread_;
    std::vector<std::thread> clients_;
};

class UdpEcho {
public:
    // Echoes each datagram back to its sender from one thread. The 50 ms poll lets the thread see
    // stopping_ within about 50 ms, so the destructor's join does not hang on a blocking receive.
    UdpEcho()
    {
        fd_ = boundSocket(SOCK_DGRAM, &port);
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stopping_) {
                pollfd wait {fd_, POLLIN, 0};
                if (::poll(&wait, 1, 50) != 1) {
                    continue;
                }
                sockaddr_storage from {};
                socklen_t length = sizeof from;
                const ssize_t n
                    = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
                if (n > 0) {
                    ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), length);
                }
            }
        });
    }
    ~UdpEcho()
    {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port = 0;

private:
    int fd_ = -1;
    std::atomic<bool> stopping_ {false};
    std::thread thread_;
};

std::size_t appendBody(char *data, std::size_t size, std::size_t count, void *user)
{
    // A curl write callback that appends the chunk to the std::string given as WRITEDATA.
    // Returning the full size tells curl the chunk was taken; any other value aborts the transfer.
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

std::optional<std::string> downloadThroughSocks(const std::string &url, int socksPort)
{
    // Fetches the url through the SOCKS port with curl. Any curl failure, including the 20 s
    // timeout, gives nullopt even if part of the body arrived.
    std::string body;
    CURL *curl = curl_easy_init();
    // With socks5h the proxy resolves the host name, so names like kelvra.test need no local DNS.
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Keeps curl's timeouts from relying on signals, which matters when several threads run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        return std::nullopt;
    }
    return body;
}

// SOCKS5 UDP ASSOCIATE, one datagram to the echo and its answer back.
std::optional<std::string> udpEchoThroughSocks(int socksPort, int echoPort, const std::string &message)
{
    // The TCP control connection must stay open while the association is in use. Both sockets get
    // a 5 s receive timeout, so a silent proxy fails the call instead of hanging it.
    const int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in proxy = loopback(socksPort);
    timeval limit {5, 0};
    ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::optional<std::string> result;
    unsigned char reply[64];
    // The greeting is SOCKS version 5 offering one method, no authentication. The request is
    // version 5, command 3 (UDP ASSOCIATE), IPv4 address type, with a zero address and port.
    const unsigned char greeting[] = {5, 1, 0};
    const unsigned char associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    // Each step must succeed in turn: status byte 0 in both replies, and an IPv4 address type in
    // the second. That second reply's bytes 4 to 7 and 8 to 9 then hold the relay's address and
    // port in network order.
    if (::connect(control, reinterpret_cast<sockaddr *>(&proxy), sizeof proxy) == 0
        && ::send(control, greeting, sizeof greeting, 0) == 3 && ::recv(control, reply, 2, MSG_WAITALL) == 2
        && reply[1] == 0 && ::send(control, associate, sizeof associate, 0) == 10
        && ::recv(control, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0 && reply[3] == 1) {
        sockaddr_in relay {};
        relay.sin_family = AF_INET;
        std::memcpy(&relay.sin_addr, reply + 4, 4);
        std::memcpy(&relay.sin_port, reply + 8, 2);
        if (relay.sin_addr.s_addr == 0) {
            relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string datagram {'\0', '\0', '\0', '\1', '\x7f', '\0', '\0', '\1'};
        datagram.push_back(static_cast<char>(echoPort >> 8));
        datagram.push_back(static_cast<char>(echoPort & 0xff));
        datagram += message;
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        char answer[2048];
        const ssize_t n = ::recv(udp, answer, sizeof answer, 0);
        // The answer carries the same 10-byte header before the payload. An answer no longer than
        // the header counts as no answer.
        if (n > 10) {
            result = std::string(answer + 10, static_cast<std::size_t>(n) - 10);
        }
        ::close(udp);
    }
    ::close(control);
    return result;
}

std::int64_t counter(const std::string &stats, const std::string &name)
{
    // Scans the stats text line by line for "name>>>value" and parses the value. With the name
    // "outbound>>>proxy>>>traffic>>>uplink", the line "outbound>>>proxy>>>traffic>>>uplink>>>512"
    // yields 512. The last match wins, -1 means no line matched, and a last line without a newline
    // is still read.
    std::int64_t total = -1;
    std::size_t start = 0;
    while (start < stats.size()) {
        const auto end = std::min(stats.find('\n', start), stats.size());
        const std::string line = stats.substr(start, end - start);
        if (line.rfind(name + ">>>", 0) == 0) {
            total = std::stoll(line.substr(name.size() + 3));
        }
        start = end + 1;
    }
    return total;
}

class V2rayLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the suite; with no v2ray it returns early, leaving server_ null. Otherwise
        // it makes a one-day EC certificate for kelvra.test, starts a VLESS server over WebSocket
        // and TLS in its own engine process on a free port, then waits up to 60 s for that port to
        // accept.
        if (::access(v2ray, X_OK) != 0) {
            return;
        }
        ::setenv("KELVRA_XRAY_ENGINE", v2ray, 1);
        // Static fixture members are plain pointers freed in TearDownTestSuite, because the
        // suite's state outlives each test object.
        dir_ = new kelvra::testing::TempDir("xraycore");
        const std::string cert = (dir_->path() / "cert.pem").string();
        const std::string key = (dir_->path() / "key.pem").string();
        const RunResult made = runToCompletion(
            SpawnRequest {{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=kelvra.test",
                              "-addext", "subjectAltName=DNS:kelvra.test", "-keyout", key, "-out", cert},
                {"PATH=/usr/bin:/bin"}, {}, 5s},
            30s);
        ASSERT_EQ(made.exitStatus, 0);
        serverPort_ = testing::freeTcpPort();
        const Json server = {{"log", {{"loglevel", "warning"}}},
            {"inbounds",
                {{{"listen", "127.0.0.1"}, {"port", serverPort_}, {"protocol", "vless"},
                    {"settings", {{"clients", {{{"id", userId}}}}, {"decryption", "none"}}},
                    {"streamSettings",
                        {{"network", "ws"}, {"security", "tls"},
                            {"tlsSettings", {{"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}}},
                            {"wsSettings", {{"path", "/ws"}}}}}}}},
            {"outbounds", {{{"protocol", "freedom"}}}}};
        std::string error;
        // The configuration reaches v2ray on standard input ("stdin:"). release hands ownership to
        // the static pointer, which TearDownTestSuite stops and deletes.
        server_ = EngineProcess::start(
            SpawnRequest {{v2ray, "-config", "stdin:"}, {"LC_ALL=C"}, server.dump(), 5s}, nullptr, &error)
                      .release();
        ASSERT_NE(server_, nullptr) << error;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!testing::tcpAccepts(serverPort_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // Checks once more, so a server that never came up within the limit fails here rather than
        // in each test.
        ASSERT_TRUE(testing::tcpAccepts(serverPort_));
    }
    static void TearDownTestSuite()
    {
        // Stops any core a test left running before stopping the server that core connects to.
        XRayStop();
        if (server_) {
            server_->stop(3s);
            delete server_;
            server_ = nullptr;
        }
        delete dir_;
        dir_ = nullptr;
        ::unsetenv("KELVRA_XRAY_ENGINE");
    }
    void SetUp() override
    {
        if (::access(v2ray, X_OK) != 0) {
            GTEST_SKIP() << "needs Debian's v2ray at " << v2ray;
        }
        // A failed suite setup leaves server_ null and fails each test here.
        ASSERT_NE(server_, nullptr);
    }
    // Every test ends with no single core running, so the next XRayStart begins fresh.
    void TearDown() override { XRayStop(); }

    // The client as this system writes it for Xray: fields v2ray needs translated included.
    static Json clientConfig(int socksPort, int apiPort)
    {
        // Includes stats counters, the StatsService API on a dokodemo-door inbound routed to the
        // api outbound, and a SOCKS inbound with UDP. The WebSocket host and the quic sniffing
        // target are the fields the adapter reports translating. Port 0 is passed where a test
        // replaces the inbounds.
        return Json {{"log", {{"loglevel", "warning"}}}, {"stats", Json::object()},
            {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
            {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
            {"dns", {{"queryStrategy", "UseIPv4"}}},
            {"inbounds",
                {{{"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", socksPort}, {"protocol", "socks"},
                     {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}},
                     {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}}}},
                    {{"tag", "api"}, {"listen", "127.0.0.1"}, {"port", apiPort}, {"protocol", "dokodemo-door"},
                        {"settings", {{"address", "127.0.0.1"}}}}}},
            {"outbounds",
                {{{"tag", "proxy"}, {"protocol", "vless"},
                    {"settings",
                        {{"vnext",
                            {{{"address", "127.0.0.1"}, {"port", serverPort_},
                                {"users", {{{"id", userId}, {"encryption", "none"}}}}}}}}},
                    {"streamSettings",
                        {{"network", "ws"}, {"security", "tls"},
                            {"tlsSettings", {{"serverName", "kelvra.test"}, {"allowInsecure", true}}},
                            {"wsSettings", {{"path", "/ws"}, {"host", "kelvra.test"}}}}}}}},
            {"routing", {{"rules", {{{"type", "field"}, {"inboundTag", {"api"}}, {"outboundTag", "api"}}}}}}};
    }

    // Set by SetUpTestSuite and shared by every test of the fixture. serverPort_ is also read by
    // clientConfig.
    static kelvra::testing::TempDir *dir_;
    static EngineProcess *server_;
    static int serverPort_;
};

kelvra::testing::TempDir *V2rayLoopback::dir_ = nullptr;
EngineProcess *V2rayLoopback::server_ = nullptr;
int V2rayLoopback::serverPort_ = 0;

TEST_F(V2rayLoopback, CarriesTcpAndUdpCountsTrafficMeasuresDelayAndFreesItsPorts)
{
    HttpServer http;
    UdpEcho echo;
    const int socksPort = testing::freeTcpPort();
    const int apiPort = testing::freeTcpPort();
    auto logger = std::make_shared<RecordingLogger>();
    XRaySetMemoryLimit();
    std::optional<XRayError> error;
    ASSERT_TRUE(XRayStart(clientConfig(socksPort, apiPort).dump(), logger, &error))
        << (error ? error->description : "");
    // The adapter's notes on what it changed are already in the logger when XRayStart returns, so
    // contains needs no waiting.
    EXPECT_TRUE(logger->contains("v2ray 4.34 / sniffing.destOverride / quic dropped"));
    EXPECT_TRUE(logger->contains("v2ray 4.34 / streamSettings.wsSettings.host / moved to wsSettings.headers.Host"));
    EXPECT_EQ(XRayGetVersion().rfind("V2Ray 4.34", 0), 0u) << XRayGetVersion();

    // A megabyte travels through SOCKS, VLESS, WebSocket and TLS, then the server's freedom
    // outbound, and is compared byte for byte.
    const auto body = downloadThroughSocks("http://127.0.0.1:" + std::to_string(http.port) + "/payload", socksPort);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(*body == http.payload) << "the download through the tunnel is byte-identical";

    EXPECT_EQ(udpEchoThroughSocks(socksPort, echo.port, "kelvra udp"), std::optional<std::string>("kelvra udp"));
    // No log line may name the HTTP server's port, the one destination visited.
    for (const auto &line : logger->lines()) {
        EXPECT_EQ(line.find(std::to_string(http.port)), std::string::npos)
            << "a visited destination was logged: " << line;
    }

    // An empty pattern returns all counters. Downlink must exceed 1 << 20 bytes because the
    // megabyte came back through the proxy outbound. A name matching nothing gives empty text.
    const std::string stats = XRayQueryStats("");
    EXPECT_GT(counter(stats, "outbound>>>proxy>>>traffic>>>uplink"), 0) << stats;
    EXPECT_GT(counter(stats, "outbound>>>proxy>>>traffic>>>downlink"), 1 << 20) << stats;
    EXPECT_EQ(XRayQueryStats("no-such-counter"), "");

    std::int64_t delay = -1;
    // A reachable server gives a positive delay and leaves error empty.
    XRayMeasureDelay("http://127.0.0.1:" + std::to_string(http.port) + "/", &delay, &error);
    EXPECT_GT(delay, 0) << (error ? error->description : "");
    EXPECT_FALSE(error.has_value());

    delay = -1;
    // A port fresh from freeTcpPort has no listener, so the request fails: delay keeps -1 and
    // error is set.
    XRayMeasureDelay("http://127.0.0.1:" + std::to_string(testing::freeTcpPort()) + "/", &delay, &error);
    EXPECT_EQ(delay, -1) << "a server that cannot be reached has no delay";
    EXPECT_TRUE(error.has_value());

    // After the stop, the SOCKS port (TCP and UDP) and the API port can be bound again and stats
    // are empty. A second stop is then called with nothing running.
    XRayStop();
    EXPECT_TRUE(testing::portIsFree(socksPort, true));
    EXPECT_TRUE(testing::portIsFree(apiPort));
    EXPECT_EQ(XRayQueryStats(""), "");
    XRayStop();
}

TEST_F(V2rayLoopback, DelayThroughAnHttpInboundCountsAnUnreachableServerAsFailure)
{
    HttpServer http;
    const int httpPort = testing::freeTcpPort();
    // Starts from the client configuration but keeps only an HTTP inbound. The api and routing
    // entries go too, since their inbound is gone and port 0 is never used.
    Json config = clientConfig(0, 0);
    config.erase("api");
    config.erase("routing");
    config["inbounds"] = Json::array({{{"tag", "http"}, {"listen", "127.0.0.1"}, {"port", httpPort},
        {"protocol", "http"}, {"settings", Json::object()}}});
    std::optional<XRayError> error;
    ASSERT_TRUE(XRayStart(config.dump(), std::make_shared<RecordingLogger>(), &error))
        << (error ? error->description : "");

    std::int64_t delay = -1;
    XRayMeasureDelay("http://127.0.0.1:" + std::to_string(http.port) + "/", &delay, &error);
    EXPECT_GT(delay, 0) << (error ? error->description : "");

    delay = -1;
    // The HTTP proxy answers an unreachable target itself, and that answer must count as a
    // failure, not a delay.
    XRayMeasureDelay("http://127.0.0.1:" + std::to_string(testing::freeTcpPort()) + "/", &delay, &error);
    EXPECT_EQ(delay, -1) << "the proxy's own gateway error is not an answer of the server";
    EXPECT_TRUE(error.has_value());
}

TEST_F(V2rayLoopback, RealityIsRefusedWithoutAByteOnTheWire)
{
    int watchedPort = 0;
    // A listener on the outbound's port: any connection attempt by an engine would show up as a
    // pending accept.
    const int watched = boundSocket(SOCK_STREAM, &watchedPort);
    ::listen(watched, 4);
    const int socksPort = testing::freeTcpPort();
    Json config = clientConfig(socksPort, testing::freeTcpPort());
    auto &outbound = config["outbounds"][0];
    outbound["settings"]["vnext"][0]["port"] = watchedPort;
    outbound["streamSettings"] = {{"network", "tcp"}, {"security", "reality"},
        {"realitySettings", {{"serverName", "kelvra.test"}, {"publicKey", "k"}}}};
    auto logger = std::make_shared<RecordingLogger>();
    std::optional<XRayError> error;
    // Finding the engine's version beforehand keeps that work out of the 500 ms the refusal is
    // given.
    XRayGetVersion(); // the engine is known before the clock starts
    const auto before = std::chrono::steady_clock::now();
    // The adapter rejects reality itself. The start fails fast, no line is logged, the error names
    // the field, no SOCKS listener exists, and the watched port sees no connection within 300 ms.
    EXPECT_FALSE(XRayStart(config.dump(), logger, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "refused at once";
    EXPECT_TRUE(logger->lines().empty()) << "the engine never ran";
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, "v2ray 4.34 / streamSettings.security / reality is not supported");

    EXPECT_FALSE(testing::tcpAccepts(socksPort)) << "no engine runs";
    pollfd wait {watched, POLLIN, 0};
    // poll returning 0 means the listening socket never became readable, so nothing was queued for
    // accept.
    EXPECT_EQ(::poll(&wait, 1, 300), 0) << "nobody connected to the server";
    ::close(watched);
}

// A listener that keeps the first bytes of each connection it accepts.
class RecordingListener {
public:
    RecordingListener()
    {
        // Binds a free loopback port with a backlog of 8. Connections queue until firstBytes
        // accepts one.
        fd_ = boundSocket(SOCK_STREAM, &port);
        ::listen(fd_, 8);
    }
    ~RecordingListener() { ::close(fd_); }

    // The first bytes of the next connection, waiting at most `limit`.
    std::string firstBytes(std::chrono::milliseconds limit)
    {
        pollfd wait {fd_, POLLIN, 0};
        // A listening socket polls readable when a connection waits. No connection within the
        // limit gives empty text.
        if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) {
            return {};
        }
        const int client = ::accept(fd_, nullptr, nullptr);
        // The 30 s receive timeout bounds the wait for data after the accept. Only the first
        // recv's data, at most 512 bytes, is kept.
        timeval timeout {30, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[512];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        ::close(client);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    int port = 0;

private:
    int fd_ = -1;
};

// Whatever stream settings the client asks encryption of, its first bytes on the wire are a TLS
// record, and the user id never shows.
TEST_F(V2rayLoopback, EncryptedTransportsNeverPutTheUserIdOnTheWire)
{
    // Each case is a stream setting the client might write. The third uses spellings the adapter
    // translates, and the last is plain TCP and TLS, to which a flow is added below.
    const std::vector<std::pair<const char *, Json>> streams = {
        {"ws+tls", {{"network", "ws"}, {"security", "tls"}, {"wsSettings", {{"path", "/ws"}, {"host", "x.test"}}}}},
        {"tcp+tls", {{"network", "tcp"}, {"security", "tls"}}},
        {"raw+TLS, translated", {{"network", "raw"}, {"security", "TLS"}}},
        {"h2+tls", {{"network", "h2"}, {"security", "tls"}, {"httpSettings", {{"path", "/h2"}}}}},
        {"tcp+tls with a flow the engine would drop", {{"network", "tcp"}, {"security", "tls"}}},
    };
    // A fixed byte sequence that must not appear in the captured bytes.
    const std::string rawId = "\xb8\x31\x38\x1d\x63\x24\x4d\x53";
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(streams[i].first);
        RecordingListener server;
        const int socksPort = testing::freeTcpPort();
        Json config = clientConfig(socksPort, testing::freeTcpPort());
        Json &outbound = config["outbounds"][0];
        outbound["settings"]["vnext"][0]["port"] = server.port;
        outbound["streamSettings"] = streams[i].second;
        // Every case gets a server name, so the TLS handshake has one whatever the stream kind.
        outbound["streamSettings"]["tlsSettings"] = {{"serverName", "kelvra.test"}};
        if (i + 1 == streams.size()) {
            // Only the last case carries the flow, and the adapter must refuse the start rather
            // than run without it.
            outbound["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision";
        }
        std::optional<XRayError> error;
        const bool started = XRayStart(config.dump(), std::make_shared<RecordingLogger>(), &error);
        if (i + 1 == streams.size()) {
            EXPECT_FALSE(started) << "a flow is refused, not dropped";
            // A refused start must not even connect to the listener within 300 ms.
            EXPECT_FALSE(server.firstBytes(300ms).size() > 0);
            continue;
        }
        ASSERT_TRUE(started) << (error ? error->description : "");
        // The download only makes the engine open its outbound connection; it fails because the
        // listener speaks no TLS. Joining after XRayStop lets it end.
        std::thread client([&] { downloadThroughSocks("http://kelvra.test/", socksPort); });
        const std::string bytes = server.firstBytes(60s);
        XRayStop();
        client.join();
        // At least three bytes must arrive and start with the TLS record bytes. Neither form of
        // the id nor the requested host and path may appear.
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(bytes.substr(0, 2), std::string("\x16\x03", 2)) << "a TLS handshake record comes first";
        EXPECT_EQ(bytes.find(rawId), std::string::npos);
        EXPECT_EQ(bytes.find("b831381d"), std::string::npos);
        EXPECT_EQ(bytes.find("kelvra.test/"), std::string::npos);
    }
}

// write gives the configuration text for one case. An empty refusal means the start must succeed
// and the first bytes on the wire must be TLS.
struct SpellingCase {
    std::string name;
    std::function<std::string(Json)> write; // the configuration's text, from the client configuration
    std::string refusal; // empty: it runs, over TLS
};

// However the keys are spelled, repeated or placed, the engine either runs the transport the
// configuration asked for, or nothing starts: the user id never goes out in the clear.
TEST_F(V2rayLoopback, NoSpellingOfTheConfigurationPutsTheUserIdOnTheWire)
{
    const Json realitySettings = {{"serverName", "kelvra.test"}, {"publicKey", "k"}};
    // Replaces the outbound's stream settings, adds a TLS server name and returns the dumped text.
    // Dumping ordered JSON writes keys in insertion order, without spaces.
    auto streamOf = [](Json config, Json stream) {
        stream["tlsSettings"] = {{"serverName", "kelvra.test"}};
        config["outbounds"][0]["streamSettings"] = std::move(stream);
        return config.dump();
    };
    const std::vector<SpellingCase> cases = {
        {"tcp+tls as written",
            [&](Json c) {
                return streamOf(c, {{"network", "tcp"}, {"security", "tls"}});
            },
            ""},
        {"Security reality with RealitySettings",
            [&](Json c) {
                // Each remaining case asks for reality, or a second security value, through a
                // spelling other than the plain key. Each must be refused with its own message.
                return streamOf(c, {{"network", "tcp"}, {"Security", "reality"}, {"RealitySettings", realitySettings}});
            },
            R"(v2ray 4.34 / outbounds.streamSettings / "Security" for "security" is not supported)"},
        {"security tls, then Security reality",
            [&](Json c) {
                return streamOf(c, {{"network", "tcp"}, {"security", "tls"}, {"Security", "reality"}});
            },
            R"(v2ray 4.34 / outbounds.streamSettings / "Security" beside "security" is not supported)"},
        {"security tls, then security reality",
            [&](Json c) {
                std::string text = streamOf(c, {{"network", "tcp"}, {"security", "tls"}});
                const std::string tls = R"("security":"tls")";
                // A JSON object cannot hold one key twice, so the duplicate is spliced into the
                // dumped text: "security":"tls" becomes "security":"tls","security":"reality".
                return text.replace(text.find(tls), tls.size(), tls + R"(,"security":"reality")");
            },
            R"(v2ray 4.34 / outbounds.streamSettings / "security" given twice is not supported)"},
        {"StreamSettings with reality",
            [&](Json c) {
                c["outbounds"][0].erase("streamSettings");
                c["outbounds"][0]["StreamSettings"] = {{"network", "tcp"}, {"security", "reality"}};
                return c.dump();
            },
            R"(v2ray 4.34 / outbounds / "StreamSettings" for "streamSettings" is not supported)"},
        {"long s in security",
            [&](Json c) {
                // The key's first character is replaced by a non-ASCII one, and the expected
                // message quotes the key as written.
                return streamOf(c,
                    {{"network", "tcp"},
                        {"\xc5\xbf"
                         "ecurity",
                            "reality"}});
            },
            "v2ray 4.34 / outbounds.streamSettings / \"\xc5\xbf"
            "ecurity\" for \"security\" is not supported"},
        {"outboundDetour with reality",
            [&](Json c) {
                c["outbounds"][0]["streamSettings"] = {{"network", "tcp"}, {"security", "reality"}};
                // The outbound list moves under the legacy key outboundDetour, so outbounds is
                // gone and the refusal names the legacy form.
                c["outboundDetour"] = c["outbounds"];
                c.erase("outbounds");
                return c.dump();
            },
            "v2ray 4.34 / outboundDetour / the legacy form is not supported"},
        {"outbound with reality",
            [&](Json c) {
                c["outbounds"][0]["streamSettings"] = {{"network", "tcp"}, {"security", "reality"}};
                // The same, with the first outbound as the single legacy outbound object.
                c["outbound"] = c["outbounds"][0];
                c.erase("outbounds");
                return c.dump();
            },
            "v2ray 4.34 / outbound / the legacy form is not supported"},
    };
    const std::string rawId = "\xb8\x31\x38\x1d\x63\x24\x4d\x53";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener server;
        const int socksPort = testing::freeTcpPort();
        Json config = clientConfig(socksPort, testing::freeTcpPort());
        config["outbounds"][0]["settings"]["vnext"][0]["port"] = server.port;
        std::optional<XRayError> error;
        // Every case targets the recording listener, so any connection is seen, whatever was
        // refused.
        const bool started = XRayStart(c.write(config), std::make_shared<RecordingLogger>(), &error);
        if (!c.refusal.empty()) {
            EXPECT_FALSE(started);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->description, c.refusal);
            // A refusal must leave no engine: nothing listens on the SOCKS port and nothing
            // reaches the listener.
            EXPECT_FALSE(testing::tcpAccepts(socksPort)) << "no engine runs";
            EXPECT_TRUE(server.firstBytes(300ms).empty());
            continue;
        }
        ASSERT_TRUE(started) << (error ? error->description : "");
        std::thread client([&] { downloadThroughSocks("http://kelvra.test/", socksPort); });
        const std::string bytes = server.firstBytes(60s);
        XRayStop();
        client.join();
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(bytes.substr(0, 2), std::string("\x16\x03", 2)) << "a TLS handshake record comes first";
        EXPECT_EQ(bytes.find(rawId), std::string::npos);
    }
}

// v2ray echoes a user id it cannot read. The adapter refuses it in its own words; and whatever the
// engine writes reaches nobody with the secret in it.
TEST_F(V2rayLoopback, AUserIdTheEngineCannotReadNeverReachesAnErrorOrALog)
{
    // Not a UUID, so the adapter must refuse it before any engine sees it, and without quoting it.
    const std::string secretId = "a-very-secret-user-name";
    Json config = clientConfig(testing::freeTcpPort(), testing::freeTcpPort());
    config["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = secretId;
    auto logger = std::make_shared<RecordingLogger>();
    std::optional<XRayError> error;
    EXPECT_FALSE(XRayStart(config.dump(), logger, &error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, "v2ray 4.34 / VLESS users.id / a user id that is not a UUID is not supported");
    EXPECT_TRUE(logger->lines().empty());

    // The engine's own answer to it (in the engine's dialect otherwise), read through the scrubber.
    Json engineConfig = Json::parse(adaptForV2ray(clientConfig(testing::freeTcpPort(), 0).dump()).configuration);
    engineConfig["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = secretId;
    SpawnRequest request {{v2ray, "-test", "-config", "stdin:"}, {"LC_ALL=C"}, engineConfig.dump(), 5s};
    // The scrubber learns its secrets from the client configuration holding the same id. redact
    // passes every engine line through it before the line lands in run.lines.
    const SecretScrubber scrubber(configurationSecrets(config));
    request.redact = [&](std::string line) { return scrubber.scrub(std::move(line)); };
    const RunResult run = runToCompletion(request, 60s);
    bool echoed = false;
    for (const auto &line : run.lines) {
        EXPECT_EQ(line.find(secretId), std::string::npos) << line;
        // The echo must arrive in scrubbed form, which shows both that v2ray echoes the id and
        // that redact replaced it.
        echoed = echoed || line.find("invalid UUID: [secret]") != std::string::npos;
    }
    EXPECT_TRUE(echoed) << "the engine does echo the id it cannot read";
}

// The host's cores side by side: a proxy-only core keeps carrying traffic while a probe's core
// starts, measures and stops.
TEST_F(V2rayLoopback, TwoRunnersServeAtOnceAndStoppingOneLeavesTheOther)
{
    HttpServer http;
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port) + "/";
    // Each CoreRunner runs its own engine, apart from the single core behind the XRay functions,
    // and a null logger is accepted.
    CoreRunner proxyOnly;
    const int proxyPort = testing::freeTcpPort();
    const int proxyApi = testing::freeTcpPort();
    std::optional<XRayError> error;
    ASSERT_TRUE(proxyOnly.start(clientConfig(proxyPort, proxyApi).dump(), nullptr, &error))
        << (error ? error->description : "");
    {
        CoreRunner probe;
        ASSERT_TRUE(probe.start(clientConfig(testing::freeTcpPort(), testing::freeTcpPort()).dump(), nullptr, &error))
            << (error ? error->description : "");
        std::int64_t delay = -1;
        probe.measureDelay(url, &delay, &error);
        EXPECT_GT(delay, 0) << (error ? error->description : "");
        // While the probe runs, the proxy-only core still carries traffic.
        EXPECT_EQ(downloadThroughSocks(url, proxyPort), std::optional<std::string>("ok"));
        // The probe is stopped inside the scope, before the proxy-only core is checked again.
        probe.stop();
    }
    EXPECT_EQ(downloadThroughSocks(url, proxyPort), std::optional<std::string>("ok"))
        << "the probe's stop left the proxy-only core serving";
    EXPECT_GT(counter(proxyOnly.queryStats("outbound>>>proxy"), "outbound>>>proxy>>>traffic>>>uplink"), 0);
    // Neither runner shows through XRayQueryStats, because the single core was never started here.
    EXPECT_EQ(XRayQueryStats(""), "") << "the single core runs nothing";
    proxyOnly.stop();
    // The UDP side is checked as well, since clientConfig enables UDP on the SOCKS inbound.
    EXPECT_TRUE(testing::portIsFree(proxyPort, true));
}

// A connection to a local inbound that never finishes its proxy handshake is closed after the short
// limit, not the engine's 60 s: idle connections of another user cannot fill the inbound.
TEST_F(V2rayLoopback, AnUnfinishedHandshakeIsClosedAfterTheShortLimit)
{
    // The 1 s limit is set only around the start and restored right after. The test relies on the
    // core taking the value when it starts, while later tests see the saved timings.
    const CoreTimings saved = coreTimings();
    CoreTimings timings = saved;
    timings.handshakeLimit = std::chrono::seconds(1);
    setCoreTimings(timings);
    const int socksPort = testing::freeTcpPort();
    const int httpPort = testing::freeTcpPort();
    const Json config {
        {"inbounds",
            Json::array({Json {{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", socksPort},
                             {"settings",
                                 {{"auth", "password"}, {"userLevel", 1},
                                     {"accounts", Json::array({{{"user", "u"}, {"pass", "p"}}})}}}},
                Json {{"tag", "http-in"}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", httpPort}}})},
        {"outbounds", Json::array({Json {{"tag", "direct"}, {"protocol", "freedom"}}})}};
    CoreRunner core;
    std::optional<XRayError> error;
    ASSERT_TRUE(core.start(config.dump(), nullptr, &error)) << (error ? error->description : "");
    setCoreTimings(saved);
    struct Case {
        const char *name;
        int port;
        std::string sent;
    };
    // Three ways to stall a handshake: connect and send nothing; send a SOCKS greeting asking for
    // password authentication, then stop; or send part of an HTTP request line.
    const Case cases[] = {
        {"SOCKS, nothing sent", socksPort, ""},
        {"SOCKS, greeting asking for a password, then silence", socksPort, std::string("\x05\x01\x02", 3)},
        {"HTTP, half a request line", httpPort, "GET "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(c.port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        // For the empty case, sending zero bytes returns 0, which matches the expected size.
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        const auto began = std::chrono::steady_clock::now();
        // Read (the SOCKS method answer, if any) until the engine ends the connection; well below 60 s.
        bool ended = false;
        for (;;) {
            pollfd wait {fd, POLLIN, 0};
            // Waits up to 15 s for data or the close. A poll timeout leaves ended false.
            if (::poll(&wait, 1, 15000) != 1) {
                break;
            }
            char buffer[64];
            // recv returning 0 is the engine's close, and an error ends the wait too.
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                ended = true;
                break;
            }
        }
        ::close(fd);
        EXPECT_TRUE(ended) << "still open after 15 s";
        // With the 1 s limit the close should come long before 15 s, whereas the engine's own
        // limit is 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    }
    core.stop();
}

// Every configuration the dialect lets through is one the real engine accepts.
TEST_F(V2rayLoopback, EveryAcceptedOrTranslatedCasePassesTheEnginesOwnCheck)
{
    // Refused cases have no configuration to check. Every other case is adapted from the baseline
    // client with its JSON Patch applied, then given to v2ray -test, which only checks the
    // configuration.
    for (const auto &c : testing::dialectCases()) {
        if (c.expect == testing::Expect::refused) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const auto outcome = adaptForV2ray(testing::baselineClient().patch(Json::parse(c.patch)).dump());
        const RunResult run = runToCompletion(
            SpawnRequest {{v2ray, "-test", "-config", "stdin:"}, {"LC_ALL=C"}, outcome.configuration, 5s}, 60s);
        std::string output;
        for (const auto &line : run.lines) {
            output += line + "\n";
        }
        // The engine's output is joined so a failure shows why v2ray rejected the configuration.
        EXPECT_EQ(run.exitStatus, 0) << output;
    }
}

} // namespace
} // namespace kelvra::xraycore

namespace kelvra::xraycore {
namespace {

using testing::parentOf;

// The processes whose real user is `uid`.
std::vector<int> processesOf(uid_t uid)
{
    std::vector<int> found;
    // Walks /proc and keeps entries whose names are all digits. It reads the first number after
    // "Uid:" in status, the real uid, and leaves zombies out through processGone with no wait. For
    // "Uid:\t42017\t42017\t42017\t42017", stoul skips the tab and reads 42017.
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                if (std::stoul(line.substr(4)) == uid && !testing::processGone(std::stoi(name), 0ms)) {
                    found.push_back(std::stoi(name));
                }
                break;
            }
        }
    }
    return found;
}

// A host played by a throwaway user (`setpriv`), running one real engine with a SOCKS port and an
// HTTP socket in its private directory; killed and cleaned up with the test.
class HelperHost {
public:
    // `noNewPrivileges` runs it as the tunnel's extension runs (the engine's file capability is
    // then not gained); `notDumpable` has it make itself not dumpable first, as the extension does.
    void start(bool notDumpable, bool noNewPrivileges)
    {
        std::random_device random;
        // A uid from 42000 to 61999, checked below to have no process, so counting that user's
        // processes counts only the host's.
        user_ = 42000 + random() % 20000;
        ASSERT_TRUE(processesOf(user_).empty()) << "uid " << user_ << " is in use";
        // The private home belongs to that user with mode 0700.
        ASSERT_EQ(::chown(home_.path().c_str(), user_, user_), 0);
        ASSERT_EQ(::chmod(home_.path().c_str(), 0700), 0);
        socksPort_ = testing::freeTcpPort();
        // The engine listens on a free TCP port and on a socket file inside the directory the host
        // is told to use.
        const Json config = {{"log", {{"loglevel", "warning"}}},
            {"inbounds",
                {{{"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", socksPort_}, {"protocol", "socks"},
                     {"settings", {{"auth", "noauth"}}}},
                    {{"tag", "http"}, {"listen", (directory() / "http.sock").string()}, {"protocol", "http"},
                        {"settings", Json::object()}}}},
            {"outbounds", {{{"protocol", "freedom"}}}}};
        // The throwaway user may not reach the build tree (a checkout in a private home): the
        // helper runs from a copy beside its own copy of the engine's supervisor.
        static const kelvra::testing::StagedProgram helper(KELVRA_ENGINE_HOST_HELPER);
        ASSERT_TRUE(helper.staged()) << helper.error();
        int output[2];
        // In the child, dup2 copies the write end onto standard output without the close-on-exec
        // flag, so only that copy survives the exec. The parent closes its own write end so read
        // sees end of file if the child dies silently.
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        const std::string id = std::to_string(user_);
        const std::string configText = config.dump();
        // The child becomes setpriv, which takes the throwaway uid and gid, drops supplementary
        // groups, optionally sets no-new-privs, and runs the staged helper with the configuration
        // and directory as arguments. _exit(127) runs only if execv fails.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output[1], 1);
            ::setenv("KELVRA_XRAY_ENGINE", v2ray, 1);
            if (notDumpable) {
                ::setenv("KELVRA_HELPER_NOT_DUMPABLE", "1", 1);
            }
            const std::string where = directory().string();
            std::vector<const char *> command {
                "setpriv", "--reuid", id.c_str(), "--regid", id.c_str(), "--clear-groups"};
            if (noNewPrivileges) {
                command.push_back("--no-new-privs");
            }
            command.insert(command.end(), {helper.path().c_str(), configText.c_str(), where.c_str(), nullptr});
            ::execv("/usr/bin/setpriv", const_cast<char *const *>(command.data()));
            ::_exit(127);
        }
        ::close(output[1]);
        std::string said;
        char buffer[256];
        // Reads until the first newline or end of file. The helper must write exactly "started"
        // and a newline, so a failure message or silence fails the start.
        while (said.find('\n') == std::string::npos) {
            const auto got = ::read(output[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            said.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(output[0]);
        ASSERT_EQ(said, "started\n");
    }

    ~HelperHost()
    {
        // Kills and reaps the host if it is still alive, then kills any process still running as
        // the throwaway user, such as an engine that outlived it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int pid : processesOf(user_)) {
            ::kill(pid, SIGKILL);
        }
    }

    uid_t user() const { return user_; }
    pid_t pid() const { return pid_; }
    int socksPort() const { return socksPort_; }
    std::filesystem::path directory() const { return home_.path() / "proxy-engine"; }

    void kill()
    {
        ASSERT_EQ(::kill(pid_, SIGKILL), 0);
        ASSERT_EQ(::waitpid(pid_, nullptr, 0), pid_);
        // Marks the host gone so the destructor does not signal a pid that may by then belong to
        // another process.
        pid_ = -1;
    }

private:
    // Its path is the throwaway user's home, and directory() is a subfolder the helper is given.
    kelvra::testing::TempDir home_ {"engine-lifetime"};
    uid_t user_ = 0;
    pid_t pid_ = -1;
    int socksPort_ = 0;
};

bool canRunHelperHosts()
{
    // Root is needed to chown the home and for setpriv to switch to another uid.
    return ::access(v2ray, X_OK) == 0 && ::geteuid() == 0;
}

// The engine among these processes (its command line names Debian's v2ray), or 0.
int engineAmong(const std::vector<int> &processes)
{
    for (const int pid : processes) {
        // Reads each process's first command-line argument (cmdline is NUL-separated) and returns
        // the first process whose argument is exactly v2ray's path.
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        if (first == v2ray) {
            return pid;
        }
    }
    return 0;
}

// A desktop user's host (not root: the engine's file capability then clears its parent-death
// signal) is killed with the real engine running, or its engine's supervisor is killed first and
// then the host: nothing of the engine stays behind.
TEST(EngineLifetime, AKilledDesktopHostLeavesNoEngineAndNoPrivateDirectory)
{
    if (!canRunHelperHosts()) {
        GTEST_SKIP() << "needs root and Debian's v2ray at " << v2ray;
    }
    // With false only the host is killed; with true the engine's supervisor is killed first, then
    // the host.
    for (const bool supervisorFirst : {false, true}) {
        SCOPED_TRACE(supervisorFirst ? "the supervisor killed, then the host" : "the host killed");
        HelperHost host;
        ASSERT_NO_FATAL_FAILURE(host.start(false, false));
        EXPECT_TRUE(testing::tcpAccepts(host.socksPort()));
        EXPECT_TRUE(std::filesystem::exists(host.directory() / "http.sock"));
        // At least two processes of the throwaway user: the host and its engine.
        EXPECT_GE(processesOf(host.user()).size(), 2u) << "the host and its engine";

        if (supervisorFirst) {
            // The supervisor is the engine's parent, and it must be a real process (above 1) other
            // than the host itself.
            const int supervisor = parentOf(engineAmong(processesOf(host.user())));
            ASSERT_GT(supervisor, 1);
            ASSERT_NE(supervisor, host.pid());
            ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
            // The host notices and reaps its supervisor.
            const auto reaped = std::chrono::steady_clock::now() + 60s;
            // A killed child stays in /proc as a zombie until its parent reaps it, so the entry
            // vanishing shows the host waited for it.
            while (std::filesystem::exists("/proc/" + std::to_string(supervisor))
                && std::chrono::steady_clock::now() < reaped) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(supervisor)))
                << "the host did not reap its supervisor";
        }
        ASSERT_NO_FATAL_FAILURE(host.kill());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Waits up to 60 s for every process of the user to disappear, and in the host-only case
        // the private directory too.
        while ((!processesOf(host.user()).empty() || (!supervisorFirst && std::filesystem::exists(host.directory())))
            && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(processesOf(host.user()).empty()) << "an engine outlived its host";
        if (!supervisorFirst) {
            EXPECT_FALSE(std::filesystem::exists(host.directory()))
                << "the engine's private directory outlived its host";
        }
        // Allows up to 10 s for the engine's last sockets on the SOCKS port to close.
        EXPECT_TRUE(testing::portIsFree(host.socksPort(), false, 10s));
    }
}

// Whether another process of `user` may read `pid`'s memory map (what attaching a debugger needs
// at least).
bool sameUserCanInspect(uid_t user, int pid)
{
    const std::string id = std::to_string(user);
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    // Forks a child that becomes the same user through setpriv and runs cat on the target's maps
    // file with all output discarded. An exit status of 0 means the read worked.
    const pid_t reader = ::fork();
    if (reader == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid", id.c_str(), "--regid", id.c_str(), "--clear-groups",
            "/bin/cat", maps.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A host that made itself not dumpable (as the tunnel's extension does) keeps its engine out of
// reach of the other processes of its user too, though the engine is executed after that: it runs
// from an image its user cannot read. A dumpable host's engine stays as inspectable as before.
TEST(EngineLifetime, AnEngineOfAHostThatMayNotBeInspectedMayNotBeInspectedEither)
{
    if (!canRunHelperHosts()) {
        GTEST_SKIP() << "needs root and Debian's v2ray at " << v2ray;
    }
    for (const bool notDumpable : {false, true}) {
        SCOPED_TRACE(notDumpable ? "host not dumpable" : "host dumpable");
        HelperHost host;
        // Both passes run with no-new-privs, and only the second has the host make itself not
        // dumpable.
        ASSERT_NO_FATAL_FAILURE(host.start(notDumpable, true));
        EXPECT_TRUE(testing::tcpAccepts(host.socksPort())) << "the engine serves";
        const auto processes = processesOf(host.user());
        // At least three processes: the host, the engine's supervisor and the engine.
        ASSERT_GE(processes.size(), 3u) << "the host, the engine's supervisor and the engine";
        for (const int pid : processes) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string first;
            std::getline(cmdline, first, '\0');
            SCOPED_TRACE(first + " (" + std::to_string(pid) + ")");
            // Every process of the user must be inspectable exactly when the host stayed dumpable.
            EXPECT_EQ(sameUserCanInspect(host.user(), pid), !notDumpable);
        }
    }
}

} // namespace
} // namespace kelvra::xraycore
