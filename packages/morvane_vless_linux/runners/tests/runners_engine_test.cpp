// The runners over the real engine on loopback: a local web server behind a "freedom" outbound.

#include "desktop_proxy_settings.h"
#include "front_fixtures.h"
#include "gnome_system_proxy.h"
#include "kelvra/system/log.h"
#include "kelvra/testing/run_task.h"
#include "probe_request.h"
#include "test_support.h"
#include "xray_runners.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using namespace std::chrono_literals;
using kelvra::xraycore::testing::parentOf;
using kelvra::xraycore::testing::processGone;

// The same one-per-process QCoreApplication as in the state tests, needed for the main-loop waits
// below.
QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "runners_engine_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The size of the body served at /file. Download checks and traffic totals are measured against
// it.
constexpr std::size_t downloadSize = 256 * 1024;

// Answers "/file" with a body of downloadSize bytes and every other path with 404.
class WebServer {
public:
    // Members start in declaration order, so the socket and its port are set before the serving
    // thread reads them.
    WebServer()
        : socket_(front_testing::listenTcp())
        , port_(front_testing::portOf(socket_))
        , thread_([this] { serve(); })
    {
    }
    // shutdown makes the blocked accept4 fail, so serve returns and join can finish. The socket is
    // closed only after join.
    ~WebServer()
    {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    int port() const { return port_; }

private:
    // Serves one request per connection until accept fails. It reads until the blank line that
    // ends the headers, or until the peer closes or errors.
    void serve()
    {
        for (;;) {
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // Matches /file either at the start of the request line or as a target that ends in
            // /file before " HTTP", as in a request line carrying a full URL.
            const bool file = request.rfind("GET /file ", 0) == 0 || request.find(" /file HTTP") != std::string::npos;
            const bool unavailable = request.find(" /unavailable HTTP") != std::string::npos;
            // A 503 answer and a 404 answer both carry the short "missing" body.
            const std::string body = file ? std::string(downloadSize, 'x') : std::string("missing");
            const std::string answer = std::string(file      ? "HTTP/1.1 200 OK"
                                               : unavailable ? "HTTP/1.1 503 Service Unavailable"
                                                             : "HTTP/1.1 404 Not Found")
                + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            std::size_t sent = 0;
            while (sent < answer.size()) {
                // MSG_NOSIGNAL turns a peer that has already closed into an error return instead
                // of a SIGPIPE that would kill the test.
                const auto wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(client);
        }
    }

    int socket_;
    int port_;
    std::thread thread_;
};

// curl's write callback. Returning size * count tells curl every byte was taken, and the sum goes
// into the size_t passed as WRITEDATA.
size_t countBytes(char *, size_t size, size_t count, void *total)
{
    *static_cast<std::size_t *>(total) += size * count;
    return size * count;
}

// Bytes of the download through the proxy, or 0.
std::size_t download(const std::string &url, const std::string &proxy)
{
    // NOSIGNAL keeps curl's timeouts from using signals in a threaded test, and the 10 s limit
    // bounds a hung proxy. Only a 200 answer that arrived in full counts, so a 404 body gives 0.
    CURL *curl = curl_easy_init();
    std::size_t total = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return result == CURLE_OK && status == 200 ? total : 0;
}

// True when something accepts a TCP connection on loopback at that port.
bool accepts(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// What a command printed on its standard output.
std::string outputOf(const std::string &command)
{
    std::string output;
    // When popen fails, the output is empty. Otherwise it reads until end of file and waits for
    // the command.
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return output;
}

// Used as both the uid and the gid of the processes that act as another user through setpriv. This
// needs root, which the tests that use it check.
constexpr int otherUser = 4243;

// The HTTP status a page fetched through the proxy answered with, as curl prints it ("000" when
// none came), fetched by a process of this user or of another.
std::string statusThrough(const std::string &proxy, const std::string &url, bool asOtherUser)
{
    // setpriv switches the real and effective ids and drops extra groups before curl runs. With
    // asOtherUser false, no prefix is added.
    const std::string user = asOtherUser
        ? "setpriv --reuid=" + std::to_string(otherUser) + " --regid=" + std::to_string(otherUser) + " --clear-groups "
        : std::string();
    return outputOf(
        user + "/usr/bin/curl -q -s -o /dev/null --max-time 5 -w '%{http_code}' -x '" + proxy + "' '" + url + "'");
}

// Whether another user's process can open a connection to the unix socket.
bool otherUserReaches(const std::filesystem::path &socket)
{
    return outputOf("setpriv --reuid=" + std::to_string(otherUser) + " --regid=" + std::to_string(otherUser)
               + " --clear-groups /usr/bin/curl -q -s -o /dev/null --max-time 3 -w '%{http_code}' --unix-socket '"
               + socket.string() + "' http://127.0.0.1/ 2>/dev/null")
        != "000";
}

// This process and every process below it.
std::set<int> processTree()
{
    // Maps each parent pid to its children from the numeric /proc entries, then walks down from
    // this process. insert().second stops a pid from being queued twice.
    std::map<int, std::vector<int>> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int pid = std::stoi(name);
        children[parentOf(pid)].push_back(pid);
    }
    std::set<int> tree {::getpid()};
    std::vector<int> pending {::getpid()};
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        for (int child : children[pid]) {
            if (tree.insert(child).second) {
                pending.push_back(child);
            }
        }
    }
    return tree;
}

// The TCP ports these processes listen on (any address).
std::set<int> listeningPortsOf(const std::set<int> &processes)
{
    // Gathers socket inodes from the fd symlinks of the form "socket:[N]". substr(8, size - 9)
    // strips the 8-character prefix and the closing bracket. Fd directories that cannot be read
    // are skipped through the error_code.
    std::set<std::string> inodes;
    for (int pid : processes) {
        std::error_code error;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            if (target.rfind("socket:[", 0) == 0) {
                inodes.insert(target.substr(8, target.size() - 9));
            }
        }
    }
    std::set<int> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);
        // The first line is the table header. State "0A" is the kernel's listening state. The
        // local address ends in a hex port, so "0100007F:1F90" gives 0x1F90 = 8080.
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode) != 0) {
                ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
            }
        }
    }
    return ports;
}

