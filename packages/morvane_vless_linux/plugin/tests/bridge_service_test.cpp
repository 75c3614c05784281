// The real plug-in and tunnel manager against the tunnel service (run in-process in a network
// namespace of the test's own) with a test extension: initialise, permission, start, status
// events with the extension's totals, stop.

#include "kelvra/async/qt_timer_source.h"
#include "kelvra/netext/qt_client_driver.h"
#include "kelvra/testing/staged_program.h"
#include "kelvra/testing/temp_dir.h"
#include "packet_tunnel_manager.h"
#include "plugin_fixture.h"
#include "service_harness.h"

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

namespace bridge_testing {
namespace {

using contract::StateWord;
using kelvra::netext::NetextClient;
using kelvra::netext::TunnelConfiguration;
namespace harness = kelvra::netext::testing;

constexpr const char *provider = "com.example.bridge";
constexpr const char *extension = "com.example.bridge.XrayTunnel";
constexpr const char *group = "group.com.example.test";

// Pumps the Qt event loop in slices of at most 20 ms until done() holds, and returns false once
// the deadline (10 s by default) has passed. The service's replies, the plug-in's answers and the
// status events all arrive through this loop, so a wait that did not pump it would never see them.
bool waitUntil(const std::function<bool()> &done, int milliseconds = 10000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Each test gets a fresh service, clients, plug-in and capture lists. The set-up order matters:
// the extension is registered and approved before the plug-in's client exists, and the plug-in is
// registered before the status channel is listened to.
class BridgeWithService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Root is needed because the service starts the extension under another user's id.
        KELVRA_REQUIRE_ROOT("runs the tunnel service, which starts extensions as another user");
        // Every test runs in a network namespace of its own, so the default route the extension
        // asks for is set up inside it.
        ASSERT_TRUE(kelvra::testing::enterOwnNetworkNamespace());
        application();
        // Keeps only the plug-in's own log category. logged() and the exact-line searches in the
        // tests read these messages.
        kelvra::log::setSink([this](const kelvra::log::Record &record) {
            if (record.category == "MorvaneVlessPlugin") {
                lines.push_back(record.message);
            }
        });
        // The service starts the extension as another user, who may not reach the build tree (a
        // checkout in a private home directory): it runs a copy that user can reach.
        stagedExtension = std::make_unique<kelvra::testing::StagedProgram>(BRIDGE_TEST_EXTENSION);
        // The staging error is printed when the copy could not be made.
        ASSERT_TRUE(stagedExtension->staged()) << stagedExtension->error();
        // admin is a second client of the same service. It registers, approves, saves, starts and
        // lists configurations the way another program would, apart from the plug-in's client.
        service = std::make_unique<harness::ServiceHarness>();
        admin = std::make_unique<NetextClient>(service->socketPath().string());
        // Registration and approval must both answer with no error before the plug-in can start
        // the extension.
        ASSERT_EQ(
            harness::callSync(*admin,
                [&](NetextClient::Done done) { admin->registerExtension(extension, stagedExtension->path(), done); }),
            std::nullopt);
        ASSERT_EQ(harness::callSync(*admin, [&](NetextClient::Done done) { admin->approveExtension(extension, done); }),
            std::nullopt);
        // The plug-in's client hands its callbacks to the application's Qt loop, which is the loop
        // waitUntil pumps.
        client = std::make_unique<NetextClient>(
            service->socketPath().string(), kelvra::netext::qtExecutor(QCoreApplication::instance()));
        driver = std::make_unique<kelvra::netext::QtClientDriver>(*client);

        kelvra::channels::PluginRegistrar registrar("MorvaneVlessPlugin", messenger);
        PluginDependencies dependencies;
        dependencies.timers = &kelvra::QtTimerSource::instance();
        // Reads dnsServers and dnsLimit only when the plug-in asks for a manager, so a test that
        // replaces them before initializeVless changes what the manager gets. It also keeps the
        // manager so tests can question it directly.
        dependencies.makeManager = [this](const std::string &providerIdentifier, const std::string &groupIdentifier) {
            PacketTunnelManager::Options options;
            options.providerBundleIdentifier = providerIdentifier;
            options.groupIdentifier = groupIdentifier;
            options.dnsServers = dnsServers;
            options.dnsLimit = dnsLimit;
            manager = PacketTunnelManager::create(
                *client, kelvra::Clock::system(), kelvra::QtTimerSource::instance(), options);
            return manager;
        };
        // Turns the service's optional string path into an optional filesystem path. When the
        // service knows no container for the group, the plug-in gets nullopt.
        dependencies.findContainer = [this](const std::string &groupIdentifier,
                                         std::function<void(std::optional<std::filesystem::path>)> done) {
            client->containerPath(groupIdentifier, [done](std::optional<std::string> path) {
                done(path ? std::optional<std::filesystem::path>(*path) : std::nullopt);
            });
        };
        // The debug store whose file path the first test reads back after the stop.
        dependencies.debugStore = &store;
        plugin = MorvaneVlessPlugin::registerWith(registrar, dependencies);
        // Status events that do not decode are dropped. Every test checks only the decoded states
        // and totals.
        messenger.listen(std::string(contract::statusChannelName), {}, [this](const kelvra::channels::Event &event) {
            if (auto decoded = contract::decodeStatusEvent(event.value)) {
                events.push_back(*decoded);
            }
        });
    }

