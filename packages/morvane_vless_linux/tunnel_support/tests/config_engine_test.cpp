// Every rewritten fixture through the core adapter's translation and then the engine's own
// configuration check: what the extension hands the engine must be something it runs.

#include "kelvra/system/log.h"
#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/temp_dir.h"
#include "kelvra/xraycore/core_runner.h"
#include "kelvra/xraycore/v2ray_dialect.h"
#include "morvane_vless_packet_tunnel_provider.h"
#include "rewriting_fixtures.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

namespace morvane_vless_linux {
namespace {

using namespace morvane_vless_linux::testing;
using kelvra::xraycore::DialectOutcome;
using Json = nlohmann::ordered_json;

// `v2ray -test` of a configuration file: its exit status and output.
int engineTest(const std::filesystem::path &file, std::string &output)
{
    // The path is wrapped in single quotes for the shell, and 2>&1 sends the engine's error text
    // into the same pipe, so a failed check's reason reaches the output.
    const std::string command = "/usr/bin/v2ray -test -config '" + file.string() + "' 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads until fread returns 0 (end of stream or a read error), appending to the caller's
    // string rather than replacing it, so output already held is kept in front.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    // pclose returns a wait status: a normal exit gives its code, while death by a signal or a
    // failed pclose gives -1, which never equals the 0 the test expects.
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each fixture's rewritten configuration goes through the core adapter and then the engine's own
// check; an ASSERT inside the loop ends the whole test at the first fixture that breaks the chain,
// and SCOPED_TRACE names that fixture.
TEST(RewritingEngineTest, EveryRewrittenFixtureRunsOrIsRefusedClearly)
{
    // Without the engine binary no step can run, so the test is skipped rather than failed.
    if (!std::filesystem::exists("/usr/bin/v2ray")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    kelvra::testing::TempDir dir("tunnel-rewriting-engine");
    for (const std::string &name : rewritingFixtureNames()) {
        SCOPED_TRACE(name);
        // The preparer gets the shared fixture resolver, so any name lookup it makes gives the
        // same answer on every run; an empty result stops the test at this fixture.
        const auto prepared = TunnelXrayConfigPreparer::prepare(
            readText(rewritingFixtureDir() / (name + ".input.json")), fixtureResolver);
        ASSERT_TRUE(prepared);
        const DialectOutcome outcome = kelvra::xraycore::adaptForV2ray(prepared->data);
        // The reality fixture is the one case the adapter must turn down; its refusal text has to
        // name reality, and no file is written or checked for it.
        if (name == "reality") {
            EXPECT_EQ(outcome.verdict, DialectOutcome::Verdict::refused);
            EXPECT_NE(outcome.refusal.find("reality"), std::string::npos) << outcome.refusal;
            continue;
        }
        // Every other fixture must come through the adapter, and its translated configuration is
        // written under the fixture's name in the temporary directory for the engine to read.
        ASSERT_NE(outcome.verdict, DialectOutcome::Verdict::refused) << outcome.refusal;
        const auto file = dir.path() / (name + ".json");
        std::ofstream(file) << outcome.configuration;
        std::string output;
        // Both the exit status and the engine's success text must hold; the output is printed on
        // failure so the engine's complaint is visible.
        EXPECT_EQ(engineTest(file, output), 0) << output;
        EXPECT_NE(output.find("Configuration OK"), std::string::npos) << output;
    }
}

// Every socket bound in this network namespace that waits for peers: TCP in LISTEN, UDP unconnected,
// unix sockets that accept connections (abstract ones as "@name", others by their path).
struct BoundSocket {
    std::string address; // as /proc/net writes it: hexadecimal, the kernel's byte order; a unix socket's name
    // Zero for unix sockets, which are matched by name alone.
    int port = 0;
    bool ipv6 = false;
    bool isUnix = false;
};

// Reads the current network namespace's unix socket table and keeps only sockets with the
// accept-connections flag, that is, ones in a listening state.
std::vector<BoundSocket> listeningUnixSockets()
{
    std::vector<BoundSocket> sockets;
    std::ifstream in("/proc/net/unix");
    std::string line;
    // The first line holds column titles, not a socket.
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        // An unnamed socket's row has no path column, so path stays empty and the entry is
        // recorded as "(unnamed)".
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
        constexpr unsigned long acceptsConnections = 0x10000; // __SO_ACCEPTCON
        // The flags column is hexadecimal; a socket counts as listening only when the
        // accept-connections bit is set.
        if ((std::stoul(flags, nullptr, 16) & acceptsConnections) != 0) {
            sockets.push_back({path.empty() ? "(unnamed)" : path, 0, false, true});
        }
    }
    return sockets;
}

std::vector<BoundSocket> listeningSockets()
{
    std::vector<BoundSocket> sockets;
    // Each table is paired with the state code that means waiting for peers in it: 0A for TCP, and
    // 07 for UDP, the state an unconnected UDP socket shows.
    for (const auto &[file, waiting] : std::vector<std::pair<std::string, std::string>> {
             {"/proc/net/tcp", "0A"}, {"/proc/net/tcp6", "0A"}, {"/proc/net/udp", "07"}, {"/proc/net/udp6", "07"}}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.find(':');
            // Rows in any other state, or without a colon in the local field, are skipped.
            if (state != waiting || colon == std::string::npos) {
                continue;
            }
            // A local field such as "0100007F:4E20" yields address "0100007F" and port 0x4E20 =
            // 20000; tcp6 and udp6 are told apart by the file name's last character.
            sockets.push_back(
                {local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16), file.ends_with('6')});
        }
    }
    // Unix listeners are appended last, so callers see every kind of bound socket in one list.
    for (BoundSocket &unixSocket : listeningUnixSockets()) {
        sockets.push_back(std::move(unixSocket));
    }
    return sockets;
}

bool isLoopback(const BoundSocket &socket)
{
    if (socket.isUnix) {
        return false; // the engine's listeners are loopback ports only
    }
    if (!socket.ipv6) {
        const auto address = static_cast<std::uint32_t>(std::stoul(socket.address, nullptr, 16));
        return (address & 0xff) == 127; // little-endian: the first octet is the low byte
    }
    // Only the exact text for ::1 counts; any other IPv6 form, an IPv4-mapped loopback among them,
    // is treated as not loopback.
    return socket.address == "00000000000000000000000001000000"; // ::1
}

// Discards the engine's lines, for tests that check sockets or behaviour rather than logging.
class EngineLogSink final : public kelvra::xraycore::XRayLogger {
public:
    void logInput(std::string) override { }
};

// A stored configuration or a backend profile may name any inbound: after the extension's
// rewriting and the core adapter, the engine listens on loopback only, however the protocol is
// spelled and whatever "listen" says.
TEST(RewritingEngineTest, EveryEngineListenerStaysOnLoopback)
{
    // Entering a network namespace of its own needs root, so the namespace holds only the engine's
    // sockets.
    KELVRA_REQUIRE_ROOT("starts the engine in a network namespace of its own");
    if (!std::filesystem::exists("/usr/bin/v2ray")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    // Before the first engine starts: the adapter forks every engine from one long-lived thread,
    // which then lives in this namespace too.
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    // The fresh namespace's loopback interface starts down; it is raised so the engine's loopback
    // listeners can bind and be reached.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // The outbound only makes each configuration complete; its address is never dialled in this
    // test.
    const Json proxy = Json::parse(R"({"protocol": "vless",
        "settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
            "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]},
        "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"}}})");
    struct Case {
        const char *name;
        const char *inbound; // its port is 20000 + the case's number
        const char *api = nullptr; // a top-level "api" section
    };
    // The cases spell protocols in different letter cases, bind wildcard or empty addresses, and
    // include a statistics API, so the rewriting is checked against each spelling and "listen"
    // value.
    const Case cases[] = {
        {"Socks without listen", R"({"protocol": "Socks", "settings": {"auth": "noauth"}})"},
        {"HTTP without listen", R"({"protocol": "HTTP"})"},
        {"dokodemo-door on 0.0.0.0",
            R"({"protocol": "dokodemo-door", "listen": "0.0.0.0",
                "settings": {"address": "192.0.2.9", "port": 80, "network": "tcp,udp"}})"},
        {"DOKODEMO-DOOR on ::",
            R"({"protocol": "DOKODEMO-DOOR", "listen": "::", "settings": {"address": "192.0.2.9", "port": 80}})"},
        {"socks on 0.0.0.0 with UDP", R"({"protocol": "socks", "listen": "0.0.0.0", "settings": {"udp": true}})"},
        {"Http on an empty listen", R"({"protocol": "Http", "listen": ""})"},
        {"VMess server on 0.0.0.0",
            R"({"protocol": "VMess", "listen": "0.0.0.0",
                "settings": {"clients": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811"}]}})"},
        {"Shadowsocks on 0.0.0.0",
            R"({"protocol": "Shadowsocks", "listen": "0.0.0.0",
                "settings": {"method": "aes-128-gcm", "password": "pw", "network": "tcp,udp"}})"},
        {"statistics API on 0.0.0.0, which the tunnel does not run", R"({"protocol": "socks", "listen": "127.0.0.1"})",
            R"({"tag": "api", "listen": "0.0.0.0:20108", "services": ["StatsService"]})"},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json inbound = Json::parse(c.inbound);
        // Cases take ports 20000, 20001 and on in list order; the statistics case's API asks for
        // 20108 in its own text.
        inbound["port"] = 20000 + number++;
        Json config {{"inbounds", Json::array({inbound})}, {"outbounds", Json::array({proxy})}};
        // The API case also gets an empty "stats" section next to its "api".
        if (c.api != nullptr) {
            config["api"] = Json::parse(c.api);
            config["stats"] = Json::object();
        }
        const auto prepared = TunnelXrayConfigPreparer::prepare(config.dump(), fixtureResolver);
        ASSERT_TRUE(prepared);
        kelvra::xraycore::CoreRunner core;
        std::optional<kelvra::xraycore::XRayError> error;
        // A case whose engine does not start is recorded and skipped, so the remaining cases still
        // run.
        if (!core.start(prepared->data, std::make_shared<EngineLogSink>(), &error)) {
            ADD_FAILURE() << "the engine did not start: " << (error ? error->description : std::string());
            continue;
        }
        const int ownPort = inbound["port"].get<int>();
        const auto runsOwnPort = [&](const std::vector<BoundSocket> &sockets) {
            return std::any_of(sockets.begin(), sockets.end(), [&](const auto &s) { return s.port == ownPort; });
        };
        auto sockets = listeningSockets();
        // Polls every 20 ms, up to 100 times, so the engine gets about two seconds to open the
        // case's own port before the sockets are judged.
        for (int attempt = 0; attempt < 100 && !runsOwnPort(sockets); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sockets = listeningSockets();
        }
        // Listeners are checked only once the case's own inbound is seen, so the list reflects a
        // running engine rather than one still starting.
        EXPECT_TRUE(runsOwnPort(sockets)) << "the case's inbound does not run";
        for (const BoundSocket &socket : sockets) {
            // Every socket in the namespace must be loopback; a unix listener counts as a failure
            // because isLoopback returns false for it.
            EXPECT_TRUE(isLoopback(socket)) << "a listener on " << socket.address << ":" << socket.port;
            EXPECT_NE(socket.port, 20108) << "the API's port";
        }
        // Ends this case's engine before the next case starts, so the next socket list belongs to
        // the next engine only.
        core.stop();
    }
}

