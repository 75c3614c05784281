// The desktop's proxy settings in a private keyfile store: the machine's own settings are never
// touched.

#include "desktop_proxy_settings.h"
#include "gnome_system_proxy.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace morvane_vless_linux {
namespace {

using proxy_test::configuredBeforeGlib;
using proxy_test::CurrentDesktop;
using proxy_test::DesktopSettings;
using proxy_test::privateConfigHome;
using proxy_test::schemaInstalled;
using proxy_test::usersOwnSetup;

// Two inbounds give the HTTP port 10809 and the SOCKS port 10808. The outbounds hold a host name
// that resolves to three addresses, a loopback address and a literal address, so the bypass list
// has something to resolve, something to deduplicate and something to keep as it is.
constexpr const char *proxyOnlyConfig = R"({"inbounds": [
    {"tag": "http_proxy", "port": 10809, "listen": "127.0.0.1", "protocol": "http"},
    {"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "server.example"}, {"address": "127.0.0.1"}]}},
                {"protocol": "shadowsocks", "settings": {"servers": [{"address": "192.0.2.20"}]}}]})";

// Stands in for name resolution with a fixed table. A name not in the table yields no addresses,
// so only the name itself reaches the bypass list, as the "unknown.example" case below checks.
std::vector<std::string> fakeResolve(const std::string &name)
{
    static const std::map<std::string, std::vector<std::string>> names = {
        {"server.example", {"192.0.2.10", "2001:db8::1", "192.0.2.11"}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"192.0.2.20", {"192.0.2.20"}},
    };
    auto found = names.find(name);
    return found == names.end() ? std::vector<std::string> {} : found->second;
}

class GnomeProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This fails rather than skips: without the private store being set up first, the test
        // would write the real desktop settings.
        ASSERT_TRUE(configuredBeforeGlib);
        if (!schemaInstalled()) {
            GTEST_SKIP() << "org.gnome.system.proxy is not installed";
        }
        // Each test gets a state file named after itself, so a save left by one test never changes
        // what another restores.
        stateFile = privateConfigHome() / "kelvra"
            / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
        // Every test starts from the same known user setup, which clear and restore are then
        // compared against.
        desktop.write(usersOwnSetup);
    }
    std::unique_ptr<GnomeSystemProxy> makeProxy()
    {
        // Each call builds a separate proxy object on the same state file, so two calls act like
        // two hosts sharing one save.
        return std::make_unique<GnomeSystemProxy>(GnomeSystemProxy::Options {stateFile, fakeResolve});
    }

    std::filesystem::path stateFile;
    CurrentDesktop desktop;
};