std::set<int> listeningPortsOfThisTree()
{
    return listeningPortsOf(processTree());
}

// A port on 127.0.0.1 that was free a moment ago together with the one above it (the proxy-only
// mode's HTTP proxy goes on the SOCKS port + 1).
int freePortPair()
{
    // Takes a port the system handed out, then tests whether the next one can be bound. port <
    // 65535 keeps port + 1 in range. Both sockets are closed before returning, so another program
    // can still take either port afterwards. After 100 failed tries it throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int lower = front_testing::listenTcp();
        const int port = front_testing::portOf(lower);
        const int upper = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port + 1));
        const bool free = port < 65535 && ::bind(upper, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(upper);
        ::close(lower);
        if (free) {
            return port;
        }
    }
    throw std::runtime_error("no two free neighbouring ports on loopback");
}

// Records every log line while it lives; the sink goes with it, even when a test ends early.
struct RecordedLog {
    // The sink captures this, so the destructor clears the sink before the object and its lines
    // are gone.
    RecordedLog()
    {
        kelvra::log::setSink([this](const kelvra::log::Record &record) {
            std::lock_guard lock(mutex);
            lines.push_back(record.message);
        });
    }
    ~RecordedLog() { kelvra::log::setSink({}); }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

class RunnersOnEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests are skipped when the engine binary is missing.
        if (::access("/usr/bin/v2ray", X_OK) != 0) {
            GTEST_SKIP() << "no v2ray engine installed";
        }
        application();
        XrayRunners::Options options;
        options.probeSettle = std::chrono::milliseconds(0);
        // Bounds how long a probe waits, which the silent-server case relies on to get -1.
        options.probeLimit = std::chrono::milliseconds(1500);
        runners = std::make_unique<XrayRunners>(std::move(options));
    }
    void TearDown() override
    {
        // runners can be null when SetUp skipped.
        if (runners) {
            runners->forceCleanup();
        }
    }

    // A profile with a SOCKS inbound of its own and the statistics API on a port of its own.
    std::string profile()
    {
        socksPort = freePortPair();
        apiPort = freeLocalPort().value();
        nlohmann::ordered_json config = {
            {"inbounds",
                {{{"tag", "socks-in"}, {"port", socksPort}, {"listen", "0.0.0.0"}, {"protocol", "socks"},
                     {"settings", {{"auth", "noauth"}, {"udp", false}}}},
                    {{"tag", "api"}, {"port", apiPort}, {"listen", "127.0.0.1"}, {"protocol", "dokodemo-door"},
                        {"settings", {{"address", "127.0.0.1"}}}}}},
            {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}, {{"tag", "api"}, {"protocol", "freedom"}}}},
            {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
            {"routing", {{"rules", {{{"type", "field"}, {"inboundTag", {"api"}}, {"outboundTag", "api"}}}}}},
        };
        return config.dump();
    }

    // web is declared before runners, so the runners and their engines stop before the web server
    // shuts down.
    WebServer web;
    std::unique_ptr<XrayRunners> runners;
    int socksPort = 0;
    int apiPort = 0;
};

