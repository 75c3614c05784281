// The owner-only front among real users (a second uid made in a forked child) and in front of the
// real engine's password-protected SOCKS inbound. Needs root.

#include "front_fixtures.h"
#include "kelvra/xraycore/core_runner.h"
#include "owner_only_front.h"
#include "owner_only_proxies.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using namespace front_testing;

// The uid the forked children switch to; the tests that use it run as root.
constexpr uid_t otherUser = 4243;

// A forked child that becomes otherUser, does its work and reports lines through a pipe.
class OtherUserChild {
public:
    // Runs work in a forked child under otherUser with the pipe's write end to report on; the
    // parent keeps only the read end.
    explicit OtherUserChild(const std::function<void(int report)> &work)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            // Supplementary groups go first, then the gid while the child is still root, then the
            // uid, since after the uid change the child could no longer change its groups. On any
            // failure the child exits with 2 before work runs.
            if (::setgroups(0, nullptr) != 0 || ::syscall(SYS_setresgid, otherUser, otherUser, otherUser) != 0
                || ::syscall(SYS_setresuid, otherUser, otherUser, otherUser) != 0) {
                ::_exit(2);
            }
            work(ends[1]);
            ::_exit(0);
        }
        ::close(ends[1]);
        // The parent closed its copy of the write end just above, so once the child exits line()
        // sees the pipe end rather than waiting.
        report_ = ends[0];
    }
    // Waits for the child to exit, so work that blocks keeps the destructor waiting too.
    ~OtherUserChild()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(report_);
    }
    // The next reported line, "" when the child ended or said nothing within the limit.
    std::string line()
    {
        // Reads one byte at a time, each waited on for up to ten seconds. It stops at a newline,
        // the end of the pipe or a wait that runs out, so for "4242\nended 1" the first call
        // returns "4242".
        std::string text;
        char c;
        pollfd watched {report_, POLLIN, 0};
        while (::poll(&watched, 1, 10000) > 0 && ::read(report_, &c, 1) == 1 && c != '\n') {
            text.push_back(c);
        }
        return text;
    }

    // One write per line with the newline added; a short or failed write is ignored.
    static void say(int report, const std::string &line)
    {
        const std::string text = line + "\n";
        [[maybe_unused]] const auto wrote = ::write(report, text.data(), text.size());
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

class FrontAmongUsers : public ::testing::Test {
protected:
    // Root is needed because the children change their uid and gid.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as a second user";
        }
        // The second user may pass through, not look into, the test's directory.
        ::chmod(directory.path().c_str(), 0711);
    }

    // The directory is a member, so it exists before SetUp changes its mode.
    TemporaryDirectory directory;
};

// What a child acting as the other user got from a connection it opened: "ended <0|1> bytes <n>".
std::string otherUsersVisit(const std::function<int()> &connect, const std::string &opening)
{
    // As otherUser the child connects, sends the opening plus "a request" and waits up to three
    // seconds for the stream to end. It reports ending.ended, which prints as 1 or 0, and the byte
    // count.
    OtherUserChild child([&](int report) {
        const int client = connect();
        if (client < 0) {
            OtherUserChild::say(report, "no connection");
            return;
        }
        sendAll(client, opening + "a request");
        const Ending ending = receiveToEnd(client, 3000ms);
        OtherUserChild::say(
            report, "ended " + std::to_string(ending.ended) + " bytes " + std::to_string(ending.bytes.size()));
    });
    return child.line();
}

TEST_F(FrontAmongUsers, AnotherUsersConnectionIsClosedUnreadAndNothingReachesTheUpstream)
{
    for (const auto &kind : upstreamKinds()) {
        SCOPED_TRACE(kind.name);
        TemporaryDirectory upstreamDirectory;
        const auto upstream = startUpstream(kind.kind, kind.handler, upstreamDirectory.path());
        std::string error;
        const auto front = OwnerOnlyFront::listenOnLoopback(0, upstream.settings, ::getuid(), &error);
        ASSERT_TRUE(front) << error;
        const int port = front->port();

        // "ended 1 bytes 0" means the other user's connection is closed without even the opening
        // answer. The refusal is counted once and the upstream is never contacted.
        EXPECT_EQ(otherUsersVisit([port] { return connectTcp(port); }, clientOpening(kind.kind)), "ended 1 bytes 0");
        EXPECT_EQ(front->refusedConnections(), 1u);
        EXPECT_EQ(upstream.server->accepted(), 0);

        // The owner is served meanwhile.
        const int client = connectTcp(port);
        const std::string expected = expectedOpeningAnswer(kind.kind);
        // The owner's own bytes follow the opening in one write, and the echo shows the front
        // passes them on after its opening answer.
        ASSERT_TRUE(sendAll(client, clientOpening(kind.kind) + "mine"));
        EXPECT_EQ(receive(client, expected.size() + 4), expected + "mine");
        ::close(client);
        EXPECT_EQ(upstream.server->accepted(), 1);
        // The other user's "a request" appears nowhere among the bytes the upstream received.
        EXPECT_EQ(upstream.server->received().find("a request"), std::string::npos);
    }
}

