// The owner-only front with its owner's own connections: what it relays for each kind of upstream,
// the greetings it turns away, its ports and paths, half-closed streams, its limits and its end.

#include "front_fixtures.h"
#include "owner_only_front.h"
#include "port_holder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using namespace front_testing;

// Opens a front on an ephemeral loopback port whose owner is this test's own uid, so every
// connection the test makes counts as the owner's. EXPECT rather than ASSERT records the error
// text and still returns, so callers assert on the null pointer themselves.
std::unique_ptr<OwnerOnlyFront> frontFor(const FrontUpstream &upstream, OwnerOnlyFront::Limits limits = {})
{
    std::string error;
    auto front = OwnerOnlyFront::listenOnLoopback(0, upstream, ::getuid(), &error, limits);
    EXPECT_TRUE(front) << error;
    return front;
}

// Connects to the front and goes through the kind's opening; -1 when the front's answer is wrong.
int openThrough(const OwnerOnlyFront &front, FrontUpstream::Kind kind)
{
    // Any of three failures gives -1: the connect, the send of the kind's opening, or an answer
    // whose first expected.size() bytes differ from what the kind should answer. On success the
    // socket is past the opening and ready to carry relayed bytes.
    const int client = connectTcp(front.port());
    const std::string expected = expectedOpeningAnswer(kind);
    if (client < 0 || !sendAll(client, clientOpening(kind)) || receive(client, expected.size()) != expected) {
        ::close(client);
        return -1;
    }
    return client;
}

TEST(OwnerOnlyFront, RelaysTheOwnersConnectionToEachKindOfUpstream)
{
    // Each upstream kind gets its own directory, upstream and front, so the counts checked at the
    // end belong to that kind alone.
    for (const auto &kind : upstreamKinds()) {
        SCOPED_TRACE(kind.name);
        TemporaryDirectory directory;
        const auto upstream = startUpstream(kind.kind, kind.handler, directory.path());
        const auto front = frontFor(upstream.settings);
        ASSERT_TRUE(front);

        const int client = openThrough(*front, kind.kind);
        ASSERT_GE(client, 0);
        // A SOCKS request and the engine's reply pass unchanged; so does anything after them.
        const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
        ASSERT_TRUE(sendAll(client, request));
        EXPECT_EQ(receive(client, request.size()), request);
        // 200000 numbered bytes are more than one read or write is likely to move, so the echo
        // checks that the relay keeps order and drops nothing across many chunks.
        const std::string more = numbered(200000);
        ASSERT_TRUE(sendAll(client, more));
        EXPECT_EQ(receive(client, more.size()), more);
        ::close(client);
        // One client connection must make exactly one upstream connection, and the owner's
        // connection must not be counted as refused.
        EXPECT_EQ(upstream.server->accepted(), 1);
        EXPECT_EQ(front->refusedConnections(), 0u);
    }
}

// A program that uses one IPv6 socket for IPv4 too reaches the front through ::ffff:127.0.0.1: the
// owner is found on that socket as well.
TEST(OwnerOnlyFront, TheOwnersDualStackClientIsServed)
{
    for (const auto &kind : upstreamKinds()) {
        SCOPED_TRACE(kind.name);
        TemporaryDirectory directory;
        const auto upstream = startUpstream(kind.kind, kind.handler, directory.path());
        const auto front = frontFor(upstream.settings);
        ASSERT_TRUE(front);

        // The same opening and request as over plain IPv4 follow; only the client's socket
        // differs.
        const int client = connectDualStack(front->port());
        ASSERT_GE(client, 0);
        const std::string expected = expectedOpeningAnswer(kind.kind);
        ASSERT_TRUE(sendAll(client, clientOpening(kind.kind)));
        EXPECT_EQ(receive(client, expected.size()), expected);
        const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
        ASSERT_TRUE(sendAll(client, request));
        EXPECT_EQ(receive(client, request.size()), request);
        ::close(client);
        EXPECT_EQ(upstream.server->accepted(), 1);
        EXPECT_EQ(front->refusedConnections(), 0u);
    }
}