    // Tears down in reverse order of creation: the plug-in before its manager, the manager before
    // its client, both clients before the service. The log sink captures this fixture, so it is
    // cleared last, before the fixture itself goes.
    void TearDown() override
    {
        plugin.reset();
        manager.reset();
        driver.reset();
        client.reset();
        admin.reset();
        service.reset();
        kelvra::log::setSink({});
    }

    // Sends a method call and waits for its answer. Reply::noHandler() stands for "no answer
    // within the wait", so a hang shows up as a failed comparison instead of blocking the test.
    Reply call(const std::string &method, Value arguments = {})
    {
        std::optional<Reply> reply;
        messenger.invokeMethod(std::string(contract::methodChannelName), method, std::move(arguments),
            [&reply](Reply answer) { reply = std::move(answer); });
        if (!waitUntil([&] { return reply.has_value(); })) {
            return Reply::noHandler();
        }
        return *reply;
    }

    // Asks without waiting for the answer, which lands in reply when given.
    void invoke(const std::string &method, Value arguments = {}, std::optional<Reply> *reply = nullptr)
    {
        messenger.invokeMethod(
            std::string(contract::methodChannelName), method, std::move(arguments), [reply](Reply answer) {
                if (reply != nullptr) {
                    *reply = std::move(answer);
                }
            });
    }

    // The configurations as the service holds them, listed through admin rather than through the
    // plug-in.
    std::vector<TunnelConfiguration> stored() { return harness::listSync(*admin); }

    // VpnStatus::invalid when the service holds no configuration with this identifier.
    VpnStatus statusAtService(const std::string &identifier)
    {
        for (const auto &configuration : stored()) {
            if (configuration.identifier == identifier) {
                return configuration.status;
            }
        }
        return VpnStatus::invalid;
    }

    // The extension's configuration, saved and started by another client: the tunnel is up before
    // the plug-in is initialised.
    TunnelConfiguration tunnelUp()
    {
        // This configuration belongs to the test extension, so the plug-in treats it as its own on
        // the first load.
        auto existing = harness::testConfiguration("normal", extension);
        EXPECT_EQ(harness::saveSync(*admin, existing), std::nullopt);
        EXPECT_EQ(harness::callSync(*admin,
                      [&](NetextClient::Done done) { admin->startTunnel(existing.identifier, std::nullopt, done); }),
            std::nullopt);
        EXPECT_TRUE(waitUntil([&] { return statusAtService(existing.identifier) == VpnStatus::connected; }));
        return existing;
    }

