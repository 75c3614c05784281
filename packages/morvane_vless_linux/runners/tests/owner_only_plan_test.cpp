// The engine configuration behind the proxy-only mode's guarded proxies: every listener of the
// engine is either a password-protected loopback port or a socket in the private directory.

#include "kelvra/testing/temp_dir.h"
#include "owner_only_proxies.h"
#include "runner_config.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace morvane_vless_linux {
namespace {

using Json = nlohmann::ordered_json;

// Only a path: the plans below are handed it, and engineListeners expects every engine socket to
// sit directly inside it. Nothing in these plan tests creates it.
const std::filesystem::path directory = "/run/user/1000/kelvra/proxy-Ab12Cd";

// Engine ports 40001, 40002, ... and secrets "secret-1", "secret-2", ... in the order asked for.
OwnerOnlyPlan plan(const std::string &profile, std::optional<int> freePort = 40001)
{
    // The plan works on the proxy-only rewrite rather than the raw profile, so the HTTP, SOCKS and
    // API inbounds that rewrite adds are planned as well. EXPECT is used instead of ASSERT because
    // gtest's ASSERT macros only work in functions returning void.
    auto built = buildProxyOnlyConfig(profile);
    EXPECT_FALSE(built.error);
    // With no free port the allocator below answers nullopt on every call, so this 0 is never
    // handed out.
    int nextPort = freePort.value_or(0);
    int nextSecret = 0;
    // Both callbacks capture these locals by reference, so they are valid only while
    // planOwnerOnlyProxies runs. Each port call takes the next number: 40001, then 40002 when a
    // second engine port is needed.
    OwnerOnlyPlanInputs inputs {directory,
        [&]() -> std::optional<int> {
            if (!freePort) {
                return std::nullopt;
            }
            return nextPort++;
        },
        [&] { return "secret-" + std::to_string(++nextSecret); }};
    return planOwnerOnlyProxies(built.config, inputs);
}

// Every engine listener: "tcp:<port>" for loopback ports, "unix:<file name>" for sockets.
std::vector<std::string> engineListeners(const Json &config)
{
    // Listeners are collected in the engine's inbound order, so the expected lists in the tests
    // fix that order too.
    std::vector<std::string> listeners;
    for (const Json &inbound : config["inbounds"]) {
        const std::string listen = inbound.value("listen", std::string());
        if (listen == "127.0.0.1") {
            listeners.push_back("tcp:" + std::to_string(inbound["port"].get<int>()));
        } else {
            EXPECT_EQ(std::filesystem::path(listen).parent_path(), directory) << listen;
            EXPECT_FALSE(inbound.contains("port")) << listen;
            // Only the file name is kept, so the expected lists need not repeat the directory.
            listeners.push_back("unix:" + std::filesystem::path(listen).filename().string());
        }
    }
    return listeners;
}

TEST(OwnerOnlyPlan, ALinksProfileGetsAPasswordSocksAHttpSocketAndAStatisticsSocket)
{
    // One unauthenticated SOCKS inbound with UDP on loopback port 10808.
    const std::string link = R"({"inbounds": [{"tag": "socks-in", "port": 10808, "listen": "127.0.0.1",
        "protocol": "socks", "settings": {"udp": true, "auth": "noauth"}, "sniffing": {"enabled": true}}],
        "outbounds": [{"tag": "proxy", "protocol": "freedom"}]})";
    const OwnerOnlyPlan result = plan(link);
    ASSERT_FALSE(result.error);
    const Json engine = Json::parse(result.engineConfig);

    // Trace: the rewrite adds HTTP on 10809 beside SOCKS 10808, plus its statistics API. The plan
    // then moves SOCKS to the first engine port 40001, HTTP to http-1.sock and the API to
    // api.sock.
    EXPECT_EQ(engineListeners(engine), (std::vector<std::string> {"tcp:40001", "unix:http-1.sock", "unix:api.sock"}));
    const Json &socks = engine["inbounds"][0];
    EXPECT_EQ(socks["settings"]["auth"], "password");
    EXPECT_EQ(socks["settings"]["accounts"], Json::parse(R"([{"user": "secret-1", "pass": "secret-2"}])"));
    EXPECT_EQ(socks["settings"]["udp"], false) << "datagrams would bypass the password";
    EXPECT_EQ(socks["sniffing"]["enabled"], true) << "the rest of the inbound stays";
    // The third inbound is the API, now spoken as HTTP on its socket rather than on a TCP port.
    EXPECT_EQ(engine["inbounds"][2]["tag"], "api");
    EXPECT_EQ(engine["inbounds"][2]["protocol"], "http");
    EXPECT_EQ(engine["routing"]["rules"][0]["inboundTag"], Json::array({"api"}));
    EXPECT_EQ(engine["routing"]["rules"][0]["outboundTag"], "api");

    // Only SOCKS and HTTP get a front. The API socket has none and is reported as statsSocket
    // instead.
    ASSERT_EQ(result.fronts.size(), 2u);
    // The front listens on the profile's public port, while the engine's SOCKS sits on 40001
    // behind the password.
    EXPECT_EQ(result.fronts[0].publicPort, 10808);
    EXPECT_EQ(result.fronts[0].upstream.kind, FrontUpstream::Kind::socksPassword);
    EXPECT_EQ(result.fronts[0].upstream.tcpPort, 40001);
    EXPECT_EQ(result.fronts[0].upstream.user, "secret-1");
    EXPECT_EQ(result.fronts[0].upstream.password, "secret-2");
    EXPECT_EQ(result.fronts[1].publicPort, 10809);
    EXPECT_EQ(result.fronts[1].upstream.kind, FrontUpstream::Kind::unixStream);
    EXPECT_EQ(result.fronts[1].upstream.unixPath, directory / "http-1.sock");
    EXPECT_EQ(result.statsSocket, directory / "api.sock");
    EXPECT_TRUE(result.notServed.empty());
}