TEST_F(RunnersOnEngine, ProxyOnlyServesBothInboundsCountsAndFreesItsPorts)
{
    ASSERT_EQ(runners->startProxyOnly(profile()), std::nullopt);
    const std::string file = "http://127.0.0.1:" + std::to_string(web.port()) + "/file";
    // The SOCKS inbound is on socksPort and the proxy-only mode's HTTP proxy on socksPort + 1.
    // Both must carry the full body.
    EXPECT_EQ(download(file, "socks5h://127.0.0.1:" + std::to_string(socksPort)), downloadSize);
    EXPECT_EQ(download(file, "http://127.0.0.1:" + std::to_string(socksPort + 1)), downloadSize);

    std::pair<std::int64_t, std::int64_t> totals;
    // Each round starts a query, waits for it and reads the result, up to 50 times, until the
    // downlink reaches one download. Both downloads together must then be counted.
    for (int attempt = 0; attempt < 50 && totals.second < static_cast<std::int64_t>(downloadSize); ++attempt) {
        runners->queryTrafficStats();
        runners->waitForBackgroundWork();
        totals = runners->queryTrafficStats();
    }
    EXPECT_GT(totals.first, 0);
    EXPECT_GE(totals.second, static_cast<std::int64_t>(2 * downloadSize));

    // /missing gets a 404, which still counts as an answer, so the delay is not negative.
    const std::int64_t connected = kelvra::testing::runTask(
        runners->measureConnectedDelay("http://127.0.0.1:" + std::to_string(web.port()) + "/missing"));
    EXPECT_GE(connected, 0);

    runners->stopProxyOnly();
    // After the stop, neither port accepts connections.
    EXPECT_FALSE(accepts(socksPort));
    EXPECT_FALSE(accepts(socksPort + 1));
}

TEST_F(RunnersOnEngine, OnlyThisUserGetsThroughTheProxyOnlyCore)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // A private runtime directory is set just for the start, so the engine's unix sockets land
    // where the test can list and check them.
    char runtime[] = "/tmp/kelvra-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ASSERT_EQ(runners->startProxyOnly(profile()), std::nullopt);
    ::unsetenv("XDG_RUNTIME_DIR");

    const std::string file = "http://127.0.0.1:" + std::to_string(web.port()) + "/file";
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(socksPort);
    const std::string http = "http://127.0.0.1:" + std::to_string(socksPort + 1);
    EXPECT_EQ(statusThrough(socks, file, false), "200") << "the desktop's own SOCKS traffic";
    EXPECT_EQ(statusThrough(http, file, false), "200") << "the desktop's own web traffic";

    // Every port the host and its engine listen on, tried as a SOCKS and as an HTTP proxy.
    const std::set<int> ports = listeningPortsOfThisTree();
    EXPECT_TRUE(ports.count(socksPort) && ports.count(socksPort + 1)) << "the desktop's ports are served";
    EXPECT_EQ(ports.count(apiPort), 0u) << "the statistics API listens on no port";
    for (int port : ports) {
        if (port == web.port()) {
            continue;
        }
        const std::string address = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(statusThrough("socks5h://" + address, file, true), "000") << "another user through " << address;
        EXPECT_EQ(statusThrough("http://" + address, file, true), "000") << "another user through " << address;
    }
    // The engine's own sockets, the statistics API's among them, are out of another user's reach.
    std::vector<std::filesystem::path> sockets;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(runtime)) {
        if (entry.is_socket()) {
            sockets.push_back(entry.path());
        }
    }
    // At least three sockets are expected, per the message below.
    EXPECT_GE(sockets.size(), 3u) << "HTTP, statistics and the statistics client's";
    for (const auto &socket : sockets) {
        EXPECT_FALSE(otherUserReaches(socket)) << socket;
    }

    std::pair<std::int64_t, std::int64_t> totals;
    for (int attempt = 0; attempt < 50 && totals.second < static_cast<std::int64_t>(downloadSize); ++attempt) {
        runners->queryTrafficStats();
        runners->waitForBackgroundWork();
        totals = runners->queryTrafficStats();
    }
    EXPECT_GE(totals.second, static_cast<std::int64_t>(2 * downloadSize)) << "the counters still count";

    runners->stopProxyOnly();
    std::error_code ignored;
    // After the stop, the "kelvra" directory under the runtime directory must be empty. The
    // error_code keeps a missing directory from throwing.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(runtime) / "kelvra", ignored))
        << "the private sockets go with the mode";
    std::filesystem::remove_all(runtime, ignored);
}