TEST_F(FrontAmongUsers, AUnixFrontChecksThePeerEvenWhenItsFileWasOpenedToAll)
{
    const auto upstream = startUpstream(FrontUpstream::Kind::unixStream, echo, directory.path());
    const auto path = directory.path() / "front.sock";
    std::string error;
    const auto front = OwnerOnlyFront::listenOnPath(path, upstream.settings, ::getuid(), &error);
    ASSERT_TRUE(front) << error;
    // The first visit fails at connect because the socket file is 0600 and the child is not its
    // owner.
    EXPECT_EQ(otherUsersVisit([&] { return connectUnix(path); }, ""), "no connection") << "0600 keeps it out";

    ::chmod(path.c_str(), 0666);
    // Once the file mode lets everyone connect, the front still refuses the other user by the
    // peer's uid and closes the connection with no bytes.
    EXPECT_EQ(otherUsersVisit([&] { return connectUnix(path); }, ""), "ended 1 bytes 0");
    EXPECT_EQ(front->refusedConnections(), 1u);
    EXPECT_EQ(upstream.server->accepted(), 0);
}

TEST_F(FrontAmongUsers, RootIsNotTheOwner)
{
    const auto upstream = startUpstream(FrontUpstream::Kind::unixStream, echo, directory.path());
    std::string error;
    // The front's owner is otherUser while the test runs as root, so root's own connection is
    // refused like any other user's.
    const auto front = OwnerOnlyFront::listenOnLoopback(0, upstream.settings, otherUser, &error);
    ASSERT_TRUE(front) << error;
    const int client = connectTcp(front->port());
    ASSERT_TRUE(sendAll(client, "root's request"));
    const Ending ending = receiveToEnd(client);
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(ending.bytes, "");
    ::close(client);
    EXPECT_EQ(front->refusedConnections(), 1u);
    EXPECT_EQ(upstream.server->accepted(), 0);
}

// Another user holds the profile's port (after the guard's grace, say): the error names them by
// uid and says what to do.
TEST_F(FrontAmongUsers, APortAnotherUserHoldsIsSaidToBeTheirs)
{
    // The child must hold its port until the parent has read the error, so it blocks reading this
    // pipe. It closes its copy of the write end so that the parent's close alone ends the read,
    // and the parent closes that end before the child's destructor waits.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    OtherUserChild child([&](int report) {
        ::close(release[1]);
        const int listener = listenTcp();
        OtherUserChild::say(report, std::to_string(portOf(listener)));
        char ignored;
        [[maybe_unused]] const auto ended = ::read(release[0], &ignored, 1);
    });
    ::close(release[0]);
    const std::string port = child.line();
    ASSERT_FALSE(port.empty());
    const auto upstream = startUpstream(FrontUpstream::Kind::unixStream, echo, directory.path());
    std::string error;
    // geteuid is root here and the holder is otherUser, so the text names another user by uid.
    EXPECT_FALSE(OwnerOnlyFront::listenOnLoopback(std::stoi(port), upstream.settings, ::geteuid(), &error));
    EXPECT_EQ(error,
        "127.0.0.1:" + port + " is in use by another user (uid " + std::to_string(otherUser)
            + "): ask them or the administrator to free it, or change the profile's local port " + port);
    ::close(release[1]);
}