TEST(OwnerOnlyPlan, NoEngineListenerIsLeftOpenWhateverTheProfileBrings)
{
    // listeners follow the engine's inbound order, publicPorts follow the order of result.fronts,
    // and notServed is only a count.
    struct Case {
        const char *name;
        const char *profile;
        std::vector<std::string> listeners;
        std::vector<int> publicPorts;
        std::size_t notServed;
    };
    // In the second case the two unserved inbounds vanish from the engine altogether, so five
    // inbounds leave three listeners. In the last case the profile's own API inbound becomes
    // api.sock and gets no front.
    const Case cases[] = {
        {"protocol names in capitals are proxies too",
            R"({"inbounds": [{"tag": "a", "port": 2080, "protocol": "Socks"}, {"tag": "b", "port": "2090", "protocol": "HTTP"}],
                "outbounds": [{"protocol": "freedom"}]})",
            // the rewrite before adds its own two, as it does not count these
            {"tcp:40001", "unix:http-1.sock", "unix:http-2.sock", "tcp:40002", "unix:api.sock"},
            {2080, 2090, 10809, 10808}, 0},
        {"a forward and a server inbound are not served",
            R"({"inbounds": [{"tag": "fwd", "port": 5353, "listen": "0.0.0.0", "protocol": "dokodemo-door",
                "settings": {"address": "192.0.2.1"}}, {"tag": "srv", "port": 8443, "protocol": "vless"}],
                "outbounds": [{"protocol": "freedom"}]})",
            {"unix:http-2.sock", "tcp:40001", "unix:api.sock"}, {10809, 10808}, 2},
        {"the profile's own API on an address of its own",
            R"({"api": {"tag": "api", "listen": "0.0.0.0:10085", "services": ["StatsService"]},
                "inbounds": [{"tag": "in_proxy", "port": 1080, "protocol": "socks"}],
                "outbounds": [{"protocol": "freedom"}, {"tag": "api", "protocol": "freedom"}]})",
            {"tcp:40001", "unix:http-1.sock", "unix:api.sock"}, {1080, 1081}, 0},
        {"the profile's own API inbound, routed by its rule",
            R"({"api": {"tag": "ctl", "services": ["StatsService"]},
                "inbounds": [{"tag": "ctl-in", "port": 10085, "listen": "127.0.0.1", "protocol": "dokodemo-door",
                    "settings": {"address": "127.0.0.1"}}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["ctl-in"], "outboundTag": "ctl"}]},
                "outbounds": [{"protocol": "freedom"}, {"tag": "ctl", "protocol": "freedom"}]})",
            {"unix:api.sock", "unix:http-1.sock", "tcp:40001"}, {10809, 10808}, 0},
    };
    for (const Case &c : cases) {
        const OwnerOnlyPlan result = plan(c.profile);
        ASSERT_FALSE(result.error) << c.name << ": " << *result.error;
        const Json engine = Json::parse(result.engineConfig);
        EXPECT_EQ(engineListeners(engine), c.listeners) << c.name;
        EXPECT_FALSE(engine["api"].contains("listen")) << c.name;
        std::vector<int> ports;
        for (const FrontedInbound &front : result.fronts) {
            ports.push_back(front.publicPort);
        }
        EXPECT_EQ(ports, c.publicPorts) << c.name;
        EXPECT_EQ(result.notServed.size(), c.notServed) << c.name;
        // Whatever the profile brought, every inbound left with protocol "socks" must ask for a
        // password.
        for (const Json &inbound : engine["inbounds"]) {
            if (inbound["protocol"] == "socks") {
                EXPECT_EQ(inbound["settings"]["auth"], "password") << c.name;
            }
        }
    }
}