TEST(OwnerOnlyFront, AUnixFrontIsTheOwnersAloneAndServesIt)
{
    TemporaryDirectory directory;
    const auto upstream = startUpstream(FrontUpstream::Kind::unixStream, echo, directory.path());
    const auto path = directory.path() / "front.sock";
    std::string error;
    {
        const auto front = OwnerOnlyFront::listenOnPath(path, upstream.settings, ::getuid(), &error);
        ASSERT_TRUE(front) << error;
        // A front on a path has no TCP port, so port() reports 0.
        EXPECT_EQ(front->port(), 0);
        struct stat status { };
        // lstat does not follow a symlink, so a link at the path would fail S_ISSOCK. The 07777
        // mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0600 with
        // none of them.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);

        const int client = connectUnix(path);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(sendAll(client, "through a path"));
        EXPECT_EQ(receive(client, 14), "through a path");
        ::close(client);
    }
    // The front lives only inside the braces above, so this check runs after its destructor.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the front removes its socket";
}

TEST(OwnerOnlyFront, GreetingsWithoutNoAuthenticationAreAnsweredWithNoMethodAndNothingGoesUpstream)
{
    struct Case {
        const char *name;
        std::string greeting;
    };
    // Each greeting either offers no no-authentication method or is not SOCKS5 at all. Every one
    // must get the same two-byte no-method answer and then the end of the stream.
    const Case cases[] = {
        {"user/password only", std::string("\x05\x01\x02", 3)},
        {"GSSAPI and user/password", std::string("\x05\x02\x01\x02", 4)},
        {"no methods at all", std::string("\x05\x00", 2)},
        {"a SOCKS4 CONNECT", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", 13)},
        {"an HTTP request", std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")},
    };
    TemporaryDirectory directory;
    // The upstream wants a password, so an accepted count of zero at the end shows the front
    // answered every greeting itself without opening an upstream connection.
    const auto upstream = startUpstream(FrontUpstream::Kind::socksPassword, socksWithPassword, directory.path());
    const auto front = frontFor(upstream.settings);
    ASSERT_TRUE(front);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int client = connectTcp(front->port());
        ASSERT_TRUE(sendAll(client, c.greeting));
        const Ending ending = receiveToEnd(client);
        EXPECT_EQ(ending.bytes, std::string("\x05\xff", 2));
        EXPECT_TRUE(ending.ended);
        ::close(client);
    }
    EXPECT_EQ(upstream.server->accepted(), 0);
}

TEST(OwnerOnlyFront, AWrongPasswordOrASilentUpstreamClosesTheClientWithoutAnAnswer)
{
    TemporaryDirectory directory;
    struct Case {
        const char *name;
        FrontUpstream::Kind kind;
        std::string password;
        Upstream::Handler handler;
    };
    // Three ways the opening can fail after the client's greeting was fine: the upstream rejects
    // the front's credentials, answers the CONNECT with 403, or closes as soon as it accepts. In
    // each the client must see its stream end without even the front's own opening answer.
    const Case cases[] = {
        {"wrong password", FrontUpstream::Kind::socksPassword, "not-it", socksWithPassword},
        {"upstream refuses the CONNECT", FrontUpstream::Kind::unixHttpConnect, "",
            [](Upstream &upstream, int socket) {
                upstream.readSome(socket);
                sendAll(socket, "HTTP/1.1 403 Forbidden\r\n\r\nno");
            }},
        {"upstream ends at once", FrontUpstream::Kind::socksPassword, "", [](Upstream &, int) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto upstream = startUpstream(c.kind, c.handler, directory.path());
        // An empty password in the case keeps the one startUpstream configured.
        if (!c.password.empty()) {
            upstream.settings.password = c.password;
        }
        const auto front = frontFor(upstream.settings);
        ASSERT_TRUE(front);
        const int client = connectTcp(front->port());
        ASSERT_TRUE(sendAll(client, clientOpening(c.kind)));
        const Ending ending = receiveToEnd(client);
        EXPECT_EQ(ending.bytes, "");
        EXPECT_TRUE(ending.ended);
        ::close(client);
        // The upstream and its socket file in the shared directory are removed before the next
        // case starts one there.
        upstream.server.reset();
        std::filesystem::remove(directory.path() / "upstream.sock");
    }
}

TEST(OwnerOnlyFront, AnUnreachableUpstreamClosesTheClient)
{
    TemporaryDirectory directory;
    FrontUpstream socks;
    socks.kind = FrontUpstream::Kind::socksPassword;
    // Binding and then closing a listener yields a loopback port that was free a moment ago and on
    // which nothing listens now.
    const int taken = listenTcp();
    socks.tcpPort = portOf(taken);
    ::close(taken); // nobody listens there now
    socks.user = socksUser;
    socks.password = socksPassword;
    FrontUpstream unix;
    unix.unixPath = directory.path() / "missing.sock";
    // The second upstream keeps FrontUpstream's default kind and points at a socket path that was
    // never created. Both fronts still start; only the client's connection is ended.
    for (const auto &upstream : {socks, unix}) {
        const auto front = frontFor(upstream);
        ASSERT_TRUE(front);
        const int client = connectTcp(front->port());
        ASSERT_TRUE(sendAll(client, clientOpening(upstream.kind)));
        const Ending ending = receiveToEnd(client);
        EXPECT_EQ(ending.bytes, "");
        EXPECT_TRUE(ending.ended);
        ::close(client);
    }
}

TEST(OwnerOnlyFront, ATakenPortSaysWhoHoldsItAndWhatToDo)
{
    struct Case {
        const char *name;
        PortHolder holder;
        std::string expected;
    };
    // The third argument of portInUseText is compared with the holder's uid. 1001 differs from
    // 4242, so the text names another user by uid. The next two match, so the text names the
    // program with its pid when one was found, or says "another program of yours" when not. An
    // empty holder gives the generic advice.
    const Case cases[] = {
        {"another user", {1001, std::nullopt, ""},
            "127.0.0.1:10809 is in use by another user (uid 1001): ask them or the administrator to free it, or "
            "change the profile's local port 10809"},
        {"a program of the user's", {4242, 77, "firefox-esr"},
            "127.0.0.1:10809 is in use by your program firefox-esr (pid 77): close it, or change the profile's local "
            "port 10809"},
        {"the user's, the program not found", {4242, std::nullopt, ""},
            "127.0.0.1:10809 is in use by another program of yours: close it, or change the profile's local port "
            "10809"},
        {"nobody said", {},
            "127.0.0.1:10809 is in use: close the program that holds it, or change the profile's "
            "local port 10809"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(portInUseText(10809, c.holder, 4242), c.expected) << c.name;
    }
}

TEST(OwnerOnlyFront, ATakenPortOrAnExistingFileIsAnErrorAndTheFileStays)
{
    TemporaryDirectory directory;
    FrontUpstream upstream;
    upstream.unixPath = directory.path() / "upstream.sock";

    // The port is held by a listener of this same process, so the error must name this program by
    // its /proc/self/comm name and this process's pid.
    const int holder = listenTcp();
    const int port = portOf(holder);
    std::string error;
    EXPECT_FALSE(OwnerOnlyFront::listenOnLoopback(port, upstream, ::getuid(), &error));
    std::ifstream comm("/proc/self/comm");
    std::string thisProgram;
    std::getline(comm, thisProgram);
    EXPECT_EQ(error,
        "127.0.0.1:" + std::to_string(port) + " is in use by your program " + thisProgram + " (pid "
            + std::to_string(::getpid()) + "): close it, or change the profile's local port " + std::to_string(port));
    ::close(holder);

    const auto existing = directory.path() / "front.sock";
    // A regular file already sits at the path. listenOnPath has to fail, name the path in its
    // error and leave the file and its content as they were.
    std::ofstream(existing) << "someone's file";
    error.clear();
    EXPECT_FALSE(OwnerOnlyFront::listenOnPath(existing, upstream, ::getuid(), &error));
    EXPECT_NE(error.find(existing.string()), std::string::npos) << error;
    std::ifstream kept(existing);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "someone's file");
}

TEST(OwnerOnlyFront, TheUpstreamsSecretNeverReachesAnErrorText)
{
    FrontUpstream upstream;
    upstream.kind = FrontUpstream::Kind::socksPassword;
    // Port 0 is refused as an upstream port, so this first call fails before the password matters.
    upstream.tcpPort = 0;
    upstream.user = socksUser;
    upstream.password = std::string(300, 'p');
    std::string error;
    EXPECT_FALSE(OwnerOnlyFront::listenOnLoopback(0, upstream, ::getuid(), &error));
    EXPECT_FALSE(error.empty());
    // With a usable port the 300-byte password is still refused, since a SOCKS password field
    // carries at most 255 bytes. The error may name that limit but must not hold any run of the
    // password's bytes.
    upstream.tcpPort = 1080;
    EXPECT_FALSE(OwnerOnlyFront::listenOnLoopback(0, upstream, ::getuid(), &error));
    EXPECT_NE(error.find("255"), std::string::npos) << error;
    EXPECT_EQ(error.find("ppp"), std::string::npos) << error;
}

// The client sends a large request and shuts down its writing; the upstream reads to the end and
// then answers with a megabyte: all of it arrives, in order.
TEST(OwnerOnlyFront, HalfClosedStreamsPassThroughWithEveryByte)
{
    const std::string request = numbered(700000);
    const std::string answer = numbered(1 << 20);
    for (const auto &kind : upstreamKinds()) {
        SCOPED_TRACE(kind.name);
        TemporaryDirectory directory;
        std::atomic<std::size_t> requestBytes {0};
        std::atomic<bool> requestIntact {false};
        const auto upstream = startUpstream(
            kind.kind,
            [&](Upstream &server, int socket) {
                // For the password kind the handler plays the SOCKS server itself. It takes the
                // three-byte greeting and picks the user/password method. It then reads the
                // sub-negotiation of three framing bytes plus the user and the password (15 bytes
                // for a 4-byte user and an 8-byte password) and reports success.
                if (kind.kind == FrontUpstream::Kind::socksPassword) {
                    server.readExactly(socket, 3);
                    sendAll(socket, {"\x05\x02", 2});
                    server.readExactly(socket, 3 + socksUser.size() + socksPassword.size());
                    sendAll(socket, {"\x01\x00", 2});
                } else if (kind.kind == FrontUpstream::Kind::unixHttpConnect) {
                    // The literal is the front's CONNECT request with the target left out. The
                    // target appears twice, in the request line and the Host header, so a 14-byte
                    // target means 29 + 28 bytes are read. earlyAnswer goes out in the same write
                    // as the 200 response.
                    server.readExactly(
                        socket, std::string("CONNECT  HTTP/1.1\r\nHost: \r\n\r\n").size() + 2 * connectTarget.size());
                    sendAll(socket, "HTTP/1.1 200 Connection established\r\n\r\n" + std::string(earlyAnswer));
                }
                std::string got;
                // Reading stops only when readSome returns nothing, which happens once the front
                // passes the client's shutdown on. The answer is sent only after that, so it
                // arrives only if the front keeps the other direction open after the client's
                // half-close.
                for (std::string bytes = server.readSome(socket); !bytes.empty(); bytes = server.readSome(socket)) {
                    got += bytes;
                }
                // Atomics carry the results because the handler runs on the upstream's side while
                // the test reads them after the client's stream ended.
                requestBytes = got.size();
                requestIntact = got == request;
                sendAll(socket, answer);
            },
            directory.path());
        const auto front = frontFor(upstream.settings);
        ASSERT_TRUE(front);
        const int client = openThrough(*front, kind.kind);
        ASSERT_GE(client, 0);
        // The writer runs on its own thread so the main thread is already reading. Its shutdown
        // after the last byte is what ends the upstream's read loop.
        std::thread writer([&] {
            sendAll(client, request);
            ::shutdown(client, SHUT_WR);
        });
        // Ten seconds leave room for 700000 bytes up and a megabyte down on a loaded machine.
        const Ending ending = receiveToEnd(client, 10000ms);
        writer.join();
        EXPECT_TRUE(ending.ended);
        EXPECT_EQ(ending.bytes.size(), answer.size());
        // Compared with == rather than EXPECT_EQ, so a mismatch does not print a megabyte of text.
        EXPECT_TRUE(ending.bytes == answer) << "the answer arrived changed";
        EXPECT_EQ(requestBytes.load(), request.size());
        EXPECT_TRUE(requestIntact.load());
        ::close(client);
    }
}

TEST(OwnerOnlyFront, EndingWithOpenConnectionsIsQuickAndClosesThemAll)
{
    TemporaryDirectory directory;
    const auto upstream = startUpstream(FrontUpstream::Kind::socksPassword, socksWithPassword, directory.path());
    auto front = frontFor(upstream.settings);
    ASSERT_TRUE(front);
    std::vector<int> clients;
    // Fifty owner connections, each proven live by an echo through the upstream, are left open
    // when the front is destroyed.
    for (int index = 0; index < 50; ++index) {
        const int client = openThrough(*front, FrontUpstream::Kind::socksPassword);
        ASSERT_GE(client, 0);
        const std::string line = "client " + std::to_string(index);
        ASSERT_TRUE(sendAll(client, line));
        ASSERT_EQ(receive(client, line.size()), line);
        clients.push_back(client);
    }
    const auto started = std::chrono::steady_clock::now();
    // Destroying the front must close every open connection and return within two seconds, without
    // waiting for the clients to finish.
    front.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (const int client : clients) {
        const Ending ending = receiveToEnd(client, 2000ms);
        // Each client's echoed line was already read, so nothing may follow it but the end of the
        // stream.
        EXPECT_TRUE(ending.ended);
        EXPECT_EQ(ending.bytes, "");
        ::close(client);
    }
}

TEST(OwnerOnlyFront, ConnectionsBeyondTheLimitAreClosedAtAccept)
{
    TemporaryDirectory directory;
    const auto upstream = startUpstream(FrontUpstream::Kind::unixStream, echo, directory.path());
    OwnerOnlyFront::Limits limits;
    // With maxConnections 3, the first three connections are echoed by the upstream. The fourth is
    // accepted and closed without being relayed.
    limits.maxConnections = 3;
    auto front = frontFor(upstream.settings, limits);
    ASSERT_TRUE(front);
    std::vector<int> clients;
    for (int index = 0; index < 3; ++index) {
        clients.push_back(connectTcp(front->port()));
        const std::string line = "served " + std::to_string(index);
        ASSERT_TRUE(sendAll(clients.back(), line));
        ASSERT_EQ(receive(clients.back(), line.size()), line);
    }
    const int surplus = connectTcp(front->port());
    sendAll(surplus, "one too many");
    const Ending ending = receiveToEnd(surplus);
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(ending.bytes, "");
    ::close(surplus);
    // Three, not four: the surplus connection never reached the upstream.
    EXPECT_EQ(upstream.server->accepted(), 3);

    ::close(clients.back()); // a place comes free
    clients.pop_back();
    // The front learns of the freed place when it next reads that connection: until then a new
    // one is still beyond the limit, so it is tried again for as long as a loaded machine may need.
    bool servedAgain = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!servedAgain && std::chrono::steady_clock::now() < deadline) {
        const int client = connectTcp(front->port());
        // Each try uses a fresh connection with a one-second read limit and closes it whether or
        // not it was served; 20 ms pass between failed tries.
        servedAgain = sendAll(client, "again") && receive(client, 5, 1000ms) == "again";
        ::close(client);
        if (!servedAgain) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(servedAgain);
    for (const int client : clients) {
        ::close(client);
    }
}

TEST(OwnerOnlyFront, AGreetingNotFinishedInTimeIsClosedWhileOthersAreServed)
{
    TemporaryDirectory directory;
    const auto upstream = startUpstream(FrontUpstream::Kind::socksPassword, socksWithPassword, directory.path());
    OwnerOnlyFront::Limits limits;
    limits.handshake = 300ms;
    const auto front = frontFor(upstream.settings, limits);
    ASSERT_TRUE(front);

    const auto started = std::chrono::steady_clock::now();
    // The slow client's greeting announces two methods but carries only one, so the front has to
    // wait for the rest until the handshake limit ends it.
    const int slow = connectTcp(front->port());
    ASSERT_TRUE(sendAll(slow, {"\x05\x02\x02", 3})); // one method still missing
    // A second client, opened while the first still waits, is served at once: waiting on one
    // greeting does not hold up the others.
    const int prompt = openThrough(*front, FrontUpstream::Kind::socksPassword);
    ASSERT_GE(prompt, 0);
    ASSERT_TRUE(sendAll(prompt, "meanwhile"));
    EXPECT_EQ(receive(prompt, 9), "meanwhile");

    const Ending ending = receiveToEnd(slow, 5000ms);
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(ending.bytes, "");
    // The slow connection cannot have ended before the 300 ms handshake limit passed since it was
    // opened.
    EXPECT_GE(std::chrono::steady_clock::now() - started, limits.handshake);
    // The served connection outlives the limit: it only bounds the handshake.
    ASSERT_TRUE(sendAll(prompt, "after the limit"));
    EXPECT_EQ(receive(prompt, 15), "after the limit");
    ::close(prompt);
    ::close(slow);
    // Only the prompt client reached the upstream; the slow one never finished its greeting.
    EXPECT_EQ(upstream.server->accepted(), 1);
}

// Reads the descriptor numbers listed in /proc/self/fd and returns the largest, or 0 when none is
// listed.
int highestOpenDescriptor()
{
    int highest = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

// Out of descriptors, a waiting connection is taken in and closed rather than left ready for the
// loop to spin on; once descriptors are free again the front serves as before.
TEST(OwnerOnlyFront, AConnectionWhenDescriptorsRanOutIsClosedAndServingResumes)
{
    TemporaryDirectory directory;
    const auto upstream = startUpstream(FrontUpstream::Kind::unixStream, echo, directory.path());
    const auto front = frontFor(upstream.settings);
    ASSERT_TRUE(front);
    // The client socket is made before the limit is lowered, so connecting it later needs no new
    // descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The limit goes just above the highest descriptor open now, so the front's spare is below it
    // wherever it lies, and the fillers take every free one under it.
    rlimit tight = saved;
    // If descriptor 9 is the highest open, the soft limit becomes 10. Only descriptors 0 to 9 can
    // then exist, and each free one among them is taken by a filler.
    tight.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    // Opens /dev/null until open fails, which leaves the whole process, the front included,
    // without a free descriptor.
    for (int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC); filler >= 0;
         filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers.push_back(filler);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(front->port()));
    // The connect completes in the kernel before any accept. Whether the client then sees its
    // stream end depends on what the front does when its accept fails.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    const Ending ending = receiveToEnd(client, 3000ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The limit is restored and the fillers closed before any ASSERT, since a failing ASSERT
    // returns from the test and would leave the process out of descriptors.
    for (const int filler : fillers) {
        ::close(filler);
    }
    ::close(client);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(ending.ended) << "the connection was left waiting";
    EXPECT_EQ(ending.bytes, "");

    // With descriptors free again, a new connection is echoed, showing the accept loop kept
    // running.
    const int again = connectTcp(front->port());
    ASSERT_TRUE(sendAll(again, "served again"));
    EXPECT_EQ(receive(again, 12), "served again");
    ::close(again);
}

} // namespace
} // namespace morvane_vless_linux