    // rfind(prefix, 0) == 0 tests whether a captured line starts with prefix.
    bool logged(std::string_view prefix) const
    {
        return std::any_of(
            lines.begin(), lines.end(), [prefix](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    }

    Value initializeArguments() const
    {
        // provider is passed as the provider bundle identifier. The saved configuration is then
        // expected to name extension, which is this name with ".XrayTunnel" added.
        return Map {{"providerBundleIdentifier", provider}, {"groupIdentifier", group}};
    }

    // The servers the manager stores with each configuration; a test may replace them before
    // initialising. dnsLimit is how long the manager may wait for the reading.
    std::function<std::vector<std::string>()> dnsServers = [] { return std::vector<std::string> {"192.0.2.53"}; };
    std::chrono::milliseconds dnsLimit {2000};
    PluginDebugStore store;
    std::unique_ptr<kelvra::testing::StagedProgram> stagedExtension;
    std::unique_ptr<harness::ServiceHarness> service;
    std::unique_ptr<NetextClient> admin;
    std::unique_ptr<NetextClient> client;
    std::unique_ptr<kelvra::netext::QtClientDriver> driver;
    Messenger messenger;
    std::shared_ptr<PacketTunnelManager> manager;
    std::shared_ptr<MorvaneVlessPlugin> plugin;
    std::vector<contract::StatusEvent> events;
    std::vector<std::string> lines;
};

TEST_F(BridgeWithService, InitialiseStartFollowAndStop)
{
    // Permission answers true and leaves exactly one configuration at the service.
    ASSERT_EQ(call("initializeVless", initializeArguments()), Reply::success());
    ASSERT_EQ(call("requestPermission"), Reply::success(true));
    ASSERT_EQ(stored().size(), 1u);

    const Value start = Map {{"remark", "Test remark"}, {"config", R"({"log":{"loglevel":"warning"}})"},
        {"bypass_subnets", List {"192.0.2.0/24", "198.51.100.0/24"}}};
    ASSERT_EQ(call("startVless", start), Reply::success());
    // The start counts as done once the latest event says connected and carries a nonzero upload
    // total, meaning the extension has answered at least one poll.
    auto connectedWithTotals = [&] {
        return !events.empty() && events.back().state == StateWord::connected && events.back().totalUpload > 0;
    };
    ASSERT_TRUE(waitUntil(connectedWithTotals));
    // The first event after the start says connecting; the totals are the extension's, the speeds
    // of the first answer zero.
    auto firstConnecting = std::find_if(events.begin(), events.end(),
        [](const contract::StatusEvent &event) { return event.state == StateWord::connecting; });
    ASSERT_NE(firstConnecting, events.end());
    // The extension answers n*1000 and n*2000 at its n-th poll. Every upload total is therefore a
    // multiple of 1000 and every download total twice the upload; for example, the third poll
    // gives 3000 and 6000.
    EXPECT_EQ(events.back().totalUpload % 1000, 0);
    EXPECT_EQ(events.back().totalDownload, 2 * events.back().totalUpload);
    // The first answer has zero speeds. A speed of 1000 appears once a later answer follows, 1000
    // bytes above the one before.
    ASSERT_TRUE(waitUntil([&] { return events.back().uploadSpeed == 1000; }));

    auto configurations = stored();
    ASSERT_EQ(configurations.size(), 1u);
    const auto &configuration = configurations[0];
    EXPECT_EQ(configuration.localizedDescription, "Test remark");
    EXPECT_TRUE(configuration.enabled);
    ASSERT_TRUE(configuration.protocol);
    EXPECT_EQ(configuration.protocol->providerBundleIdentifier, extension);
    // The start sets "Xray" as the server address, not anything taken from the config.
    EXPECT_EQ(configuration.protocol->serverAddress, "Xray");
    const auto &settings = configuration.protocol->providerConfiguration;
    // The config string is stored as its bytes under xrayConfig.
    EXPECT_EQ(settings.at("xrayConfig"), kelvra::netext::PropertyValue(bytes(R"({"log":{"loglevel":"warning"}})")));
    EXPECT_EQ(settings.at("bypassSubnets"),
        kelvra::netext::PropertyValue(kelvra::netext::PropertyList {"192.0.2.0/24", "198.51.100.0/24"}));
    // The start gave no proxy-only flag, so false is stored.
    EXPECT_EQ(settings.at("proxyOnly"), kelvra::netext::PropertyValue(false));
    EXPECT_EQ(settings.at("groupIdentifier"), kelvra::netext::PropertyValue(group));
    // The servers come from the fixture's dnsServers reading.
    EXPECT_EQ(settings.at("dnsServers"), kelvra::netext::PropertyValue(kelvra::netext::PropertyList {"192.0.2.53"}));

    const Bytes config = bytes(R"({"log":{"loglevel":"warning"}})");
    // The match is order-sensitive for bypass subnets and also compares the proxy-only flag. The
    // same subnets reversed, or proxyOnly true, do not match.
    EXPECT_TRUE(manager->storedConfigurationMatches(config, {"192.0.2.0/24", "198.51.100.0/24"}, false));
    EXPECT_FALSE(manager->storedConfigurationMatches(config, {"198.51.100.0/24", "192.0.2.0/24"}, false));
    EXPECT_FALSE(manager->storedConfigurationMatches(config, {"192.0.2.0/24", "198.51.100.0/24"}, true));

    // The same configuration again: nothing is saved or restarted.
    lines.clear();
    ASSERT_EQ(call("startVless", start), Reply::success());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "VPN already active with same configuration; skipping preference save/start"),
        lines.end());