TEST_F(RunnersOnEngine, ADesktopPortAnotherUserHoldsIsNeverPointedAt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string config = profile();
    // Another user's program already listens on the HTTP proxy's port.
    const int socks = freePortPair();
    const int squatted = socks + 1;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string user = std::to_string(otherUser);
    const std::string program = "import socket,sys; s=socket.socket(); s.bind((\"127.0.0.1\", "
        + std::to_string(squatted) + ")); s.listen(); sys.stdout.write(\"ready\"); sys.stdout.flush(); "
        + "import time; time.sleep(60)";
    // The child writes to the pipe as its standard output and runs python as the other user
    // through setpriv. It reaches _exit only when exec fails.
    const pid_t other = ::fork();
    if (other == 0) {
        ::dup2(ready[1], 1);
        const std::string reuid = "--reuid=" + user;
        const std::string regid = "--regid=" + user;
        ::execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "/usr/bin/python3", "-c",
            program.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // Kills and reaps the squatter when the test's scope ends, on any path.
    const std::shared_ptr<void> ending(nullptr, [other](void *) {
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    });
    char word[8] = {};
    // Five bytes is the length of "ready". The read blocks until the squatter is listening, so the
    // start below cannot run first.
    ASSERT_EQ(::read(ready[0], word, 5), 5);
    ::close(ready[0]);

    auto json = nlohmann::ordered_json::parse(config);
    json["inbounds"][0]["port"] = socks; // the HTTP proxy goes on the SOCKS port + 1
    const auto failure = runners->startProxyOnly(json.dump());
    ASSERT_TRUE(failure);
    // The refusal must name the taken port.
    EXPECT_NE(failure->find(std::to_string(squatted)), std::string::npos) << *failure;
    EXPECT_FALSE(runners->proxyOnlyRunning());
}

TEST_F(RunnersOnEngine, ProbesCountAnswersButNotDeadOrSilentServers)
{
    // silent is listening but never accepted, so its connections sit in the backlog until the
    // probe limit runs out. closed comes from freeLocalPort with nothing bound to it.
    const int silent = front_testing::listenTcp(); // accepts into its backlog, never answers
    const int closed = freeLocalPort().value();
    const std::string config = R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
    struct Case {
        const char *name;
        std::string url;
        bool answered;
    };
    const Case cases[] = {
        {"a 404 still measures the way there", "http://127.0.0.1:" + std::to_string(web.port()) + "/missing", true},
        {"the page's own 503 too", "http://127.0.0.1:" + std::to_string(web.port()) + "/unavailable", true},
        {"a dead server: the proxy's own failure", "http://127.0.0.1:" + std::to_string(closed) + "/", false},
        {"a silent server: the limit runs out",
            "http://127.0.0.1:" + std::to_string(front_testing::portOf(silent)) + "/", false},
    };
    for (const auto &c : cases) {
        const std::int64_t delay = kelvra::testing::runTask(runners->measureServerDelay(config, c.url));
        // An answered case needs any delay of zero or more. A failed case needs exactly -1.
        if (c.answered) {
            EXPECT_GE(delay, 0) << c.name;
        } else {
            EXPECT_EQ(delay, -1) << c.name;
        }
    }
    ::close(silent);
}

TEST_F(RunnersOnEngine, AProbesProxyServesTheProbeAlone)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const int probePort = freeLocalPort().value();
    XrayRunners::Options options;
    // The fixed probe port lets the other thread find the probe's proxy. The long settle keeps the
    // probe's core up while the other user tries it.
    options.probeSettle = std::chrono::milliseconds(1500); // room for another user's tries
    options.findProbePort = [probePort] { return std::optional<int>(probePort); };
    XrayRunners probing(std::move(options));
    const std::string page = "http://127.0.0.1:" + std::to_string(web.port()) + "/file";
    // A profile with a local SOCKS proxy (the probe's), a web proxy and a port forward to the page's server.
    const int webProxyPort = freeLocalPort().value();
    const int forwardPort = freeLocalPort().value();
    const nlohmann::ordered_json profile = {
        {"inbounds",
            {{{"tag", "socks-in"}, {"port", freeLocalPort().value()}, {"protocol", "socks"},
                 {"settings", {{"auth", "noauth"}}}},
                {{"tag", "http-in"}, {"port", webProxyPort}, {"protocol", "http"},
                    {"settings", nlohmann::ordered_json::object()}},
                {{"tag", "forward"}, {"port", forwardPort}, {"protocol", "dokodemo-door"},
                    {"settings", {{"address", "127.0.0.1"}, {"port", web.port()}, {"network", "tcp"}}}}}},
        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
    };
    std::string throughProbe;
    std::string throughWebProxy;
    std::string throughForward;
    bool otherPortsListened = true;
    std::thread other([&] {
        // Waits up to 100 × 20 ms for the probe's port to accept, then checks, as the other user,
        // that the profile's other inbounds are absent and the probe's proxy asks for credentials.
        for (int attempt = 0; attempt < 100 && !accepts(probePort); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        otherPortsListened = accepts(webProxyPort) || accepts(forwardPort);
        throughProbe = statusThrough("http://127.0.0.1:" + std::to_string(probePort), page, true);
        throughWebProxy = statusThrough("http://127.0.0.1:" + std::to_string(webProxyPort), page, true);
        throughForward = outputOf("setpriv --reuid=" + std::to_string(otherUser) + " --regid="
            + std::to_string(otherUser) + " --clear-groups /usr/bin/curl -q -s -o /dev/null --max-time 5 -w "
            + "'%{http_code}' 'http://127.0.0.1:" + std::to_string(forwardPort) + "/file'");
    });
    const std::int64_t delay = kelvra::testing::runTask(probing.measureServerDelay(profile.dump(), page));
    other.join();
    EXPECT_GE(delay, 0) << "the probe itself gets through";
    // 407 is HTTP's "proxy authentication required".
    EXPECT_EQ(throughProbe, "407") << "another user is asked for the probe's account";
    EXPECT_FALSE(otherPortsListened) << "the profile's other inbounds ran in the probe";
    EXPECT_EQ(throughWebProxy, "000") << "another user through the profile's web proxy";
    EXPECT_EQ(throughForward, "000") << "another user through the profile's port forward";
}

TEST_F(RunnersOnEngine, AProbeLeavesTheProxyOnlyModeWorking)
{
    // The probe below calls profile() again, which moves socksPort, so the mode's HTTP port is
    // saved first.
    ASSERT_EQ(runners->startProxyOnly(profile()), std::nullopt);
    const int httpPort = socksPort + 1;
    const std::string missing = "http://127.0.0.1:" + std::to_string(web.port()) + "/missing";
    EXPECT_GE(kelvra::testing::runTask(runners->measureServerDelay(profile(), missing)), 0);
    EXPECT_TRUE(runners->proxyOnlyRunning());
    EXPECT_EQ(download("http://127.0.0.1:" + std::to_string(web.port()) + "/file",
                  "http://127.0.0.1:" + std::to_string(httpPort)),
        downloadSize);
}

TEST_F(RunnersOnEngine, NoDestinationReachesALogEvenFromAProfileAtDebug)
{
    // Held in a unique_ptr so the sink can be removed before the assertions run.
    auto log = std::make_unique<RecordedLog>();
    const int closed = freeLocalPort().value();
    const std::string visited = "127.0.0.1:" + std::to_string(web.port());
    const std::string failed = "127.0.0.1:" + std::to_string(closed);
    const std::string page = "http://" + visited + "/visited-page";
    const std::string deadPage = "http://" + failed + "/dead-page";
    // Turns the engine's logging up to debug in a copy of the configuration, so any destination
    // the engine writes would reach the sink.
    auto atDebug = [](std::string config) {
        auto json = nlohmann::ordered_json::parse(config);
        json["log"] = {{"loglevel", "debug"}};
        return json.dump();
    };

    ASSERT_EQ(runners->startProxyOnly(atDebug(profile())), std::nullopt);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(socksPort + 1);
    download(page, proxy);
    download(deadPage, proxy);
    runners->stopProxyOnly();

    const std::string direct = R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
    // The probe gets a debug configuration of its own, both toward the live page and toward the
    // dead one.
    kelvra::testing::runTask(runners->measureServerDelay(atDebug(direct), page));
    kelvra::testing::runTask(runners->measureServerDelay(atDebug(direct), deadPage));

    const int sharingPort = freeLocalPort().value();
    const std::string sharing = nlohmann::ordered_json {{"log", {{"loglevel", "debug"}}},
        {"inbounds",
            {{{"port", sharingPort}, {"listen", "127.0.0.1"}, {"protocol", "http"},
                {"settings", nlohmann::ordered_json::object()}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}}
                                    .dump();
    ASSERT_EQ(runners->startSharing(sharing), std::nullopt);
    const std::string sharingProxy = "http://127.0.0.1:" + std::to_string(sharingPort);
    download(page, sharingProxy);
    download(deadPage, sharingProxy);
    runners->stopSharing();
    // Lines are copied before the recorder goes, so nothing is added while they are checked.
    const std::vector<std::string> lines = log->taken();
    log.reset();

    ASSERT_FALSE(lines.empty());
    for (const auto &line : lines) {
        // No line may hold a destination's host and port or either page path.
        for (const auto &destination : {visited, failed, std::string("visited-page"), std::string("dead-page")}) {
            EXPECT_EQ(line.find(destination), std::string::npos) << line;
        }
    }
}

TEST_F(RunnersOnEngine, SharingConfigurationsTheEngineCannotRunAreRefused)
{
    // A configuration the engine cannot run in sharing mode. The refusal must name the engine
    // version and must not carry the user id found in the configuration.
    const std::string reverseOverReality = R"({"outbounds": [{"tag": "portal", "protocol": "vless",
        "settings": {"vnext": [{"address": "127.0.0.1", "port": 443, "users": [{"id": "27c1a1a7-3c1e-4c2f-9d4f-0b8a7f1e2d3c",
        "encryption": "none", "reverse": {"tag": "r"}}]}]},
        "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {"serverName": "example.com",
        "publicKey": "k", "shortId": "01"}}}]})";
    const auto failure = runners->startSharing(reverseOverReality);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("v2ray 4.34"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("27c1a1a7"), std::string::npos) << "no user id in the error";
    EXPECT_FALSE(runners->sharing());
}