// Without a private place for the engine's sockets the start says why.
TEST_F(FrontAmongUsers, NoPrivateDirectoryForTheEnginesSocketsSaysWhy)
{
    // The fallback of a user without a runtime directory, made first by root.
    std::random_device random;
    // A random uid from 42000 to 51999, so the fallback's name is unlikely to exist already; if it
    // does, the next assertion fails.
    const uid_t user = 42000 + random() % 10000;
    const std::filesystem::path fallback = "/tmp/runtime-" + std::to_string(user);
    // Root creates the fallback, so the chosen user does not own it.
    ASSERT_TRUE(std::filesystem::create_directory(fallback)) << fallback << " exists already";
    // A shared_ptr holding null with a deleter removes the fallback however the test leaves, since
    // shared_ptr calls its deleter even for a null pointer.
    const std::shared_ptr<void> removeFallback(nullptr, [&fallback](void *) { std::filesystem::remove(fallback); });
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        ::unsetenv("XDG_RUNTIME_DIR");
        // Without XDG_RUNTIME_DIR the guard has to look at the fallback. The gid changes before
        // the uid, and exit status 2 marks a failed switch.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(2);
        }
        // guardForThisUser runs as the chosen user; its error, or an empty string when it has
        // none, goes back through the pipe.
        const std::string error = guardForThisUser(R"({"inbounds": [], "outbounds": []})").error.value_or("");
        [[maybe_unused]] const auto wrote = ::write(ends[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string error;
    char buffer[512];
    // Reads until the pipe ends, which happens when the child exits, since the parent closed its
    // own write end.
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        error.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 shows the switch worked, so the text checked next came from the guard running
    // as that user.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // rfind with position 0 matches only at the start, so the error must begin with this text and
    // may go on after it.
    EXPECT_EQ(error.rfind("No private directory for the proxy core's sockets: no private runtime directory: "
                          "XDG_RUNTIME_DIR is not set and "
                      + fallback.string() + " is not a private directory",
                  0),
        0u)
        << error;
}

// Another user took the engine's port (or made the engine's socket): the front sends it nothing,
// so this run's password never arrives there.
TEST_F(FrontAmongUsers, AnUpstreamOfAnotherUserReceivesNothing)
{
    // Giving the directory to otherUser lets the squatter create engine.sock in it.
    ASSERT_EQ(::chown(directory.path().c_str(), otherUser, otherUser), 0);
    const auto squatted = directory.path() / "engine.sock";
    // Once over TCP and once over a unix socket, a child acting as otherUser listens where the
    // engine would.
    for (const auto kind : {FrontUpstream::Kind::socksPassword, FrontUpstream::Kind::unixStream}) {
        SCOPED_TRACE(kind == FrontUpstream::Kind::socksPassword ? "TCP" : "unix");
        OtherUserChild squatter([&](int report) {
            // Reports portOf its listener first, then waits up to five seconds for a connection.
            // It reports how many bytes arrived on that connection, or "no connection".
            const int listener = kind == FrontUpstream::Kind::socksPassword ? listenTcp() : listenUnix(squatted);
            OtherUserChild::say(report, std::to_string(portOf(listener)));
            pollfd watched {listener, POLLIN, 0};
            if (::poll(&watched, 1, 5000) <= 0) {
                OtherUserChild::say(report, "no connection");
                return;
            }
            const int accepted = ::accept(listener, nullptr, nullptr);
            const Ending ending = receiveToEnd(accepted, 3000ms);
            OtherUserChild::say(report, "received " + std::to_string(ending.bytes.size()));
        });
        const std::string port = squatter.line();
        ASSERT_FALSE(port.empty());

        FrontUpstream upstream;
        upstream.kind = kind;
        // The squatter's port, its socket path and the fixture's user and password are all filled
        // in.
        upstream.tcpPort = std::stoi(port);
        upstream.unixPath = squatted;
        upstream.user = socksUser;
        upstream.password = socksPassword;
        std::string error;
        const auto front = OwnerOnlyFront::listenOnLoopback(0, upstream, ::getuid(), &error);
        ASSERT_TRUE(front) << error;
        const int client = connectTcp(front->port());
        // The opening and the owner's request go in one write, so any byte the front relayed would
        // reach the squatter.
        ASSERT_TRUE(sendAll(client, clientOpening(kind) + "the owner's request"));
        const Ending ending = receiveToEnd(client);
        EXPECT_TRUE(ending.ended);
        EXPECT_EQ(ending.bytes, "");
        ::close(client);
        // "received 0" rather than "no connection" means the front did connect to the squatter but
        // sent it nothing, while the client saw only the end.
        EXPECT_EQ(squatter.line(), "received 0");
    }
}

// A page server: answers any request with a page of numbered lines.
constexpr std::size_t pageSize = 300000;

// Collects bytes until the blank line that ends the request head, and returns quietly if the
// connection ends first. The body is sent with Content-Length and Connection: close, so the client
// knows where the page ends.
void servePage(Upstream &upstream, int socket)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string bytes = upstream.readSome(socket);
        if (bytes.empty()) {
            return;
        }
        head += bytes;
    }
    sendAll(socket,
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pageSize) + "\r\nConnection: close\r\n\r\n"
            + numbered(pageSize));
}

// Declared here because fetchThrough hands it to curl before its definition below.
std::size_t collect(char *data, std::size_t size, std::size_t count, void *page);