    ASSERT_EQ(call("stopVless"), Reply::success());
    // The disconnected event is already out when the stop answers. The manager's own status and
    // the status timer are checked after waiting.
    EXPECT_EQ(events.back().state, StateWord::disconnected);
    ASSERT_TRUE(waitUntil([&] { return manager->status() == VpnStatus::disconnected; }));
    EXPECT_FALSE(plugin->timerRunning());

    // The host's debug file in the group's container starts with its header.
    auto file = store.filePath();
    ASSERT_TRUE(file);
    std::ifstream debugFile(*file);
    std::string header;
    std::getline(debugFile, header);
    EXPECT_EQ(header, "MorvaneVless app debug log");
}

TEST_F(BridgeWithService, PermissionWithTheServiceStoppedSaysItIsNotRunning)
{
    ASSERT_EQ(call("initializeVless", initializeArguments()), Reply::success());
    ASSERT_EQ(call("requestPermission"), Reply::success(true));
    // Destroying the service while the plug-in's client stays behind makes the next permission
    // request fail to reach it.
    admin.reset();
    service.reset();
    const Reply reply = call("requestPermission");
    ASSERT_TRUE(reply.isError()) << "answered as if the service had refused the configuration";
    // The error code tells that the service is absent, not that it refused the configuration.
    EXPECT_EQ(reply.error().code, "TUNNEL_SERVICE_NOT_RUNNING");
}

TEST_F(BridgeWithService, ASaveWhileTheFirstLoadIsPendingUpdatesTheStoredConfiguration)
{
    auto existing = harness::testConfiguration("normal", extension);
    ASSERT_EQ(harness::saveSync(*admin, existing), std::nullopt);
    // The start is asked for right behind the initialisation, before its load ends: its save must
    // update the stored configuration, not add a second one that then replaces it.
    std::optional<Reply> started;
    // The initialise answer is ignored. The start is sent at once, without waiting for it.
    messenger.invokeMethod(
        std::string(contract::methodChannelName), "initializeVless", initializeArguments(), [](Reply) {});
    messenger.invokeMethod(std::string(contract::methodChannelName), "startVless",
        Map {{"remark", "r"}, {"config", "{}"}}, [&started](Reply reply) { started = std::move(reply); });
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    EXPECT_EQ(*started, Reply::success()) << kelvra::channels::describe(*started);
    ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back().state == StateWord::connected; }));
    auto configurations = stored();
    // One configuration, with the identifier saved before the plug-in loaded, shows the start's
    // save updated it.
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].identifier, existing.identifier);
    ASSERT_EQ(call("stopVless"), Reply::success());
    ASSERT_TRUE(waitUntil([&] { return manager->status() == VpnStatus::disconnected; }));
}

