// The whole road, as root, in network namespaces the test makes: the real tunnel service with
// test paths runs this extension for a stored VLESS WebSocket+TLS configuration; a v2ray server
// and a web server sit in a far namespace joined to the near one by a veth pair. An ordinary user
// in the near namespace then reaches the web server through the tunnel. The service runs where
// /dev/net/tun is mode 0600 (as in containers and on hardened systems), in a mount namespace of
// the test's own, so only root may open it.

#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/staged_program.h"
#include "kelvra/testing/temp_dir.h"
#include "service_harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morvane_vless_linux {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using kelvra::netext::Bytes;
using kelvra::netext::NetextClient;
using kelvra::netext::TunnelConfiguration;
using kelvra::netext::VpnStatus;
namespace nt = kelvra::netext::testing;

constexpr const char *extensionId = "com.kelvravpn.app.XrayTunnel";
constexpr const char *userId = "0b0a4b62-2f4b-4c6e-9e1e-2d6a1c4f5e01";
constexpr const char *serverAddress = "198.51.100.2";
constexpr const char *nearAddress = "198.51.100.1";
constexpr const char *bypassProbe = "192.0.2.9";
constexpr int ordinaryUid = 4243; // an account that is neither root nor the extension's
constexpr std::size_t downloadBytes = 16 * 1024 * 1024;

struct Result {
    int status = -1;
    std::string output;
};

Result shell(const std::string &command)
{
    Result result;
    result.output = kelvra::testing::runCommand(command, &result.status);
    return result;
}

Result inside(const kelvra::testing::NetworkNamespace &ns, const std::string &command)
{
    Result result;
    result.output = ns.run(command, &result.status);
    return result;
}