TEST(OwnerOnlyPlan, AProxyThatCannotBeServedFailsTheStart)
{
    // An inbound without a port has no public port for a front, so the whole plan fails with this
    // message.
    const OwnerOnlyPlan noPort = plan(R"({"inbounds": [{"tag": "portless", "protocol": "socks"}],
        "outbounds": [{"protocol": "freedom"}]})");
    EXPECT_EQ(
        noPort.error, std::optional<std::string>("The local proxy inbound \"portless\" has no port to serve it on"));
    // Even a profile without inbounds needs an engine port, because the rewrite adds a SOCKS
    // inbound. With the allocator answering nullopt, the plan fails.
    const OwnerOnlyPlan noFreePort = plan(R"({"outbounds": [{"protocol": "freedom"}]})", std::nullopt);
    EXPECT_EQ(noFreePort.error, std::optional<std::string>("No free local port for the proxy core"));
}

} // namespace
} // namespace morvane_vless_linux

namespace morvane_vless_linux {
namespace {

// The user's runtime directory for the length of a test.
class RuntimeDirectoryIs {
public:
    // Overwrites any value already set. The destructor unsets the variable rather than restoring
    // an earlier value.
    explicit RuntimeDirectoryIs(const std::filesystem::path &path) { ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1); }
    ~RuntimeDirectoryIs() { ::unsetenv("XDG_RUNTIME_DIR"); }
};

bool within(const std::filesystem::path &path, const std::filesystem::path &directory)
{
    // A starts-with test on the text plus a trailing slash, so "/a/bc" is not within "/a/b", and a
    // directory is not within itself.
    return path.string().rfind(directory.string() + "/", 0) == 0;
}

// A host killed during a start leaves its run's directory behind: the next start removes it, and
// nothing else (a run still going, whatever is not a run's directory of this user's).
TEST(OwnerOnlyDirectories, TheDirectoriesOfRunsThatEndedGoAtTheNextStart)
{
    kelvra::testing::TempDir runtime("proxy-runtime");
    // 0700 keeps the runtime directory owner-only, which the next test shows is needed for it to
    // be used.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    const RuntimeDirectoryIs environment(runtime.path());
    const auto place = runtime.path() / "kelvra";
    // This guard stands for a run still going: its keepAlive holds its socket directory until
    // reset.
    GuardedProxies running = guardForThisUser("{}");
    ASSERT_FALSE(running.error) << *running.error;
    ASSERT_TRUE(running.socketDirectory && within(*running.socketDirectory, place));

    // Mimics a host killed mid-start: a run directory with a leftover socket file and no live
    // owner.
    const auto killed = place / "proxy-Dead01";
    std::filesystem::create_directory(killed);
    std::ofstream(killed / "http-0.sock") << "left";
    const auto elsewhere = runtime.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::ofstream(elsewhere / "kept") << "kept";
    // A link named like a run directory but pointing outside. Cleaning must leave the contents of
    // its target.
    std::filesystem::create_directory_symlink(elsewhere, place / "proxy-Link01");

    GuardedProxies next = guardForThisUser("{}");
    ASSERT_FALSE(next.error) << *next.error;
    EXPECT_FALSE(std::filesystem::exists(killed)) << "the killed run's directory stays";
    EXPECT_TRUE(std::filesystem::is_directory(*running.socketDirectory)) << "a running run's directory went";
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "kept")) << "a link's target was removed";
    EXPECT_TRUE(std::filesystem::is_directory(*next.socketDirectory));

    // Dropping the keep-alive ends the run.
    running.keepAlive.reset();
    EXPECT_FALSE(std::filesystem::exists(*running.socketDirectory)) << "a run's directory goes with it";
}

// A private runtime directory inside one that others may change could be swapped for another:
// then the engine's sockets go to the private fallback instead.
TEST(OwnerOnlyDirectories, ARuntimeDirectoryOthersCanSwapIsNotUsed)
{
    struct Case {
        const char *name;
        mode_t parentMode;
        bool used;
    };
    // With 0777 or 0770, others may rename entries of the parent and so replace the runtime
    // directory. With the sticky bit of 01777, only an entry's owner, the parent's owner or root
    // may rename it.
    const Case cases[] = {
        {"inside a directory everyone may write to", 0777, false},
        {"inside one its group may write to", 0770, false},
        {"inside a sticky one, as /tmp", 01777, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kelvra::testing::TempDir parent("proxy-parent");
        ASSERT_EQ(::chmod(parent.path().c_str(), c.parentMode), 0);
        const auto runtime = parent.path() / "run";
        std::filesystem::create_directory(runtime);
        // The runtime directory itself is owner-only in every case, so the parent's mode alone
        // decides.
        ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
        const RuntimeDirectoryIs environment(runtime);
        GuardedProxies guarded = guardForThisUser("{}");
        ASSERT_FALSE(guarded.error) << *guarded.error;
        ASSERT_TRUE(guarded.socketDirectory);
        EXPECT_EQ(within(*guarded.socketDirectory, runtime), c.used) << *guarded.socketDirectory;
    }
}

} // namespace
} // namespace morvane_vless_linux