TEST_F(BridgeWithService, PermissionAskedBeforeTheFirstLoadEndsRewritesNothingWhileTheTunnelIsUp)
{
    // The tunnel is connected by admin before the plug-in exists.
    const auto existing = tunnelUp();
    std::optional<Reply> permission;
    invoke("initializeVless", initializeArguments());
    // Sent straight after initialise, so the permission request is handled while the first load is
    // still pending.
    invoke("requestPermission", {}, &permission);
    ASSERT_TRUE(waitUntil([&] { return permission.has_value(); }));
    EXPECT_EQ(*permission, Reply::success(true));
    // No save was logged, and the stored description, provider settings and connected status are
    // unchanged.
    EXPECT_FALSE(logged("Saving VPN preferences"));
    auto configurations = stored();
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].localizedDescription, existing.localizedDescription);
    ASSERT_TRUE(configurations[0].protocol);
    EXPECT_EQ(configurations[0].protocol->providerConfiguration, existing.protocol->providerConfiguration);
    EXPECT_EQ(configurations[0].status, VpnStatus::connected);
}

TEST_F(BridgeWithService, AStopAskedBeforeTheFirstLoadEndsStopsTheTunnel)
{
    const auto existing = tunnelUp();
    std::optional<Reply> stopped;
    invoke("initializeVless", initializeArguments());
    // The stop is sent before the plug-in's first load ends. It must still reach the service, and
    // the plug-in must end disconnected with its timer stopped.
    invoke("stopVless", {}, &stopped);
    ASSERT_TRUE(waitUntil([&] { return stopped.has_value(); }));
    EXPECT_EQ(*stopped, Reply::success());
    ASSERT_TRUE(waitUntil([&] { return statusAtService(existing.identifier) == VpnStatus::disconnected; }));
    ASSERT_TRUE(waitUntil([&] { return manager->status() == VpnStatus::disconnected && !plugin->timerRunning(); }));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, StateWord::disconnected);
}

TEST_F(BridgeWithService, AStopFollowedByAStartOfTheSameConfigurationEndsConnected)
{
    ASSERT_EQ(call("initializeVless", initializeArguments()), Reply::success());
    ASSERT_EQ(call("requestPermission"), Reply::success(true));
    const Value start = Map {{"remark", "r"}, {"config", R"({"log":{"loglevel":"warning"}})"}};
    ASSERT_EQ(call("startVless", start), Reply::success());
    ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back().state == StateWord::connected; }));
    const std::string identifier = stored().at(0).identifier;

    std::vector<VpnStatus> seen;
    // Records every status the plug-in's client hears from the service, so a stop that happened is
    // seen even if the tunnel comes back up quickly. The observer is removed before seen goes out
    // of scope.
    const int observer
        = client->addStatusObserver([&seen](const std::string &, VpnStatus status) { seen.push_back(status); });
    std::optional<Reply> started;
    // Stop and start are sent back to back without waiting for the stop's answer.
    invoke("stopVless");
    invoke("startVless", start, &started);
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    EXPECT_EQ(*started, Reply::success());
    // The stop took effect, and the start brought the tunnel up again after it.
    const bool restarted = waitUntil([&] {
        // All four must hold: the client saw disconnecting, its latest status is connected, the
        // service says connected, and the latest event is connected.
        return std::find(seen.begin(), seen.end(), VpnStatus::disconnecting) != seen.end()
            && seen.back() == VpnStatus::connected && statusAtService(identifier) == VpnStatus::connected
            && !events.empty() && events.back().state == StateWord::connected;
    });
    client->removeObserver(observer);
    EXPECT_TRUE(restarted) << "the tunnel is " << static_cast<int>(statusAtService(identifier));
    ASSERT_EQ(call("stopVless"), Reply::success());
    ASSERT_TRUE(waitUntil([&] { return manager->status() == VpnStatus::disconnected; }));
}