std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process of the test's own, ended (by its pid) with the test.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv, const std::filesystem::path &log)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::FILE *out = std::fopen(log.c_str(), "w");
            if (out != nullptr) {
                ::dup2(::fileno(out), 1);
                ::dup2(::fileno(out), 2);
            }
            std::vector<char *> args;
            for (const std::string &arg : argv) {
                args.push_back(const_cast<char *>(arg.c_str()));
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() { stop(); }
    void stop()
    {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// The near and far namespaces, their veth pair and everything the test starts in them.
class Network {
public:
    Network()
        : near_("near")
        , far_("far")
    {
        const std::string veth = kelvra::testing::pidName("kv");
        ok_ = near_.created() && far_.created()
            && kelvra::testing::addVethPair(near_, veth + "n", std::string(nearAddress) + "/24", far_, veth + "f",
                std::string(serverAddress) + "/24")
            && inNear("ip route add default via " + std::string(serverAddress)).status == 0
            && inFar("ip addr add " E2E_WEB_HOST "/32 dev lo").status == 0
            && inFar("ip addr add " E2E_RESOLVER "/32 dev lo").status == 0;
        // The near namespace's resolver configuration, which the tunnel service changes and restores.
        std::filesystem::create_directories(etcDir());
        std::ofstream(etcDir() / "resolv.conf") << "nameserver " << serverAddress << "\n";
    }
    ~Network()
    {
        std::error_code error;
        std::filesystem::remove_all(etcDir(), error);
    }
    bool ok() const { return ok_; }
    const std::string &near() const { return near_.name(); }
    const std::string &far() const { return far_.name(); }
    std::filesystem::path etcDir() const { return std::filesystem::path("/etc/netns") / near(); }
    Result inNear(const std::string &command) const { return inside(near_, command); }
    Result inFar(const std::string &command) const { return inside(far_, command); }
    Result asUser(const std::string &command) const
    {
        return inNear("setpriv --reuid " + std::to_string(ordinaryUid) + " --regid " + std::to_string(ordinaryUid)
            + " --clear-groups " + command);
    }
    // What the tunnel may leave behind: rules, routes, links, the resolver configuration. Only
    // the state counts, not what the tools say on standard error (while another test's namespace
    // goes away, `ip` may complain about a peer it can no longer name); a reading that failed is
    // taken once more.
    std::string state() const
    {
        std::string text;
        for (int attempt = 0; attempt < 2; ++attempt) {
            text.clear();
            bool whole = true;
            for (const char *command : {"ip -4 rule show", "ip -4 route show table all", "ip -o link show"}) {
                const Result result = inNear(std::string(command) + " 2>/dev/null");
                whole = whole && result.status == 0;
                text += result.output;
            }
            if (whole) {
                break;
            }
        }
        return text + readText(etcDir() / "resolv.conf");
    }

    // The state as it stays: read until two readings agree (once more when another test's change
    // showed in one of them).
    std::string settledState() const
    {
        std::string last = state();
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string now = state();
            if (now == last) {
                break;
            }
            last = std::move(now);
        }
        return last;
    }

private:
    kelvra::testing::NetworkNamespace near_;
    kelvra::testing::NetworkNamespace far_;
    bool ok_ = false;
};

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

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kelvra::testing::runningAsRoot()) {
            GTEST_SKIP() << "needs root: network namespaces, the tunnel service, other users";
        }
        ASSERT_TRUE(network_.ok());
        const auto dir = dir_.path();
        // The server's certificate, trusted only by the test's configuration.
        ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                        "/CN=vpn.example.test -addext subjectAltName=DNS:vpn.example.test -keyout "
                      + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string())
                      .status,
            0);
        const Json server = {{"log", {{"loglevel", "warning"}, {"access", "none"}}},
            {"inbounds",
                {{{"listen", serverAddress}, {"port", 443}, {"protocol", "vless"},
                    {"settings", {{"clients", {{{"id", userId}}}}, {"decryption", "none"}}},
                    {"streamSettings",
                        {{"network", "ws"}, {"security", "tls"},
                            {"tlsSettings",
                                {{"certificates",
                                    {{{"certificateFile", (dir / "cert.pem").string()},
                                        {"keyFile", (dir / "key.pem").string()}}}}}},
                            {"wsSettings", {{"path", "/ws"}}}}}}}},
            {"outbounds", {{{"protocol", "freedom"}}}}};
        std::ofstream(dir / "server.json") << server.dump();
        // The web server's content: 16 MiB of random bytes.
        std::filesystem::create_directories(dir / "www");
        {
            std::mt19937_64 random(std::random_device {}());
            std::ofstream blob(dir / "www" / "blob", std::ios::binary);
            for (std::size_t i = 0; i < downloadBytes / 8; ++i) {
                const std::uint64_t value = random();
                blob.write(reinterpret_cast<const char *>(&value), 8);
            }
        }
        expectedDigest_ = shell("sha256sum " + (dir / "www" / "blob").string()).output.substr(0, 64);

        v2rayServer_ = std::make_unique<Background>(std::vector<std::string> {"ip", "netns", "exec", network_.far(),
                                                        "/usr/bin/v2ray", "-config", (dir / "server.json").string()},
            dir / "server.log");
        webServer_ = std::make_unique<Background>(
            std::vector<std::string> {"ip", "netns", "exec", network_.far(), "/usr/bin/python3", "-m", "http.server",
                "80", "--bind", E2E_WEB_HOST, "--directory", (dir / "www").string()},
            dir / "web.log");
        resolver_ = std::make_unique<Background>(
            std::vector<std::string> {"ip", "netns", "exec", network_.far(), "/usr/bin/python3", DNS_RESPONDER,
                E2E_RESOLVER, E2E_WEB_HOST, (dir / "queries.log").string()},
            dir / "resolver.log");
        std::filesystem::create_directories(dir / "state");
        // The service starts the extension as nobody, who may not reach the build tree (a
        // checkout in a private home directory): it runs a copy that user can reach.
        extension_ = std::make_unique<kelvra::testing::StagedProgram>(E2E_EXTENSION);
        ASSERT_TRUE(extension_->staged()) << extension_->error();
        netextd_ = std::make_unique<Background>(
            std::vector<std::string> {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o mode=755 kelvra-e2e /dev/net && mknod -m 600 /dev/net/tun c 10 200 && exec \"$@\"",
                "sh", "ip", "netns", "exec", network_.near(), E2E_NETEXTD, "--socket", (dir / "control.sock").string(),
                "--state-dir", (dir / "state").string(), "--extension-user", "nobody", "--group", "nogroup",
                "--app-group", "group.com.kelvravpn.app", "--resolv-conf",
                (network_.etcDir() / "resolv.conf").string()},
            dir / "netextd.log");
        for (int i = 0; i < 100 && !std::filesystem::exists(dir / "control.sock"); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        for (int i = 0; i < 100 && network_.inFar("ss -ltn").output.find(":443") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        client_ = std::make_unique<NetextClient>((dir / "control.sock").string());
        ASSERT_TRUE(client_->connect()) << readText(dir / "netextd.log");
        ASSERT_EQ(
            nt::callSync(*client_,
                [&](NetextClient::Done done) { client_->registerExtension(extensionId, extension_->path(), done); }),
            std::nullopt);
        ASSERT_EQ(
            nt::callSync(*client_, [&](NetextClient::Done done) { client_->approveExtension(extensionId, done); }),
            std::nullopt);
        cleanState_ = network_.settledState();
    }

    void TearDown() override
    {
        client_.reset();
        netextd_.reset();
        webServer_.reset();
        resolver_.reset();
        v2rayServer_.reset();
        removeExtensionTemporaryDirectories();
    }

    // Without a group container the extension keeps the forwarder's log in a private directory
    // under /tmp; remove the ones this test's extensions made.
    void removeExtensionTemporaryDirectories() const
    {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator("/tmp", error)) {
            struct stat st { };
            const std::string name = entry.path().filename().string();
            if (name.rfind("com.kelvravpn.app.XrayTunnel-", 0) == 0 && ::lstat(entry.path().c_str(), &st) == 0
                && S_ISDIR(st.st_mode) && st.st_uid == 65534 && st.st_mtime >= started_ - 1) {
                std::filesystem::remove_all(entry.path(), error);
            }
        }
    }

    Json clientConfig(const std::string &security) const
    {
        Json tls = {{"serverName", "vpn.example.test"},
            {"certificates", {{{"usage", "verify"}, {"certificate", pemLines(dir_.path() / "cert.pem")}}}}};
        Json stream = {{"network", "ws"}, {"security", security}, {"wsSettings", {{"path", "/ws"}}}};
        if (security == "tls") {
            stream["tlsSettings"] = tls;
        } else {
            stream["network"] = "tcp";
            stream.erase("wsSettings");
            stream["realitySettings"]
                = {{"serverName", "vpn.example.test"}, {"publicKey", "f1NzY3QXg5Ym9hZ3Bxb3BsZmZ5d3NnZXZ6ZWt6d2c"},
                    {"shortId", "0123abcd"}, {"fingerprint", "chrome"}};
        }
        return {{"inbounds", {{{"protocol", "socks"}, {"port", 10808}, {"listen", "127.0.0.1"}}}},
            {"outbounds",
                {{{"protocol", "vless"},
                    {"settings",
                        {{"vnext",
                            {{{"address", serverAddress}, {"port", 443},
                                {"users", {{{"id", userId}, {"encryption", "none"}}}}}}}}},
                    {"streamSettings", stream}}}}};
    }

    // The configuration the host stores for xrayConfig.
    static TunnelConfiguration configurationOf(const Json &xrayConfig)
    {
        TunnelConfiguration configuration;
        configuration.localizedDescription = "Kelvra";
        configuration.enabled = true;
        kelvra::netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = extensionId;
        protocol.serverAddress = "Kelvra";
        protocol.providerConfiguration = {{"xrayConfig", bytesOf(xrayConfig.dump())},
            {"bypassSubnets", kelvra::netext::PropertyList {"192.0.2.0/24"}},
            {"groupIdentifier", "group.com.kelvravpn.app"}};
        configuration.protocol = protocol;
        return configuration;
    }

    std::string save(const Json &xrayConfig)
    {
        TunnelConfiguration configuration = configurationOf(xrayConfig);
        EXPECT_EQ(nt::saveSync(*client_, configuration), std::nullopt);
        return configuration.identifier;
    }

    // Starts and waits until the start settled: connected, or back to disconnected.
    VpnStatus startAndSettle(const std::string &identifier)
    {
        EXPECT_EQ(nt::callSync(
                      *client_, [&](NetextClient::Done done) { client_->startTunnel(identifier, std::nullopt, done); }),
            std::nullopt);
        nt::waitFor(
            *client_,
            [&] {
                const auto status = client_->status(identifier);
                return status == VpnStatus::connected || status == VpnStatus::disconnected;
            },
            60000);
        return client_->status(identifier);
    }

    void stopAndSettle(const std::string &identifier)
    {
        client_->stopTunnel(identifier);
        EXPECT_TRUE(nt::waitFor(
            *client_, [&] { return client_->status(identifier) == VpnStatus::disconnected; }, 20000));
    }

    // Nothing the tunnel applied is left: wait a moment for the service's revert, then compare.
    void expectNothingLeft()
    {
        std::string now;
        for (int i = 0; i < 50; ++i) {
            now = network_.state();
            if (now == cleanState_) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(now, cleanState_);
        EXPECT_EQ(shell("pgrep -u nobody -f " + kelvra::testing::shellQuoted(extension_->path())).output, "");
    }

    std::string download() const
    {
        return network_.asUser("curl -sS --max-time 120 http://" E2E_WEB_HOST "/blob | sha256sum").output.substr(0, 64);
    }

    // Digests of `count` downloads at once, one line each: flows spread over the TUN queues by
    // their hash, so a queue nobody reads stalls the ones it gets.
    std::string parallelDownloads(int count) const
    {
        return network_
            .asUser("sh -c 'for i in $(seq " + std::to_string(count)
                + "); do (curl -sS --max-time 120 http://" E2E_WEB_HOST "/blob | sha256sum | cut -c1-64) & done; wait'")
            .output;
    }

    std::string message(const std::string &identifier, const std::string &text)
    {
        const auto reply = nt::messageSync(*client_, identifier, text);
        return reply ? std::string(reply->begin(), reply->end()) : "<none>";
    }

    // The connection fixture where the ordinary user can read it: a copy in this test's directory,
    // since the checkout may be in a private home directory that user cannot reach.
    std::string connectionStreamForTheUser() const
    {
        namespace fs = std::filesystem;
        const fs::path copy = dir_.path() / "connection_stream.py";
        fs::copy_file(CONNECTION_STREAM, copy, fs::copy_options::overwrite_existing);
        fs::permissions(
            copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(dir_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        return copy.string();
    }

    Network network_;
    kelvra::testing::TempDir dir_ {"tunnel-e2e"};
    std::unique_ptr<kelvra::testing::StagedProgram> extension_;
    std::unique_ptr<Background> v2rayServer_;
    std::unique_ptr<Background> webServer_;
    std::unique_ptr<Background> resolver_;
    std::unique_ptr<Background> netextd_;
    std::unique_ptr<NetextClient> client_;
    std::string expectedDigest_;
    std::string cleanState_;
    std::time_t started_ = std::time(nullptr);
};

// The TUN queues a process holds open.
std::size_t tunQueuesOf(const std::string &pid)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + pid + "/fdinfo", error)) {
        if (readText(entry.path()).find("\niff:") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::pair<std::uint64_t, std::uint64_t> traffic(const std::string &reply)
{
    const auto comma = reply.find(',');
    if (comma == std::string::npos) {
        return {0, 0};
    }
    return {std::stoull(reply.substr(0, comma)), std::stoull(reply.substr(comma + 1))};
}

TEST_F(EndToEndTest, TrafficGoesThroughTheServerAndNothingIsLeft)
{
    const std::string identifier = save(clientConfig("tls"));
    ASSERT_EQ(startAndSettle(identifier), VpnStatus::connected) << readText(dir_.path() / "netextd.log");
    const auto before = traffic(message(identifier, "xray_traffic"));

    // The machine's traffic goes into the tunnel; the bypass range does not, and the server is
    // reached outside it only by the extension's own connection (its user is nobody here).
    const std::string tunRoute = network_.asUser("ip route get " E2E_WEB_HOST).output;
    EXPECT_EQ(tunRoute.find("kv"), std::string::npos) << tunRoute;
    EXPECT_NE(network_.asUser("ip route get " + std::string(bypassProbe)).output.find(" dev kv"), std::string::npos);
    EXPECT_EQ(network_.asUser("ip route get " + std::string(serverAddress)).output.find(" dev kv"), std::string::npos);
    EXPECT_NE(network_.asUser("ip route get " + std::string(serverAddress) + " uid 65534").output.find(" dev kv"),
        std::string::npos);

    // Names go to the tunnel's resolver, through the tunnel.
    const std::string resolved = network_.asUser("getent ahostsv4 web.example.test").output;
    EXPECT_NE(resolved.find(E2E_WEB_HOST), std::string::npos) << resolved;
    EXPECT_NE(readText(dir_.path() / "queries.log").find("web.example.test"), std::string::npos);

    EXPECT_EQ(download(), expectedDigest_);
    const auto after = traffic(message(identifier, "xray_traffic"));
    EXPECT_GE(after.second - before.second, downloadBytes);

    // The extension's user may not open /dev/net/tun here: it holds every queue of the device
    // because the service handed them over, and its forwarder reads each one (flows hashed to an
    // unread queue would never finish).
    const std::string pid = shell("pgrep -u nobody -f " + kelvra::testing::shellQuoted(extension_->path())).output;
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(tunQueuesOf(pid.substr(0, pid.find('\n'))), std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        expected += expectedDigest_ + "\n";
    }
    EXPECT_EQ(parallelDownloads(8), expected);

    // The watchdog's first check, two seconds after the start, passes.
    std::string debug;
    for (int i = 0; i < 50 && debug.find("Watchdog periodic: success=true") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        debug = message(identifier, "xray_debug");
    }
    EXPECT_NE(debug.find("Watchdog periodic: success=true"), std::string::npos) << debug;
    EXPECT_NE(debug.find("XRay started successfully"), std::string::npos) << debug;
    EXPECT_EQ(debug.find(userId), std::string::npos);
    // Without a container the forwarder's log is in the session's own temporary directory.
    const auto logAt = debug.find(", log=/tmp/com.kelvravpn.app.XrayTunnel-");
    ASSERT_NE(logAt, std::string::npos) << debug;
    const std::filesystem::path forwarderLog = debug.substr(logAt + 6,
        debug.find('\n', logAt) == std::string::npos ? std::string::npos : debug.find('\n', logAt) - logAt - 6);
    const std::filesystem::path temporary = forwarderLog.parent_path();
    EXPECT_TRUE(std::filesystem::is_directory(temporary)) << temporary;

    stopAndSettle(identifier);
    expectNothingLeft();
    // The session's temporary directory goes with it.
    EXPECT_TRUE(nt::waitFor(
        *client_, [&] { return !std::filesystem::exists(temporary); }, 10000))
        << temporary;
}

TEST_F(EndToEndTest, AKilledExtensionLeavesNothing)
{
    const std::string identifier = save(clientConfig("tls"));
    ASSERT_EQ(startAndSettle(identifier), VpnStatus::connected) << readText(dir_.path() / "netextd.log");
    Background transfer({"ip", "netns", "exec", network_.near(), "setpriv", "--reuid", std::to_string(ordinaryUid),
                            "--regid", std::to_string(ordinaryUid), "--clear-groups", "curl", "-sS", "--limit-rate",
                            "1M", "-o", "/dev/null", "http://" E2E_WEB_HOST "/blob"},
        dir_.path() / "transfer.log");
    std::this_thread::sleep_for(1s);
    const std::string pid = shell("pgrep -u nobody -f " + kelvra::testing::shellQuoted(extension_->path())).output;
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(shell("kill -9 " + pid.substr(0, pid.find('\n'))).status, 0);
    EXPECT_TRUE(nt::waitFor(
        *client_, [&] { return client_->status(identifier) == VpnStatus::disconnected; }, 20000));
    transfer.stop();
    expectNothingLeft();
}

// Every member's session runs as the extension's one user and logs to the same container: member
// B, asking its own extension for its debug lines as B's window does, gets none of member A's
// earlier session (A's resolvers, its start, its forwarder's lines).
TEST_F(EndToEndTest, AMembersDebugLinesNeverReachAnotherMembersSession)
{
    // Members of the service's group (nogroup here), played by number.
    const nt::TestUser memberA {4243, 4243, {65534}};
    const nt::TestUser memberB {4244, 4244, {65534}};
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    // The extension logs into the service's containers, as the product's does.
    std::ofstream(extension_->path() + ".containers") << (dir_.path() / "state" / "containers").string() << "\n";
    auto a = nt::connectAs(dir_.path() / "control.sock", memberA, 1);
    auto b = nt::connectAs(dir_.path() / "control.sock", memberB, 1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 1);
    // A host asks for the application group's container as it starts: the extension logs there.
    ASSERT_EQ(nt::codeOf(nt::ask(a[0].get(),
                  kelvra::netext::encodeRequest(kelvra::netext::ContainerRequest {"group.com.kelvravpn.app"}))),
        0);
    const auto saveAs = [&](int fd, const std::optional<std::string> &resolver) {
        TunnelConfiguration configuration = configurationOf(clientConfig("tls"));
        if (resolver) {
            configuration.protocol->providerConfiguration["dnsServers"] = kelvra::netext::PropertyList {*resolver};
        }
        const auto answer
            = nt::ask(fd, Json {{"request", "save"}, {"configuration", kelvra::netext::toJson(configuration)}});
        return answer ? (*answer)["result"]["configuration"].value("identifier", std::string()) : std::string();
    };
    const auto statusOf = [&](int fd, const std::string &identifier) {
        const auto answer = nt::ask(fd, Json {{"request", "status"}});
        for (const Json &session : answer ? (*answer)["result"].value("sessions", Json::array()) : Json::array()) {
            if (session.value("configuration", std::string()) == identifier) {
                return session.value("status", 0);
            }
        }
        return 0;
    };
    const auto reaches = [&](int fd, const std::string &identifier, VpnStatus status) {
        return nt::eventually(
            [&] {
                if (statusOf(fd, identifier) == static_cast<int>(status)) {
                    return true;
                }
                std::this_thread::sleep_for(100ms);
                return false;
            },
            60000);
    };
    const auto start = [&](int fd, const std::string &identifier) {
        return nt::codeOf(nt::ask(fd, Json {{"request", "start"}, {"configuration", identifier}}));
    };

    const std::string idA = saveAs(a[0].get(), "192.0.2.111");
    ASSERT_FALSE(idA.empty());
    ASSERT_EQ(start(a[0].get(), idA), 0);
    ASSERT_TRUE(reaches(a[0].get(), idA, VpnStatus::connected)) << readText(dir_.path() / "netextd.log");
    ASSERT_EQ(nt::codeOf(nt::ask(a[0].get(), Json {{"request", "stop"}, {"configuration", idA}})), 0);
    ASSERT_TRUE(reaches(a[0].get(), idA, VpnStatus::disconnected));

    const std::string idB = saveAs(b[0].get(), std::nullopt);
    ASSERT_FALSE(idB.empty());
    ASSERT_EQ(start(b[0].get(), idB), 0);
    ASSERT_TRUE(reaches(b[0].get(), idB, VpnStatus::connected)) << readText(dir_.path() / "netextd.log");
    const auto answer = nt::ask(
        b[0].get(), kelvra::netext::encodeRequest(kelvra::netext::ProviderMessageRequest {idB, bytesOf("xray_debug")}));
    ASSERT_EQ(nt::codeOf(answer), 0);
    const auto data = kelvra::netext::base64Decode((*answer)["result"].value("data", std::string()));
    ASSERT_TRUE(data);
    const std::string debug(data->begin(), data->end());
    const auto count = [&](const std::string &needle) {
        std::size_t found = 0;
        for (auto at = debug.find(needle); at != std::string::npos; at = debug.find(needle, at + 1)) {
            ++found;
        }
        return found;
    };
    EXPECT_NE(debug.find("App provided DNS snapshot before VPN: none"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("192.0.2.111"), std::string::npos) << debug;
    EXPECT_EQ(count("Starting Xray packet tunnel"), 1u) << debug;
    EXPECT_EQ(count("--- FWD session started "), 1u) << debug;
    EXPECT_EQ(count("FWD log tail before stop"), 0u) << debug;
    EXPECT_NE(debug.find(", log=" + (dir_.path() / "state" / "containers" / "group.com.kelvravpn.app").string()),
        std::string::npos)
        << "the forwarder did not log into the container: " << debug;

    ASSERT_EQ(nt::codeOf(nt::ask(b[0].get(), Json {{"request", "stop"}, {"configuration", idB}})), 0);
    ASSERT_TRUE(reaches(b[0].get(), idB, VpnStatus::disconnected));
}

// A stream of new connections (one every 3 ms) across a disconnect: each is answered, through
// the tunnel before it goes, refused at once while it goes, or made outside it from the machine's
// own address once the routes are gone. None is left in SYN-SENT, its SYN in a TUN device that
// nobody reads and its retries, from the tunnel's address, never answered.
TEST_F(EndToEndTest, ConnectionsBegunDuringADisconnectAreNeverLeftUnanswered)
{
    constexpr int streamPort = 8080;
    Background server({"ip", "netns", "exec", network_.far(), "/usr/bin/python3", CONNECTION_STREAM, "serve",
                          E2E_WEB_HOST, std::to_string(streamPort)},
        dir_.path() / "stream-server.log");
    for (int i = 0; i < 100 && network_.inFar("ss -ltn").output.find(":8080") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string identifier = save(clientConfig("tls"));
    ASSERT_EQ(startAndSettle(identifier), VpnStatus::connected) << readText(dir_.path() / "netextd.log");
    // Four seconds of connections; the disconnect comes after the first; two seconds after the
    // last, the stream says which are still unanswered.
    const auto report = dir_.path() / "stream.log";
    Background stream({"ip", "netns", "exec", network_.near(), "setpriv", "--reuid", std::to_string(ordinaryUid),
                          "--regid", std::to_string(ordinaryUid), "--clear-groups", "/usr/bin/python3",
                          connectionStreamForTheUser(), "stream", E2E_WEB_HOST, std::to_string(streamPort), "4", "2"},
        report);
    for (int i = 0; i < 200 && readText(report).find("streaming") == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_NE(readText(report).find("streaming"), std::string::npos);
    std::this_thread::sleep_for(1s);
    stopAndSettle(identifier);
    for (int i = 0; i < 300 && readText(report).find("unanswered") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string line = readText(report);
    int opened = 0;
    int completed = 0;
    int refused = 0;
    int unanswered = -1;
    char sources[256] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "streaming\nopened %d completed %d refused %d unanswered %d from %255s",
                  &opened, &completed, &refused, &unanswered, sources),
        5)
        << line;
    // Left unordered, a disconnect strands tens to hundreds of these (their SYNs in a device
    // nobody reads); a device removed before the forwarder has read what the rules led into it
    // just before they went strands one now and then on a loaded machine.
    EXPECT_EQ(unanswered, 0) << line;
    EXPECT_GT(completed, opened / 2) << line;
    expectNothingLeft();
}

// A connection made before the connect, from the machine's own address, cannot be carried once
// the routes lead into the tunnel: the forwarder, already reading the device, resets it at its next
// packet, not only once the engine has started.
TEST_F(EndToEndTest, AConnectionMadeBeforeTheConnectIsResetAsSoonAsTheRoutesSwitch)
{
    constexpr int keepPort = 8081;
    Background server({"ip", "netns", "exec", network_.far(), "/usr/bin/python3", CONNECTION_STREAM, "keep",
                          E2E_WEB_HOST, std::to_string(keepPort)},
        dir_.path() / "keep-server.log");
    for (int i = 0; i < 100 && network_.inFar("ss -ltn").output.find(":8081") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string identifier = save(clientConfig("tls"));
    const auto report = dir_.path() / "hold.log";
    Background held({"ip", "netns", "exec", network_.near(), "setpriv", "--reuid", std::to_string(ordinaryUid),
                        "--regid", std::to_string(ordinaryUid), "--clear-groups", "/usr/bin/python3",
                        connectionStreamForTheUser(), "hold", E2E_WEB_HOST, std::to_string(keepPort)},
        report);
    for (int i = 0; i < 200 && readText(report).find("held") == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_NE(readText(report).find("held"), std::string::npos) << readText(report);
    const std::string rulesBefore = network_.inNear("ip -4 rule show").output;
    ASSERT_EQ(
        nt::callSync(*client_, [&](NetextClient::Done done) { client_->startTunnel(identifier, std::nullopt, done); }),
        std::nullopt);
    // When the routes switched: the first reading of the rules that differs (a reading takes a few
    // milliseconds, so the switch was at most that much earlier).
    std::optional<double> switched;
    for (int i = 0; i < 2000 && !switched; ++i) {
        if (network_.inNear("ip -4 rule show").output != rulesBefore) {
            switched = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        }
    }
    ASSERT_TRUE(switched.has_value());
    for (int i = 0; i < 400 && readText(report).find("ended") == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    const std::string text = readText(report);
    double ended = 0;
    int error = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "held\nended %lf %d", &ended, &error), 2) << text;
    EXPECT_EQ(error, ECONNRESET) << text;
    // Through the forwarder that starts at once, a few milliseconds; waiting for the engine's start
    // first, hundreds (0.6-1 s on a loaded machine).
    const double afterMs = (ended - *switched) * 1000;
    std::cout << "reset " << afterMs << " ms after the switch was seen\n";
    EXPECT_LT(afterMs, 400) << text;
    stopAndSettle(identifier);
}

TEST_F(EndToEndTest, ARealityConfigurationIsRefusedWithoutAPacketToTheServer)
{
    const std::string identifier = save(clientConfig("reality"));
    const std::string before = network_.inFar("nstat -az TcpInSegs").output;
    EXPECT_EQ(startAndSettle(identifier), VpnStatus::disconnected);
    const std::string after = network_.inFar("nstat -az TcpInSegs").output;
    EXPECT_NE(before.find("TcpInSegs"), std::string::npos) << before;
    EXPECT_EQ(after, before);
    expectNothingLeft();
}

} // namespace
} // namespace morvane_vless_linux