// The host's real chain: the fronts' listening sockets go through the runners to the desktop's
// proxy settings, whose guard holds them while the settings point at them, and lets go at the stop.
// Runners whose proxy-only mode points the private desktop settings store at its proxies, with the
// state file of that name and the guard command given (none: no guard).
XrayRunners::Options withDesktopSettings(const std::string &stateName, std::vector<std::string> guardCommand)
{
    // The state file lives under the test's private config home. Name resolution returns nothing.
    // An empty guard command means no guard is run.
    GnomeSystemProxy::Options settingsOptions;
    settingsOptions.stateFile = proxy_test::privateConfigHome() / "kelvra" / stateName;
    settingsOptions.resolve = [](const std::string &) { return std::vector<std::string> {}; };
    settingsOptions.guardCommand = std::move(guardCommand);
    XrayRunners::Options options;
    // Only the settings store is set, so the other options keep their defaults.
    options.systemProxy = std::make_shared<GnomeSystemProxy>(std::move(settingsOptions));
    return options;
}

TEST_F(RunnersOnEngine, TheSettingsGuardHoldsTheDesktopsPortsOnlyWhileTheSettingsPointThere)
{
    ASSERT_TRUE(proxy_test::configuredBeforeGlib);
    if (!proxy_test::schemaInstalled()) {
        GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    }
    XrayRunners host(withDesktopSettings(
        "runners-guard.json", {KELVRA_PROXY_SETTINGS_TEST_HOST, std::string(proxySettingsGuardFlag)}));
    // The wait lets the settings write finish before the store is read.
    ASSERT_EQ(host.startProxyOnly(profile()), std::nullopt);
    host.waitForBackgroundWork();
    EXPECT_EQ(proxy_test::freshStore()->read().mode, "manual");

    std::set<int> guards;
    // The guard is found as the process below this one running the test host binary, and there
    // must be exactly one.
    for (int pid : processTree()) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error)
            == std::filesystem::path(KELVRA_PROXY_SETTINGS_TEST_HOST)) {
            guards.insert(pid);
        }
    }
    ASSERT_EQ(guards.size(), 1u) << "one guard";
    // The sockets are on their way to the guard before the settings are written; it takes them in
    // a moment later.
    const std::set<int> desktopPorts {socksPort, socksPort + 1};
    // Polls every 10 ms, for up to 10 s, until the guard listens on exactly the two desktop ports.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (listeningPortsOf(guards) != desktopPorts && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listeningPortsOf(guards), desktopPorts) << "the guard holds exactly the ports the desktop points at";

    host.stopProxyOnly();
    // The stop must leave the guard holding nothing and both ports closed.
    EXPECT_TRUE(listeningPortsOf(guards).empty()) << "the guard let go of the ports with the settings";
    EXPECT_FALSE(accepts(socksPort));
    EXPECT_FALSE(accepts(socksPort + 1));
    host.forceCleanup();
}