TEST_F(BridgeWithService, TheDnsReadingRunsOffTheMainLoopWithinItsLimit)
{
    // A system bus that does not answer: the reading blocks until the test lets it go.
    auto release = std::make_shared<std::promise<void>>();
    // Set by the reading itself before it blocks, so it is already written when read after the
    // release.
    auto onMainThread = std::make_shared<std::atomic<bool>>(false);
    // Blocks for up to 3 s unless released, far past the 200 ms limit set below, so the manager
    // stops waiting first.
    dnsServers = [released = release->get_future().share(), onMainThread] {
        *onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        released.wait_for(std::chrono::seconds(3));
        return std::vector<std::string> {"192.0.2.53"};
    };
    dnsLimit = std::chrono::milliseconds(200);
    ASSERT_EQ(call("initializeVless", initializeArguments()), Reply::success());
    ASSERT_EQ(call("requestPermission"), Reply::success(true));
    // Lets the blocked reading end once permission has answered, so its thread does not outlive
    // the test.
    release->set_value();
    // False shows the reading ran on a thread other than the Qt main thread.
    EXPECT_FALSE(*onMainThread);
    ASSERT_EQ(stored().size(), 1u);
    // With the limit passed the manager stores an empty server list and logs "provider-fallback".
    // configBytes=0 because the permission request carries no config.
    EXPECT_EQ(stored()[0].protocol->providerConfiguration.at("dnsServers"),
        kelvra::netext::PropertyValue(kelvra::netext::PropertyList {}));
    EXPECT_TRUE(logged("Saving VPN preferences provider=com.example.bridge.XrayTunnel configBytes=0 "
                       "dnsServers=provider-fallback"));
}

TEST_F(BridgeWithService, DuplicatesAreRemovedAndOtherProvidersLeftAlone)
{
    // first and second are two configurations of this plug-in's extension; second has an empty
    // description. foreign belongs to another extension.
    auto first = harness::testConfiguration("normal", extension);
    first.localizedDescription = "first";
    auto second = harness::testConfiguration("normal", extension);
    second.localizedDescription = "";
    auto foreign = harness::testConfiguration("normal", harness::testExtensionId);
    for (auto *configuration : {&first, &second, &foreign}) {
        ASSERT_EQ(harness::saveSync(*admin, *configuration), std::nullopt);
    }
    ASSERT_EQ(call("initializeVless", initializeArguments()), Reply::success());
    // Waits for the manager's first load, during which the duplicate is removed.
    ASSERT_TRUE(waitUntil([&] { return manager->loaded(); }));
    auto configurations = stored();
    // second is removed and foreign is kept, with first still ahead of foreign in the service's
    // order.
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[0].identifier, first.identifier);
    EXPECT_EQ(configurations[1].identifier, foreign.identifier);
    // The removed configuration had an empty description, so the log calls it "unnamed".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Removed duplicate tunnel configuration unnamed"), lines.end());
}

TEST_F(BridgeWithService, ProviderMessagesWithoutARunningExtensionAnswerNothing)
{
    ASSERT_EQ(call("initializeVless", initializeArguments()), Reply::success());
    ASSERT_EQ(call("requestPermission"), Reply::success(true));
    // Without a running extension, the delay answers -1 and the debug snapshot answers an empty
    // string, both as successes.
    EXPECT_EQ(call("getConnectedServerDelay", Map {{"url", "http://192.0.2.1/"}}), Reply::success(-1));
    EXPECT_EQ(call("getProviderDebugSnapshot"), Reply::success(std::string()));
}

} // namespace
} // namespace bridge_testing