TEST_F(GnomeProxy, SetWritesTheLocalProxiesAndSavesTheUsersSetupPrivately)
{
    auto proxy = makeProxy();
    proxy->setSystemProxy(proxyOnlyConfig, {});
    const ProxySettingsValues expected = {"manual", "127.0.0.1", 10809, "127.0.0.1", 10809, "127.0.0.1", 10808,
        {"localhost", "127.0.0.1", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "*.local", "192.0.2.10",
            "2001:db8::1", "192.0.2.11", "server.example", "192.0.2.20"}};
    EXPECT_EQ(desktop.read(), expected);
    struct stat status { };
    ASSERT_EQ(::stat(stateFile.c_str(), &status), 0);
    // Only the owner may read or write the saved user setup.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(GnomeProxy, ASocksOnlyConfigurationLeavesNoWebProxy)
{
    // With no HTTP inbound, the mode is still manual and only the SOCKS proxy is set; both web
    // hosts stay empty.
    makeProxy()->setSystemProxy(R"({"inbounds": [{"port": 2080, "protocol": "socks"}]})", {});
    const auto values = desktop.read();
    EXPECT_EQ(values.mode, "manual");
    EXPECT_EQ(values.httpHost, "");
    EXPECT_EQ(values.httpsHost, "");
    EXPECT_EQ(values.socksPort, 2080);
}

TEST_F(GnomeProxy, ClearGivesBackTheUsersOwnSetup)
{
    auto proxy = makeProxy();
    proxy->setSystemProxy(proxyOnlyConfig, {});
    // A restart of the proxy-only mode sets again before it clears: the first save is kept.
    proxy->setSystemProxy(R"({"inbounds": [{"port": 20000, "protocol": "http"}]})", {});
    proxy->clearSystemProxy();
    EXPECT_EQ(desktop.read(), usersOwnSetup);
    // A successful clear deletes the save, which is why the second clear below finds nothing to
    // restore.
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    proxy->clearSystemProxy();
    EXPECT_EQ(desktop.read(), usersOwnSetup) << "a clear with nothing saved changes nothing";
}

TEST_F(GnomeProxy, ClearLeavesSettingsSomeoneElseChanged)
{
    auto proxy = makeProxy();
    proxy->setSystemProxy(proxyOnlyConfig, {});
    // This imitates another program changing the mode while our values are in place.
    auto changed = desktop.read();
    changed.mode = "auto";
    desktop.write(changed);
    proxy->clearSystemProxy();
    auto expected = usersOwnSetup;
    expected.mode = "auto"; // kept; what still held our values is given back
    EXPECT_EQ(desktop.read(), expected);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(GnomeProxy, EachValueIsGivenBackOnlyWhileItHoldsWhatWeWrote)
{
    using Values = ProxySettingsValues;
    struct Case {
        const char *name;
        std::function<void(Values &)> userEdit; // made while our settings are in place
        std::function<void(Values &, const Values &)> keep; // copies the edited value
    };
    // Each case changes one value after the set; keep copies that same field into the expected
    // result, because a changed value must survive the clear.
    const Case cases[] = {
        {"the bypass list", [](Values &v) { v.ignoreHosts.push_back("intranet.example"); },
            [](Values &to, const Values &from) { to.ignoreHosts = from.ignoreHosts; }},
        {"the SOCKS port", [](Values &v) { v.socksPort = 1081; },
            [](Values &to, const Values &from) { to.socksPort = from.socksPort; }},
        {"the secure web proxy's host", [](Values &v) { v.httpsHost = "other.example"; },
            [](Values &to, const Values &from) { to.httpsHost = from.httpsHost; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The baseline is reset and a new proxy built in each round, so each case starts with no
        // save and the original settings.
        desktop.write(usersOwnSetup);
        auto proxy = makeProxy();
        proxy->setSystemProxy(proxyOnlyConfig, {});
        auto edited = desktop.read();
        c.userEdit(edited);
        desktop.write(edited);
        proxy->clearSystemProxy();
        auto expected = usersOwnSetup;
        c.keep(expected, edited);
        EXPECT_EQ(desktop.read(), expected);
    }
}

TEST_F(GnomeProxy, ASecondHostLeavesTheRunningHostsSettingsAlone)
{
    auto running = makeProxy();
    running->restoreAfterCrash();
    running->setSystemProxy(proxyOnlyConfig, {});
    const auto ours = desktop.read();
    ASSERT_NE(ours, usersOwnSetup);

    // While the first object exists, another host's restore must leave both the live settings and
    // the save alone.
    makeProxy()->restoreAfterCrash(); // another host starts while the first one's core runs
    EXPECT_EQ(desktop.read(), ours);
    EXPECT_TRUE(std::filesystem::exists(stateFile));

    // Destroying the object without clearing it leaves our values and the save behind, so the next
    // restore gives them back.
    running.reset(); // the first host ends without clearing, as a crash would
    makeProxy()->restoreAfterCrash();
    EXPECT_EQ(desktop.read(), usersOwnSetup);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(GnomeProxy, OnlyTheHostHoldingTheUsersSettingsMaySetThem)
{
    auto running = makeProxy();
    running->restoreAfterCrash();
    // A free claim is reported as nullopt; a held one is reported as heldByAnotherHost.
    EXPECT_EQ(running->claimSystemProxy(), std::nullopt);
    running->setSystemProxy(proxyOnlyConfig, {});
    const auto ours = desktop.read();

    // A second host of the same user, on another display.
    auto second = makeProxy();
    second->restoreAfterCrash();
    EXPECT_EQ(second->claimSystemProxy(), std::string(GnomeSystemProxy::heldByAnotherHost));
    // A host that lost the claim must neither set nor clear the values of the host that holds it.
    second->setSystemProxy(R"({"inbounds": [{"port": 20000, "protocol": "http"}]})", {});
    EXPECT_EQ(desktop.read(), ours) << "the second host overwrote the first one's settings";
    second->clearSystemProxy(); // as every VPN start of the second host does
    EXPECT_EQ(desktop.read(), ours) << "the second host took the first one's settings away";
    running->clearSystemProxy();
    EXPECT_EQ(desktop.read(), usersOwnSetup) << "the user's own settings were lost";

    running.reset();
    // The claim becomes free once the object that held it is destroyed.
    EXPECT_EQ(second->claimSystemProxy(), std::nullopt) << "free once the first host has ended";
}

TEST_F(GnomeProxy, TheNextStartRestoresWhatACrashLeftBehind)
{
    // The temporary object is destroyed without clearing, which is the state a crash leaves
    // behind.
    makeProxy()->setSystemProxy(proxyOnlyConfig, {}); // the host ends without clearing
    ASSERT_NE(desktop.read(), usersOwnSetup);
    makeProxy()->restoreAfterCrash();
    EXPECT_EQ(desktop.read(), usersOwnSetup);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

// This process's own store was opened before the user changed their settings, as a host's is after
// its first run of the proxy-only mode; what the user set in between is what the next run gives back.
TEST_F(GnomeProxy, TheUsersChangeBetweenTwoRunsIsWhatTheNextRunGivesBack)
{
    // This store is opened before the first run and kept open across both runs, so the second run
    // must read the values the user wrote through a separate store.
    const DesktopSettings ownStore;
    ASSERT_EQ(ownStore.read(), usersOwnSetup);
    auto proxy = makeProxy();
    proxy->setSystemProxy(proxyOnlyConfig, {});
    // The clear deletes the save, so the next set saves the user's new values instead of the old
    // ones.
    proxy->clearSystemProxy();
    ASSERT_EQ(desktop.read(), usersOwnSetup);

    const ProxySettingsValues usersNewProxy = {"manual", "proxy2.corp.example", 8080, "proxy2.corp.example", 8443,
        "socks2.corp.example", 1081, {"corp.example"}};
    desktop.write(usersNewProxy); // in the desktop's settings panel
    proxy->setSystemProxy(proxyOnlyConfig, {});
    EXPECT_EQ(desktop.read().httpPort, 10809);
    proxy->clearSystemProxy();
    EXPECT_EQ(desktop.read(), usersNewProxy) << "the user's own proxy setting was lost";
}

// The desktop already points at the proxies a run is about to set, and nothing is saved (a run of
// ours left them and its save is gone): those are not taken for the user's values.
TEST_F(GnomeProxy, SettingsThatPointAtTheseProxiesAreNeverSavedAsTheUsers)
{
    auto proxy = makeProxy();
    proxy->setSystemProxy(proxyOnlyConfig, {});
    const auto left = desktop.read();
    // Removing the save and then destroying the object leaves the desktop on these proxies with no
    // record of the user's values.
    std::filesystem::remove(stateFile);
    proxy.reset();

    auto next = makeProxy();
    next->setSystemProxy(proxyOnlyConfig, {});
    next->clearSystemProxy();
    auto expected = left;
    // The next set finds the desktop already pointing at the same proxies and saves nothing as the
    // user's. Its clear then only turns the mode to none and leaves the rest.
    expected.mode = "none";
    EXPECT_EQ(desktop.read(), expected) << "the desktop was left on the host's ports";
}

TEST(ProxyConfiguration, PortsOfTheInbounds)
{
    struct Case {
        const char *name;
        const char *config;
        ProxyPorts ports;
    };
    // A port given as text is skipped. One element that is not an object makes the whole result
    // empty, even though an earlier inbound was valid. Text that is not JSON also gives empty
    // ports.
    const Case cases[] = {
        {"protocols", R"({"inbounds": [{"protocol": "http", "port": 1}, {"protocol": "socks", "port": 2}]})", {1, 2}},
        {"tags; a later inbound wins",
            R"({"inbounds": [{"tag": "http_proxy", "port": 1}, {"tag": "in_proxy", "port": 2},
            {"tag": "socks", "port": 3}]})",
            {1, 3}},
        {"a port as text is skipped", R"({"inbounds": [{"protocol": "http", "port": "1"}]})", {}},
        {"not an array of objects", R"({"inbounds": [{"protocol": "http", "port": 1}, 7]})", {}},
        {"not JSON", "inbounds", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseProxyPorts(c.config), c.ports) << c.name;
    }
}

TEST(ProxyConfiguration, ServersToBypass)
{
    // Resolved addresses come before the name they came from. Literal addresses resolve to
    // themselves and appear once.
    EXPECT_EQ(parseOutboundAddresses(proxyOnlyConfig, fakeResolve),
        (std::vector<std::string> {
            "192.0.2.10", "2001:db8::1", "192.0.2.11", "server.example", "127.0.0.1", "192.0.2.20"}));
    EXPECT_EQ(parseOutboundAddresses(
                  R"({"outbound": {"settings": {"vnext": [{"address": "unknown.example"}]}}})", fakeResolve),
        std::vector<std::string> {"unknown.example"});
    EXPECT_EQ(bypassList({"127.0.0.1", "192.0.2.1"}),
        (std::vector<std::string> {
            "localhost", "127.0.0.1", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "*.local", "192.0.2.1"}));
}

} // namespace
} // namespace morvane_vless_linux