// The engines running below this process.
std::set<int> enginesOfThisTree()
{
    // canonical resolves the path through any symlinks, so it compares equal to the target of
    // /proc/<pid>/exe.
    const auto engine = std::filesystem::canonical("/usr/bin/v2ray");
    std::set<int> engines;
    for (int pid : processTree()) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == engine) {
            engines.insert(pid);
        }
    }
    return engines;
}

TEST_F(RunnersOnEngine, AProxyOnlyEngineOrSupervisorThatDiesEndsTheModeAndGivesTheSettingsBack)
{
    ASSERT_TRUE(proxy_test::configuredBeforeGlib);
    if (!proxy_test::schemaInstalled()) {
        GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    }
    // The first round kills the engine and the second kills its parent, the supervisor. Each round
    // uses new runners and a new log.
    for (const bool supervisor : {false, true}) {
        SCOPED_TRACE(supervisor ? "the supervisor killed" : "the engine killed");
        RecordedLog log;
        XrayRunners host(withDesktopSettings("runners-engine-end.json", {}));
        ASSERT_EQ(host.startProxyOnly(profile()), std::nullopt);
        host.waitForBackgroundWork();
        ASSERT_EQ(proxy_test::freshStore()->read().mode, "manual");
        const std::set<int> engines = enginesOfThisTree();
        ASSERT_EQ(engines.size(), 1u);
        const int engine = *engines.begin();
        const int supervisorPid = parentOf(engine);
        // A parent of 1 would mean the engine has no supervisor below this process.
        ASSERT_GT(supervisorPid, 1);

        ASSERT_EQ(::kill(supervisor ? supervisorPid : engine, SIGKILL), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Runs the Qt main loop, where the end is handled, for up to 20 s.
        while (host.proxyOnlyRunning() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        EXPECT_FALSE(host.proxyOnlyRunning()) << "the mode ended with its engine";
        EXPECT_NE(proxy_test::freshStore()->read().mode, "manual") << "the desktop's settings were given back";
        EXPECT_TRUE(processGone(engine, 0ms)) << "no engine is left running";
        EXPECT_TRUE(processGone(supervisorPid, 0ms)) << "the supervisor was reaped";
        EXPECT_FALSE(accepts(socksPort));
        const auto lines = log.taken();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return line.rfind("XRay proxy-only mode ended unexpectedly: ", 0) == 0;
        })) << "the end is reported";
        host.forceCleanup();
    }
}