// One GET through a SOCKS5 proxy; whether it was answered.
bool getThroughSocks(const std::string &url, int socksPort)
{
    CURL *curl = curl_easy_init();
    const std::string proxy = "socks5://127.0.0.1:" + std::to_string(socksPort);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // An empty no-proxy list keeps a no_proxy setting in the environment from letting the request
    // bypass the SOCKS proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // The whole transfer is limited to 5 s, so an unreachable destination fails instead of hanging
    // the test.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // The body is discarded; returning the full size tells curl every byte was taken, since a
    // smaller count would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *) { return size * count; });
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // curl reports success for any HTTP answer, an error status included, so true means some
    // answer came back through the proxy.
    return code == CURLE_OK;
}

// The extension's engine runs at "error" at most, whatever level a profile asks for: below it the
// engine names destinations (every one at "info" and "debug"; at "warning" those it failed to
// reach, the proxy server among them), and its lines go to the journal and to the tunnel debug
// log in the group's container.
TEST(RewritingEngineTest, NoDestinationReachesTheExtensionsLogsEvenFromAProfileAtDebug)
{
    KELVRA_REQUIRE_ROOT("starts the engine in a network namespace of its own");
    if (!std::filesystem::exists("/usr/bin/v2ray")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    // This namespace has no route beyond loopback: the proxy server below is unreachable.
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // The debug store is pointed at a temporary container so the test can read the tunnel debug
    // log it writes.
    kelvra::testing::TempDir container("tunnel-engine-log");
    TunnelDebugStore &store = TunnelDebugStore::shared();
    store.setContainerLookup([&](const std::string &) { return std::optional(container.path()); });
    store.configure("group.com.kelvravpn.app");
    std::mutex mutex;
    std::vector<std::string> journal;
    // Collects every journal record under the mutex, since the engine's lines can arrive from
    // other threads.
    kelvra::log::setSink([&](const kelvra::log::Record &record) {
        std::lock_guard lock(mutex);
        journal.push_back(record.message);
    });

    // Nothing listens on this port in the test's own namespace.
    const std::string refused = "127.0.0.1:20299";
    const std::string server = "203.0.113.5";
    const int socksPort = 20200;
    const Json socksInbound {{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", socksPort},
        {"settings", {{"udp", true}}}};
    const Json direct {{"tag", "direct"}, {"protocol", "freedom"}};
    const Json proxy = Json::parse(R"({"tag": "proxy", "protocol": "vless",
        "settings": {"vnext": [{"address": "203.0.113.5", "port": 443,
            "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none"}]}]},
        "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws"}}})");
    // Runs the same profile once with a direct outbound and once with the proxy, so both a failed
    // direct dial and a failed proxy dial get a chance to log their destination.
    for (const Json &outbound : {direct, proxy}) {
        SCOPED_TRACE(outbound["tag"].get<std::string>());
        // The profile asks for debug logging, the level that would name every destination if it
        // reached the engine.
        const Json profile {{"log", {{"loglevel", "debug"}}}, {"inbounds", Json::array({socksInbound})},
            {"outbounds", Json::array({outbound})}};
        const auto prepared = TunnelXrayConfigPreparer::prepare(profile.dump(), fixtureResolver);
        ASSERT_TRUE(prepared);
        kelvra::xraycore::CoreRunner core;
        std::optional<kelvra::xraycore::XRayError> error;
        // The provider's own logger is used here, so the engine's lines take the same path to the
        // journal and the debug log as in the tunnel.
        ASSERT_TRUE(core.start(prepared->data, std::make_shared<CustomXRayLogger>(), &error))
            << (error ? error->description : std::string());
        // The request must fail either way: nothing listens on the refused port, and the namespace
        // has no route to the server.
        EXPECT_FALSE(getThroughSocks("http://" + refused + "/refused-page", socksPort));
        core.stop();
    }
    // The sink and the store are reset before reading, so no later line is added while the results
    // are checked.
    kelvra::log::setSink({});
    store.configure(std::nullopt);

    const std::string debugFile = readText(container.path() / debugLogFileName);
    std::lock_guard lock(mutex);
    const auto fromEngine = [](const std::string &line) { return line.starts_with("XRay: "); };
    // The engine's lines must reach both places; otherwise the absence checks below would pass
    // with nothing logged at all.
    ASSERT_TRUE(std::any_of(journal.begin(), journal.end(), fromEngine)) << "the engine's lines reach the journal";
    ASSERT_NE(debugFile.find("XRay: "), std::string::npos) << "and the debug log";
    // Neither the refused address, the server's address nor the requested path may appear anywhere
    // in either log.
    for (const std::string &destination : {refused, server, std::string("refused-page")}) {
        EXPECT_EQ(debugFile.find(destination), std::string::npos) << destination << " in the debug log:\n" << debugFile;
        for (const std::string &line : journal) {
            EXPECT_EQ(line.find(destination), std::string::npos) << destination << " in the journal: " << line;
        }
    }
}

// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool acceptsOnLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Success of a plain connect means something accepts on that port; the socket is closed at
    // once either way.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A profile may name any API service: HandlerService adds and removes the engine's inbounds, so
// whoever reaches it could take the tunnel's SOCKS port and read its traffic. Another user tries.
TEST(RewritingEngineTest, AnotherUserFindsNoEngineApiInTheTunnel)
{
    // Root is needed both for the namespace and for running a command as a different user.
    KELVRA_REQUIRE_ROOT("starts the engine in a network namespace of its own and acts as another user");
    if (!std::filesystem::exists("/usr/bin/v2ray") || !std::filesystem::exists("/usr/bin/v2ctl")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // These ports match the ones written in the profile's text below.
    const int socksPort = 20300;
    const int apiPort = 20301;
    const Json profile = Json::parse(R"({
        "api": {"tag": "api", "services": ["HandlerService", "StatsService"]}, "stats": {},
        "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 20300,
                      "settings": {"udp": true}},
                     {"tag": "api-in", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 20301,
                      "settings": {"address": "127.0.0.1"}}],
        "outbounds": [{"tag": "direct", "protocol": "freedom"}],
        "routing": {"rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"}]}})");
    // The profile asks for HandlerService and StatsService behind a dokodemo-door inbound routed
    // to the API tag; the preparer's output decides what the engine actually runs.
    const auto prepared = TunnelXrayConfigPreparer::prepare(profile.dump(), fixtureResolver);
    ASSERT_TRUE(prepared);
    kelvra::xraycore::CoreRunner core;
    std::optional<kelvra::xraycore::XRayError> error;
    ASSERT_TRUE(core.start(prepared->data, std::make_shared<EngineLogSink>(), &error))
        << (error ? error->description : std::string());

    // The user ID is taken from the test's pid, e.g. pid 12345 gives 40000 + 12345 = 52345, a
    // number that no local account is expected to use.
    const uid_t outsider = 40000 + static_cast<uid_t>(::getpid() % 20000);
    // setpriv switches the real and effective user and group to that ID and drops supplementary
    // groups before curl runs.
    const std::string asOutsider
        = "setpriv --reuid=" + std::to_string(outsider) + " --regid=" + std::to_string(outsider) + " --clear-groups ";
    // gRPC over h2c, as any client speaks it: HandlerService.RemoveInbound {tag: "socks-in"}.
    const std::string call = "printf '\\000\\000\\000\\000\\012\\012\\010socks-in' | " + asOutsider
        + "/usr/bin/curl -q -s -i --max-time 5 --http2-prior-knowledge -X POST -H 'content-type: application/grpc' "
          "-H 'te: trailers' --data-binary @- http://127.0.0.1:"
        + std::to_string(apiPort) + "/v2ray.core.app.proxyman.command.HandlerService/RemoveInbound";
    std::string answer;
    // Reads everything curl writes, headers included because of -i, into answer; if popen fails,
    // answer stays empty.
    if (FILE *pipe = ::popen(call.c_str(), "r")) {
        char buffer[4096];
        while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) {
            answer.append(buffer, got);
        }
        ::pclose(pipe);
    }
    // A gRPC server always sends a grpc-status header or trailer, so its absence means no API
    // service handled the call.
    EXPECT_EQ(answer.find("grpc-status"), std::string::npos) << "the outsider's call was answered:\n" << answer;
    // No listener on the API port, and the SOCKS port still accepting, show that the call neither
    // reached an API nor removed the tunnel's inbound.
    EXPECT_FALSE(acceptsOnLoopback(apiPort)) << "nothing listens on the API's port";
    EXPECT_TRUE(acceptsOnLoopback(socksPort)) << "the tunnel's SOCKS inbound is still there";
    core.stop();
}