// The page fetched through the proxy, "" when the fetch failed.
std::string fetchThrough(const std::string &url, const std::string &proxy)
{
    std::string page;
    // NOSIGNAL keeps curl's timeouts from using signals, and the whole fetch is limited to ten
    // seconds; any curl error gives "".
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result == CURLE_OK ? page : std::string();
}

// Returning the full size*count tells curl every byte was taken; a smaller return would make curl
// stop the transfer with an error.
std::size_t collect(char *data, std::size_t size, std::size_t count, void *page)
{
    static_cast<std::string *>(page)->append(data, size * count);
    return size * count;
}

TEST(FrontBeforeTheEngine, ASocksConnectThroughTheFrontReachesAPageBehindThePasswordInbound)
{
    if (::access("/usr/bin/v2ray", X_OK) != 0) {
        GTEST_SKIP() << "no v2ray engine installed";
    }
    Upstream web(listenTcp(), servePage);
    // The reserving listener is closed so the engine can bind the port just found free.
    const int reserved = listenTcp();
    const int enginePort = portOf(reserved);
    ::close(reserved);
    // The inbound accepts only the fixture's user and password, and the freedom outbound connects
    // where asked. The page is therefore reached only through a SOCKS client that knows the
    // password.
    const nlohmann::ordered_json config = {
        {"inbounds",
            {{{"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"port", enginePort}, {"protocol", "socks"},
                {"settings",
                    {{"auth", "password"}, {"udp", false},
                        {"accounts", {{{"user", socksUser}, {"pass", socksPassword}}}}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}},
    };
    kelvra::xraycore::CoreRunner engine;
    std::optional<kelvra::xraycore::XRayError> failure;
    ASSERT_TRUE(engine.start(config.dump(), nullptr, &failure)) << (failure ? failure->description : "");

    FrontUpstream upstream;
    upstream.kind = FrontUpstream::Kind::socksPassword;
    upstream.tcpPort = enginePort;
    upstream.user = socksUser;
    upstream.password = socksPassword;
    std::string error;
    const auto front = OwnerOnlyFront::listenOnLoopback(0, upstream, ::getuid(), &error);
    ASSERT_TRUE(front) << error;

    // socks5 has curl resolve the host itself, while socks5h passes the name to the proxy. With an
    // IP literal both must bring back the same page through the front.
    for (const char *scheme : {"socks5", "socks5h"}) {
        SCOPED_TRACE(scheme);
        const std::string url = "http://127.0.0.1:" + std::to_string(web.tcpPort()) + "/page";
        const std::string proxy = std::string(scheme) + "://127.0.0.1:" + std::to_string(front->port());
        const std::string page = fetchThrough(url, proxy);
        // Compared with == so a 300000-byte mismatch is reported by its size only.
        EXPECT_TRUE(page == numbered(pageSize)) << page.size() << " bytes";
    }
    // Straight to the engine without its password: refused there, so the front is what serves.
    const int direct = connectTcp(enginePort);
    ASSERT_TRUE(sendAll(direct, {"\x05\x01\x00", 3}));
    EXPECT_EQ(receive(direct, 2), std::string("\x05\xff", 2));
    ::close(direct);
}

// The engine started straight from its executable with the configuration on standard input, so
// that only the front stands between the test and the engine; stopped with the test.
class EngineChild {
public:
    // Starts the engine, feeds it its configuration, then waits for its sockets before returning.
    EngineChild(const std::string &configuration, const std::vector<std::filesystem::path> &sockets)
    {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Output and errors are discarded, and the pipe's read end becomes standard input.
            // dup2 does not copy O_CLOEXEC, so only these duplicates survive the exec; exit status
            // 127 marks a failed exec.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(input[0], 0);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execl("/usr/bin/v2ray", "v2ray", "-config", "stdin:", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        // Writes the whole configuration, resuming after short writes and giving up on an error.
        // Closing the write end afterwards ends the engine's input.
        for (std::string_view left = configuration; !left.empty();) {
            const auto wrote = ::write(input[1], left.data(), left.size());
            if (wrote <= 0) {
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(wrote));
        }
        ::close(input[1]);
        // Probes every socket each 10 ms, up to 500 times, about five seconds. It returns as soon
        // as all accept a connection, and otherwise returns after the last attempt with the engine
        // perhaps not ready.
        for (int attempt = 0; attempt < 500; ++attempt) {
            bool ready = true;
            for (const auto &socket : sockets) {
                const int probe = connectUnix(socket);
                ready = ready && probe >= 0;
                ::close(probe);
            }
            if (ready) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // SIGTERM then a wait, so the engine is gone before the object is.
    ~EngineChild()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

// Standard output of a program run to its end.
std::string outputOf(const std::vector<std::string> &arguments, int *exitStatus)
{
    // On a pipe failure this returns empty without setting *exitStatus.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return {};
    }
    // The pointers point into the caller's strings, which stay alive through the fork and exec.
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // Both standard output and standard error go into the pipe.
    if (pid == 0) {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[4096];
    // Reads until the pipe ends, which comes once the child exits, since the parent closed its own
    // write end just above.
    for (auto got = ::read(output[0], buffer, sizeof buffer); got > 0; got = ::read(output[0], buffer, sizeof buffer)) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    // The status becomes -1 when the program did not exit normally, such as when a signal ended
    // it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

// The engine as the host runs it in proxy-only mode: its HTTP proxy and its statistics API on unix
// sockets in a private directory. A TCP front relays the desktop's HTTP proxy traffic unchanged; a
// unix front asks the API's HTTP inbound to CONNECT and then carries v2ctl's gRPC.
TEST(FrontBeforeTheEngine, TheHttpProxyAndTheStatisticsApiAnswerThroughFrontsOnTheirUnixSockets)
{
    if (::access("/usr/bin/v2ray", X_OK) != 0 || ::access("/usr/bin/v2ctl", X_OK) != 0) {
        GTEST_SKIP() << "no v2ray engine installed";
    }
    TemporaryDirectory directory;
    const auto proxySocket = directory.path() / "http.sock";
    const auto apiSocket = directory.path() / "api.sock";
    // Both inbounds listen on unix paths with port 0. The routing rule sends everything from
    // api-in to the tag of the api section.
    const nlohmann::ordered_json config = {
        {"log", {{"loglevel", "warning"}, {"access", "none"}}},
        {"stats", nlohmann::ordered_json::object()},
        {"policy", {{"system", {{"statsInboundUplink", true}, {"statsInboundDownlink", true}}}}},
        {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
        {"inbounds",
            {{{"tag", "http-in"}, {"listen", proxySocket.string()}, {"port", 0}, {"protocol", "http"},
                 {"settings", nlohmann::ordered_json::object()}},
                {{"tag", "api-in"}, {"listen", apiSocket.string()}, {"port", 0}, {"protocol", "http"},
                    {"settings", nlohmann::ordered_json::object()}}}},
        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
        {"routing", {{"rules", {{{"type", "field"}, {"inboundTag", {"api-in"}}, {"outboundTag", "api"}}}}}},
    };
    // The constructor returns once both sockets accept connections, or when its wait runs out.
    EngineChild engine(config.dump(), {proxySocket, apiSocket});
    Upstream web(listenTcp(), servePage);

    FrontUpstream proxy;
    proxy.kind = FrontUpstream::Kind::unixStream;
    proxy.unixPath = proxySocket;
    std::string error;
    // A TCP loopback front of the plain-stream kind relays curl's HTTP proxy requests byte for
    // byte to http.sock.
    const auto proxyFront = OwnerOnlyFront::listenOnLoopback(0, proxy, ::getuid(), &error);
    ASSERT_TRUE(proxyFront) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(web.tcpPort()) + "/page";
    const std::string page = fetchThrough(url, "http://127.0.0.1:" + std::to_string(proxyFront->port()));
    EXPECT_TRUE(page == numbered(pageSize)) << page.size() << " bytes";

    FrontUpstream api;
    api.kind = FrontUpstream::Kind::unixHttpConnect;
    api.unixPath = apiSocket;
    api.connectTarget = "127.0.0.1:1";
    const auto apiPath = directory.path() / "api-front.sock";
    const auto apiFront = OwnerOnlyFront::listenOnPath(apiPath, api, ::getuid(), &error);
    ASSERT_TRUE(apiFront) << error;
    int status = -1;
    // v2ctl reaches the API through the path front. The query runs after the page fetch, which
    // carried traffic through http-in, and reset: false leaves the counters unchanged.
    const std::string stats = outputOf({"/usr/bin/v2ctl", "api", "--server=unix://" + apiPath.string(),
                                           "StatsService.QueryStats", "pattern: \"http-in\" reset: false"},
        &status);
    EXPECT_EQ(status, 0) << stats;
    // http-in's downlink counter in the answer shows both fronts worked: one carried the page, the
    // other the query.
    EXPECT_NE(stats.find("inbound>>>http-in>>>traffic>>>downlink"), std::string::npos) << stats;
}

} // namespace
} // namespace morvane_vless_linux