// What a host's main loop does for the desktop's settings: this process's own store takes notice of
// other programs' changes.
void runGlibEvents()
{
    // Dispatches pending GLib events without blocking and stops as soon as none are left.
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

// A host on one display is killed while the host on another display starts proxy-only on the same
// ports, racing the killed host's guard for the desktop's settings. However the race goes, the
// desktop ends up on the user's own settings or on ports this user's running host serves.
// It runs in a process of its own (a test entry of its own): after other tests of this program
// ran, this process's own keyfile store no longer takes notice of another program's writes, so the
// second host would read stale settings, which a host's dconf store never does.
TEST_F(RunnersOnEngine, AHostStartingAsAnotherDiesNeverLeavesTheDesktopOnPortsNobodyHolds)
{
    // Run only when it is the one test chosen for the process, as the comment above explains.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
        GTEST_SKIP() << "runs only as the one test of its process (ctest: morvane_vless_linux_runner_racing_hosts)";
    }
    ASSERT_TRUE(proxy_test::configuredBeforeGlib);
    if (!proxy_test::schemaInstalled()) {
        GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    }
    const auto stateFile = proxy_test::privateConfigHome() / "kelvra" / "runners-race.json";
    int unseenRounds = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts from the user's own settings, which the round must end on.
        proxy_test::freshStore()->write(proxy_test::usersOwnSetup);
        const std::string config = profile();
        // The HTTP port comes first, then the SOCKS port, in the list passed to the first host.
        const std::string ports = std::to_string(socksPort + 1) + "," + std::to_string(socksPort);

        // The first host, with its guard holding the desktop's ports.
        const std::string listen = "--listen=" + ports;
        int fromFirst[2];
        ASSERT_EQ(::pipe2(fromFirst, O_CLOEXEC), 0);
        // The first host runs as a child process with its standard output on the pipe. It reaches
        // _exit only when exec fails.
        const pid_t first = ::fork();
        if (first == 0) {
            ::dup2(fromFirst[1], 1);
            ::execl(KELVRA_PROXY_SETTINGS_TEST_HOST, KELVRA_PROXY_SETTINGS_TEST_HOST, stateFile.c_str(), listen.c_str(),
                "--grace=300", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fromFirst[1]);
        char said[4] = {};
        // The first host writes "set", three bytes, once it has written the settings, so the round
        // waits for that before going on.
        ASSERT_EQ(::read(fromFirst[0], said, 3), 3);
        ::close(fromFirst[0]);
        ASSERT_EQ(std::string(said), "set");
        // The guard is read as the first pid in the first host's children file.
        std::ifstream children("/proc/" + std::to_string(first) + "/task/" + std::to_string(first) + "/children");
        pid_t guard = -1;
        children >> guard;
        ASSERT_GT(guard, 0) << "the first host has no guard";
        ASSERT_EQ(proxy_test::freshStore()->read().socksPort, socksPort);
        const proxy_test::DesktopSettings ownStore;
        // Polls this process's own store every millisecond for up to 10 s until it sees the first
        // host's SOCKS port.
        const auto seen = std::chrono::steady_clock::now() + 10s;
        while (ownStore.read().socksPort != socksPort && std::chrono::steady_clock::now() < seen) {
            runGlibEvents();
            std::this_thread::sleep_for(1ms);
        }
        // A round whose write was never seen cannot race, so it is counted, cleaned up and
        // skipped.
        if (ownStore.read().socksPort != socksPort) {
            // This process's keyfile store missed another program's write (it does, now and then,
            // on a loaded machine): the second host would start from settings no desktop shows.
            ++unseenRounds;
            ::kill(first, SIGKILL);
            ::waitpid(first, nullptr, 0);
            ASSERT_TRUE(processGone(guard, 30s)) << "the first host's guard is still there";
            continue;
        }

        // The second host, on this process, tries again and again from the moment of the kill.
        GnomeSystemProxy::Options settingsOptions;
        settingsOptions.stateFile = stateFile;
        settingsOptions.resolve = [](const std::string &) { return std::vector<std::string> {}; };
        settingsOptions.guardCommand = {KELVRA_PROXY_SETTINGS_TEST_HOST, std::string(proxySettingsGuardFlag)};
        // With the guard and a 300 ms grace for the ports, the second host matches the first
        // host's settings.
        settingsOptions.portGrace = 300ms;
        XrayRunners::Options options;
        options.systemProxy = std::make_shared<GnomeSystemProxy>(std::move(settingsOptions));
        XrayRunners second(std::move(options));
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        // Starts from the other-host refusal, so the loop tries at least once and keeps trying
        // while that refusal comes back, for up to 30 s after the kill.
        std::optional<std::string> started = GnomeSystemProxy::heldByAnotherHost;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (started == std::string(GnomeSystemProxy::heldByAnotherHost)
            && std::chrono::steady_clock::now() < deadline) {
            runGlibEvents();
            started = second.startProxyOnly(config);
        }
        ASSERT_EQ(::waitpid(first, nullptr, 0), first);
        second.waitForBackgroundWork();
        ASSERT_TRUE(processGone(guard, 30s)) << "the first host's guard is still there";

        const ProxySettingsValues now = proxy_test::freshStore()->read();
        // When the desktop is not back on the user's own settings, both ports it points at must be
        // served by this process's tree, and that tree counts only while the second host runs.
        if (now != proxy_test::usersOwnSetup) {
            const std::set<int> served = second.proxyOnlyRunning() ? listeningPortsOfThisTree() : std::set<int> {};
            EXPECT_TRUE(served.count(now.httpPort) && served.count(now.socksPort))
                << "the desktop points at " << now.mode << " HTTP " << now.httpPort << ", SOCKS " << now.socksPort
                << " where this user's running host serves nothing (second start: " << started.value_or("started")
                << ")";
        }
        second.stopProxyOnly();
        // Stopping the second host restores the user's own settings in every case.
        EXPECT_EQ(proxy_test::freshStore()->read(), proxy_test::usersOwnSetup);
    }
    // At least one of the four rounds must have raced.
    EXPECT_LT(unseenRounds, 4) << "no round could race: this process's store never saw another program's write";
}