// The engine ignores "listen" for the domainsocket transport: an abstract socket would be open to
// every local user, and a path would be made (with its ".lock") wherever it points, through a
// symlink too. Such a profile never starts, and nothing appears.
TEST(RewritingEngineTest, ADomainSocketInboundIsRefusedAndNothingAppears)
{
    KELVRA_REQUIRE_ROOT("starts the engine in a network namespace of its own");
    if (!std::filesystem::exists("/usr/bin/v2ray")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // The victim file and the two symlinks to it stand in the spots where a domainsocket path and
    // its ".lock" would be made.
    kelvra::testing::TempDir dir("tunnel-domainsocket");
    const std::filesystem::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep me";
    const std::filesystem::path planted = dir.path() / "planted.sock";
    std::filesystem::create_symlink(victim, planted);
    std::filesystem::create_symlink(victim, dir.path() / "planted.sock.lock");
    const std::filesystem::path fresh = dir.path() / "fresh.sock";
    // The pid makes the abstract name distinct between test runs.
    const std::string abstractName = "kelvra-ds-" + std::to_string(::getpid());
    struct Case {
        const char *name;
        Json stream;
        Json transport; // top-level, when not null
    };
    // Four spellings and places of the domainsocket setting: an abstract name, a path under two
    // spellings of the network, and a path given only in the top-level transport section.
    const Case cases[] = {
        {"an abstract socket",
            Json {{"network", "domainsocket"}, {"dsSettings", {{"path", "@" + abstractName}, {"abstract", true}}}},
            nullptr},
        {"\"DomainSocket\" with a path", Json {{"network", "DomainSocket"}, {"dsSettings", {{"path", fresh.string()}}}},
            nullptr},
        {"\"ds\" with a path through a symlink", Json {{"network", "ds"}, {"dsSettings", {{"path", planted.string()}}}},
            nullptr},
        {"the path in the top-level transport", Json {{"network", "domainsocket"}},
            Json {{"dsSettings", {{"path", fresh.string()}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json profile {{"inbounds",
                          Json::array({Json {{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"},
                              {"port", 20310}, {"streamSettings", c.stream}}})},
            {"outbounds", Json::array({Json {{"tag", "direct"}, {"protocol", "freedom"}}})}};
        // Only the last case puts dsSettings into the top-level transport section.
        if (!c.transport.is_null()) {
            profile["transport"] = c.transport;
        }
        const auto prepared = TunnelXrayConfigPreparer::prepare(profile.dump(), fixtureResolver);
        ASSERT_TRUE(prepared);
        kelvra::xraycore::CoreRunner core;
        std::optional<kelvra::xraycore::XRayError> error;
        // The engine must refuse to start; when an error is given, its description must name the
        // domainsocket refusal.
        const bool started = core.start(prepared->data, std::make_shared<EngineLogSink>(), &error);
        EXPECT_FALSE(started) << "the engine ran a domainsocket inbound";
        if (error) {
            EXPECT_NE(error->description.find("the domainsocket transport ignores \"listen\""), std::string::npos)
                << error->description;
        }
        // Whatever happened at start, no unix socket may be listening in the namespace.
        for (const BoundSocket &socket : listeningUnixSockets()) {
            ADD_FAILURE() << "a unix socket listens: " << socket.address;
        }
        // Stop is called even after a failed start so each case ends with no engine running.
        core.stop();
    }
    // symlink_status looks at the entry itself, so a socket file, a stray symlink or a lock file
    // all count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "fresh.sock.lock")));
    // The victim keeps its contents only if neither symlink was followed to create or replace it.
    EXPECT_EQ(readText(victim), "keep me") << "the symlinks were followed";
}

// A program of the test's own (the engine as a server), ended by its pid with the test.
class ChildProgram {
public:
    // The child sends its stdout and stderr to the output file, then runs argv with execv, so
    // argv[0] has to be a full path.
    ChildProgram(std::vector<std::string> argv, const std::filesystem::path &output)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE *out = std::fopen(output.c_str(), "w");
            if (out != nullptr) {
                ::dup2(::fileno(out), 1);
                ::dup2(::fileno(out), 2);
            }
            // The pointers refer to the constructor's own copy of argv, which lives until execv
            // replaces the child's image.
            std::vector<char *> args;
            for (std::string &arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // The program is killed outright and reaped so no engine outlives the test; a failed fork
    // leaves pid_ at -1 and nothing is killed.
    ~ChildProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

private:
    pid_t pid_ = -1;
};

// A loopback listener that takes every connection on a thread of its own and, once a request's
// header has come, answers "HTTP/1.1 200 ok" or hangs up; it keeps what the first connection sent.
class LoopbackListener {
public:
    LoopbackListener(int port, bool answer)
        : answer_(answer)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // SO_REUSEADDR lets the port be bound again soon after an earlier run closed it.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // listening_ is true only when both bind and listen succeeded; callers check it before
        // relying on the listener.
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
        // The thread starts in any case, and the destructor joins it, so the listener always stops
        // cleanly.
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackListener()
    {
        // The thread sees the flag within its 50 ms poll, or after the current client's read ends,
        // at most 2 s later.
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    std::string firstBytes()
    {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    void run()
    {
        bool firstSeen = false;
        while (!stopping_) {
            pollfd waiting {fd_, POLLIN, 0};
            // The 50 ms wait bounds how long the loop goes without looking at stopping_.
            if (::poll(&waiting, 1, 50) != 1) {
                continue;
            }
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string received;
            char buffer[4096];
            for (;;) {
                pollfd readable {client, POLLIN, 0};
                // A client gets 2 s between pieces of data; a silent client ends the read with
                // whatever came so far.
                if (::poll(&readable, 1, 2000) != 1) {
                    break;
                }
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                received.append(buffer, static_cast<std::size_t>(n));
                // The request is taken as complete at the blank line ending its header; a body is
                // not awaited.
                if (received.find("\r\n\r\n") != std::string::npos) {
                    // The answering listener replies with a two-byte body and closes; the other
                    // closes without a word, so the client's request fails.
                    if (answer_) {
                        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                    }
                    break;
                }
            }
            ::close(client);
            // Only the first connection's bytes are kept, even when empty; later ones are answered
            // the same way but not recorded.
            if (!firstSeen) {
                firstSeen = true;
                std::lock_guard lock(mutex_);
                first_ = received;
            }
        }
    }

    bool answer_;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stopping_ {false};
    std::mutex mutex_;
    std::string first_;
    std::thread thread_;
};

// Polls every 20 ms up to 1500 times, giving the port about 30 s to open, plus the time each
// connect takes.
bool waitUntilAccepting(int port)
{
    for (int attempt = 0; attempt < 1500; ++attempt) {
        if (acceptsOnLoopback(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Splits a PEM file into its non-empty lines, the form the profile's "certificate" field takes
// below.
std::vector<std::string> pemLines(const std::filesystem::path &file)
{
    std::vector<std::string> lines;
    std::istringstream text(readText(file));
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The server's name, which only the extension's own lookup knows here: pinned to loopback.
std::optional<std::string> serverNameOnLoopback(const std::string &host)
{
    return host == "vpn.example.test" ? std::optional<std::string>("127.0.0.1") : std::nullopt;
}

bool nameResolvesHere(const char *name)
{
    // getaddrinfo allocates the result list only on success, so the list is freed only then.
    addrinfo *results = nullptr;
    const int status = ::getaddrinfo(name, nullptr, nullptr, &results);
    if (status == 0) {
        ::freeaddrinfo(results);
    }
    return status == 0;
}

// The engine dials the address the extension resolved, not the server's name (which it would look
// up for every connection): with a name nothing here resolves, the tunnel still reaches a VLESS
// WebSocket+TLS server whose certificate is for that name alone, so the TLS handshake checks the
// name; and a plain WebSocket server hears the name in the Host header.
TEST(RewritingEngineTest, TheEngineDialsTheResolvedAddressAndKeepsTheNameForTlsAndHost)
{
    KELVRA_REQUIRE_ROOT("starts the engine in a network namespace of its own");
    if (!std::filesystem::exists("/usr/bin/v2ray") || !std::filesystem::exists("/usr/bin/openssl")) {
        GTEST_SKIP() << "Debian's v2ray is not installed";
    }
    ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // The name must not resolve through the system, so a successful connection can only come from
    // the address the preparer put in.
    ASSERT_FALSE(nameResolvesHere("vpn.example.test"));
    kelvra::testing::TempDir dir("tunnel-dial-address");
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    // A self-signed certificate valid for one day, with the server's name as both common name and
    // subject alternative name, so TLS verification fails for any other name.
    ASSERT_EQ(std::system(("/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=vpn.example.test -addext subjectAltName=DNS:vpn.example.test -keyout "
                  + key.string() + " -out " + cert.string() + " 2>/dev/null")
                              .c_str()),
        0);
    constexpr int serverPort = 20400;
    constexpr int webPort = 20401;
    constexpr int socksPort = 20402;
    constexpr int plainPort = 20403;
    // The server engine accepts VLESS over WebSocket and TLS on loopback with the test's
    // certificate, and sends what it receives out directly.
    const Json server {{"log", {{"loglevel", "warning"}, {"access", "none"}}},
        {"inbounds",
            {{{"listen", "127.0.0.1"}, {"port", serverPort}, {"protocol", "vless"},
                {"settings", {{"clients", {{{"id", "0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01"}}}}, {"decryption", "none"}}},
                {"streamSettings",
                    {{"network", "ws"}, {"security", "tls"},
                        {"tlsSettings",
                            {{"certificates", {{{"certificateFile", cert.string()}, {"keyFile", key.string()}}}}}},
                        {"wsSettings", {{"path", "/ws"}}}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir.path() / "server.json") << server.dump();
    ChildProgram engineServer(
        {"/usr/bin/v2ray", "-config", (dir.path() / "server.json").string()}, dir.path() / "server.log");
    LoopbackListener web(webPort, true);
    LoopbackListener plain(plainPort, false);
    // Both listeners must be up, and the server engine must accept, before any client engine
    // starts.
    ASSERT_TRUE(web.listening() && plain.listening());
    // On a timeout the server engine's log is printed to show why it did not come up.
    ASSERT_TRUE(waitUntilAccepting(serverPort)) << readText(dir.path() / "server.log");

    // Builds a client profile whose proxy outbound names the server by name only, at the given
    // port, with the given stream settings.
    const auto profile = [&](int port, const Json &stream) {
        return Json {{"inbounds",
                         {{{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", socksPort},
                             {"settings", {{"udp", true}}}}}},
            {"outbounds",
                {{{"tag", "proxy"}, {"protocol", "vless"},
                    {"settings",
                        {{"vnext",
                            {{{"address", "vpn.example.test"}, {"port", port},
                                {"users",
                                    {{{"id", "0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01"}, {"encryption", "none"}}}}}}}}},
                    {"streamSettings", stream}}}}};
    };
    // Trusts only the test's certificate, so a handshake succeeds only when the name checked
    // matches that certificate.
    const Json verify {{"certificates", {{{"usage", "verify"}, {"certificate", pemLines(cert)}}}}};
    struct Case {
        const char *name;
        Json profile;
        bool reached;
    };
    // The same trust, but with a server name the certificate does not cover.
    Json otherName = verify;
    otherName["serverName"] = "other.example.test";
    // The first case must reach the web listener through the tunnel; the second must be stopped at
    // the TLS handshake by the name check.
    const Case cases[] = {
        {"TLS without a server name: the dialled name was it",
            profile(serverPort,
                {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", verify}, {"wsSettings", {{"path", "/ws"}}}}),
            true},
        {"TLS with a name the certificate is not for: the name is checked",
            profile(serverPort,
                {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", otherName},
                    {"wsSettings", {{"path", "/ws"}}}}),
            false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = TunnelXrayConfigPreparer::prepare(c.profile.dump(), serverNameOnLoopback);
        ASSERT_TRUE(prepared);
        kelvra::xraycore::CoreRunner core;
        std::optional<kelvra::xraycore::XRayError> error;
        ASSERT_TRUE(core.start(prepared->data, std::make_shared<EngineLogSink>(), &error))
            << (error ? error->description : std::string());
        // The SOCKS inbound must accept before the request, or a slow start would read as a failed
        // dial.
        ASSERT_TRUE(waitUntilAccepting(socksPort));
        // Success or failure of the request through the tunnel is compared with the case's
        // expectation.
        EXPECT_EQ(getThroughSocks("http://127.0.0.1:" + std::to_string(webPort) + "/page", socksPort), c.reached);
        core.stop();
    }

    // A plain WebSocket: the server hears the name and port the profile dialled before.
    const auto prepared = TunnelXrayConfigPreparer::prepare(
        profile(plainPort, {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}}).dump(), serverNameOnLoopback);
    // The plain WebSocket profile dials the listener that records requests and hangs up.
    ASSERT_TRUE(prepared);
    kelvra::xraycore::CoreRunner core;
    std::optional<kelvra::xraycore::XRayError> error;
    ASSERT_TRUE(core.start(prepared->data, std::make_shared<EngineLogSink>(), &error))
        << (error ? error->description : std::string());
    ASSERT_TRUE(waitUntilAccepting(socksPort));
    // The request fails because the listener never completes the WebSocket upgrade; only what it
    // received matters here.
    EXPECT_FALSE(getThroughSocks("http://127.0.0.1:" + std::to_string(webPort) + "/page", socksPort));
    core.stop();
    const std::string request = plain.firstBytes();
    // rfind from position 0 checks that the request starts with the WebSocket path's GET line.
    EXPECT_EQ(request.rfind("GET /ws HTTP/1.1\r\n", 0), 0u) << request;
    // The Host header carries the profile's name and port, although the engine dialled the address
    // the preparer resolved.
    EXPECT_NE(request.find("\r\nHost: vpn.example.test:" + std::to_string(plainPort) + "\r\n"), std::string::npos)
        << request;
}

} // namespace
} // namespace morvane_vless_linux