// The unix sockets that accept connections on this host's network, by name ("@name" for abstract ones).
std::set<std::string> listeningUnixSockets()
{
    // Reads the kernel's table of unix sockets, whose first line is a header and whose flags field
    // is hex. Sockets without a name are skipped.
    std::set<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
        if ((std::stoul(flags, nullptr, 16) & 0x10000) != 0 && !path.empty()) { // __SO_ACCEPTCON
            names.insert(path);
        }
    }
    return names;
}

// The engine ignores "listen" for the domainsocket transport: its abstract socket would be open to
// every local user. No host core runs such an inbound, and no such socket appears.
TEST_F(RunnersOnEngine, NoHostCoreRunsADomainSocketInbound)
{
    // An abstract socket name unique to this process, so a socket from another run cannot match.
    const std::string name = "@kelvra-host-ds-" + std::to_string(::getpid());
    const int port = freePortPair();
    const nlohmann::ordered_json profile = {
        {"inbounds",
            {{{"tag", "socks-in"}, {"port", port}, {"listen", "127.0.0.1"}, {"protocol", "socks"},
                {"settings", {{"auth", "noauth"}}},
                {"streamSettings",
                    {{"network", "DomainSocket"}, {"dsSettings", {{"path", name}, {"abstract", true}}}}}}}},
        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
    };
    // Proxy-only refuses the inbound and names the ignored "listen" in its error, and no mode is
    // left running.
    const auto proxyOnly = runners->startProxyOnly(profile.dump());
    ASSERT_TRUE(proxyOnly);
    EXPECT_NE(proxyOnly->find("the domainsocket transport ignores \"listen\""), std::string::npos) << *proxyOnly;
    EXPECT_FALSE(runners->proxyOnlyRunning());
    // The sharing core runs no inbound at all, this one neither; a top-level domainsocket transport
    // is refused there as everywhere.
    EXPECT_EQ(runners->startSharing(profile.dump()), std::nullopt);
    EXPECT_EQ(listeningUnixSockets().count(name), 0u);
    runners->stopSharing();
    // The same profile plus a top-level domainsocket transport, which sharing then refuses and
    // names.
    auto transported = profile;
    transported["transport"] = {{"dsSettings", {{"path", name}, {"abstract", true}}}};
    const auto sharing = runners->startSharing(transported.dump());
    ASSERT_TRUE(sharing);
    EXPECT_NE(sharing->find("domainsocket"), std::string::npos) << *sharing;
    // The probe with the same profile gives -1, and the named socket never appears.
    EXPECT_EQ(kelvra::testing::runTask(runners->measureServerDelay(
                  profile.dump(), "http://127.0.0.1:" + std::to_string(web.port()) + "/file")),
        -1);
    EXPECT_EQ(listeningUnixSockets().count(name), 0u);
}

} // namespace
} // namespace morvane_vless_linux
