// The start-up with fakes in every slot: the object graph's order, the profile list (an answer as
// it is; after the 8-second limit cached profiles; else placeholders), the controller's hooks
// before the first input, the warm-up before the adoption, the ads bring-up within its limits,
// and the post-connect sequence.

#include "app/startup.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"
#include "vpn/domain/transport_selector.h"

#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using namespace kelvra::app;
using kelvra::MemoryPreferences;
using kelvra::async::detail::Latch;
using kelvra::testing::ManualClock;
using kelvra::testing::runTask;

namespace {

using Journal = std::vector<std::string>;

// Events are stored as name and dumped JSON text, so tests compare exact strings; ordered_json
// keeps the parameters in insertion order. Screen views are dropped.
struct RecordingAnalytics : kelvra::cloud::Analytics {
    std::vector<std::pair<std::string, std::string>> events;
    void logEvent(const std::string &name, const nlohmann::ordered_json &parameters) override
    {
        events.emplace_back(name, parameters.dump());
    }
    void logScreenView(const std::string &) override { }
};

// adsBringUp expects this list to stay empty whatever the ads steps do.
struct RecordingCrashes : kelvra::cloud::CrashReporter {
    std::vector<std::pair<std::string, bool>> reports; // error text, fatal
    void recordError(
        const std::string &error, const std::string &, bool fatal, const std::vector<std::string> &) override
    {
        reports.emplace_back(error, fatal);
    }
};

// Three layers: defaults come from the code under test, active stands for what an earlier run
// activated, and fetched becomes active on the next fetch.
struct ScriptedRemoteConfig : kelvra::cloud::RemoteConfig {
    Journal *journal = nullptr;
    std::map<std::string, std::string> defaults;
    std::map<std::string, std::string> active;
    std::map<std::string, std::string> fetched;
    void setDefaults(std::map<std::string, std::string> values) override { defaults = std::move(values); }
    void setSettings(std::chrono::seconds, std::chrono::seconds) override { }
    QCoro::Task<bool> fetchAndActivate() override
    {
        // journal is set by the Harness constructor; a config used outside a Harness would write
        // through a null pointer.
        journal->push_back("remote configuration fetch");
        // The whole active map is replaced, so a key only in the earlier active set disappears;
        // theGateKeepsThePolicyHeldAtStartUp relies on this.
        active = fetched;
        co_return true;
    }
    std::string getString(const std::string &key) const override
    {
        if (active.count(key)) {
            return active.at(key);
        }
        return defaults.count(key) ? defaults.at(key) : std::string();
    }
};

// The backend, answering at once: relay discovery finds nothing, every probe answers.
struct InstantBackend : network::HttpTransport {
    Journal *journal = nullptr;
    QCoro::Task<network::HttpResponse> send(network::HttpRequest request) override
    {
        // Each request is journalled as method and path, which lets tests check the order of
        // warm-up steps against the adoption.
        journal->push_back(request.method.toStdString() + " " + request.url.path().toStdString());
        // Only the resolve path gets a body; every other request gets an empty 204.
        if (request.url.path() == "/v1/net/resolve") {
            co_return network::HttpResponse {200, {}, R"({"Status":0,"Answer":[{"type":16,"data":"relay.test"}]})"};
        }
        co_return network::HttpResponse {204, {}, {}};
    }
};

// fetchProfiles waits on a latch that the test resolves. Until then the fetch stays pending, which
// lets the tests drive the 8-second limit on the manual clock.
struct FakeProfiles : ProfileSource {
    std::shared_ptr<Latch<std::vector<ServerProfile>>> answer = Latch<std::vector<ServerProfile>>::create();
    std::vector<ServerProfile> cache;
    QCoro::Task<std::vector<ServerProfile>> fetchProfiles() override { co_return co_await answer->wait(); }
    std::vector<ServerProfile> cachedProfiles() const override { return cache; }
    std::optional<std::string> deviceToken() const override { return "token-1"; }
};

struct FakeImported : ImportedServerSource {
    std::vector<ServerProfile> list;
    std::vector<ServerProfile> profiles() const override { return list; }
};

// Records what the startup passes to the adoption; hookSet is the hook structure the startup fills
// through hooks().
struct FakeController : VpnControllerSlot {
    Journal *journal = nullptr;
    ControllerHooks hookSet;
    bool adopted = false;
    std::optional<std::string> adoptedId;
    std::vector<ServerProfile> adoptedProfiles;
    std::optional<kelvra::Clock::WallTime> adoptedSince;
    ControllerHooks &hooks() override { return hookSet; }
    QCoro::Task<> adoptRunningTunnel(std::optional<std::string> id, std::vector<ServerProfile> profiles,
        std::optional<kelvra::Clock::WallTime> since) override
    {
        // Journalled so tests can require the warm-up entries to come before it.
        journal->push_back("adopt");
        adopted = true;
        adoptedId = std::move(id);
        adoptedProfiles = std::move(profiles);
        adoptedSince = since;
        co_return;
    }
};

// Builds a profile with the given id, region and kind; its last field carries an outbounds array,
// unlike the placeholders checked later.
ServerProfile profile(const std::string &id, const std::string &region, const std::string &kind = "vlessReality")
{
    return ServerProfile {id, kind, region, false, "", "h", "s", {{"outbounds", nlohmann::ordered_json::array()}}};
}

std::vector<std::string> ids(const std::vector<ServerProfile> &profiles)
{
    std::vector<std::string> result;
    for (const auto &p : profiles) {
        result.push_back(p.id);
    }
    return result;
}

// Wires every slot of StartupEnvironment to fakes, so each test gets a fresh object graph and full
// access to what the startup was given.
struct Harness {
    // The single-shot timer posted in startUi uses this object as context, so it cannot fire on a
    // destroyed harness.
    QObject timerContext; // timers posted by this harness die with it
    ManualClock clock;
    Journal journal;
    // shared_ptr members let the environment's factories hand out the very fakes the test inspects
    // afterwards.
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<RecordingCrashes> crashes = std::make_shared<RecordingCrashes>();
    std::shared_ptr<ScriptedRemoteConfig> remoteConfig = std::make_shared<ScriptedRemoteConfig>();
    std::shared_ptr<FakeProfiles> profiles = std::make_shared<FakeProfiles>();
    std::shared_ptr<FakeImported> imported = std::make_shared<FakeImported>();
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    // Empty until startUi runs; tests use it to tell whether the UI has started.
    std::optional<RootViewInputs> ui;
    bool hooksSetAtFirstInput = false;
    // Set only by tests that reach the tunnel probe; tunnelProbe forwards to it.
    std::function<QCoro::Task<TunnelProbeOutcome>()> probe;
    std::unique_ptr<Startup> startup;

    // `adjust` fills slots that most tests leave empty.
    explicit Harness(const std::function<void(StartupEnvironment &)> &adjust = {})
    {
        // The journals must be wired before Startup is built, because the fakes write to them as
        // soon as run starts.
        remoteConfig->journal = &journal;
        controller->journal = &journal;
        StartupEnvironment env;
        env.clock = &clock;
        // The manual clock serves as both clock and timer source, so advance fires the startup's
        // timers, such as the 8-second limit.
        env.timers = &clock;
        env.openPreferences = [this] { return preferences; };
        env.initializeCloud = [this] {
            kelvra::cloud::CloudServices services;
            services.analytics = analytics;
            services.crashReporter = crashes;
            services.remoteConfig = remoteConfig;
            return services;
        };
        env.network.apiHost = "api.test";
        env.network.discoveryNames = {"_relays.test"};
        env.network.newTransport = [this] {
            auto backend = std::make_shared<InstantBackend>();
            backend->journal = &journal;
            return backend;
        };
        env.timeZoneReader = [] { return std::string("Europe/Berlin"); };
        // The later factories ignore their arguments and return the shared fakes.
        env.later.profiles = [this](ServiceLocator &, std::function<std::string()>) { return profiles; };
        env.later.importedServers = [this](const std::shared_ptr<ProfileSource> &) { return imported; };
        env.later.vpnController = [this] { return controller; };
        env.later.tunnelProbe = [this] { return probe(); };
        env.startUi = [this](const RootViewInputs &inputs) {
            journal.push_back("ui started");
            ui = inputs;
            // The first input the event loop can deliver after the UI is up.
            QTimer::singleShot(0, &timerContext, [this] {
                const auto &h = controller->hookSet;
                hooksSetAtFirstInput = h.onConnectAttempt && h.onConnectFailure && h.onDisconnected;
            });
        };
        env.version = "1.0.12";
        env.build = 40;
        // Applied last so a test can override any default slot.
        if (adjust) {
            adjust(env);
        }
        startup = std::make_unique<Startup>(std::move(env));
    }

    ~Harness()
    {
        // The fetch may still be waiting on the latch; resolving it with an empty list lets that
        // coroutine finish before the startup is destroyed.
        profiles->answer->resolve({}); // lets a fetch still in flight end
        startup.reset();
        // Runs after the startup is gone, so the next test starts with an empty error hook.
        kelvra::async::setErrorHook({});
    }

    // An absent entry yields the journal size, so a check such as indexOf(x) < adopt fails when x
    // never happened.
    std::size_t indexOf(const std::string &entry) const
    {
        return std::find(journal.begin(), journal.end(), entry) - journal.begin();
    }
};

} // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void profileListAfterTheLimit_data()
    {
        QTest::addColumn<bool>("cached");
        QTest::addColumn<bool>("withImported");
        QTest::addColumn<QStringList>("expected");
        // With no cache and nothing imported, the list falls back to three placeholders.
        QTest::newRow("empty cache: placeholders")
            << false << false << QStringList {"de-fra-1", "nl-ams-1", "us-ash-1"};
        QTest::newRow("cached profiles") << true << false << QStringList {"c1", "c2"};
        // The cached profiles come first and the imported ones follow.
        QTest::newRow("cached and imported") << true << true << QStringList {"c1", "c2", "i1"};
        QTest::newRow("imported only") << false << true << QStringList {"i1"};
    }

    void profileListAfterTheLimit()
    {
        QFETCH(bool, cached);
        QFETCH(bool, withImported);
        QFETCH(QStringList, expected);
        Harness h;
        if (cached) {
            h.profiles->cache = {profile("c1", "DE"), profile("c2", "NL")};
        }
        if (withImported) {
            h.imported->list = {profile("i1", "")};
        }
        auto run = h.startup->run();
        // One millisecond before the 8-second limit the UI has not started; the final millisecond
        // starts it with whatever profiles are at hand.
        h.clock.advance(7999ms);
        QVERIFY(!h.ui);
        h.clock.advance(1ms);
        QVERIFY(h.ui);
        QStringList shown;
        for (const auto &id : ids(h.ui->profiles)) {
            shown << QString::fromStdString(id);
        }
        QCOMPARE(shown, expected);
        // run has completed although the fetch latch is still unresolved, so the startup does not
        // wait for the answer once the limit has passed.
        QVERIFY(run.isReady());
        if (!cached && !withImported) {
            // Placeholders carry no configuration; the checks below pin the kind of the second and
            // the region of the third.
            for (const auto &p : h.ui->profiles) {
                QVERIFY(p.configuration.empty());
            }
            QCOMPARE(h.ui->profiles[1].kind, std::string("wsTlsCdn"));
            QCOMPARE(h.ui->profiles[2].region, std::string("US/Ashburn"));
        }
    }

    void profileListFromAnAnswer_data()
    {
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QStringList>("expected");
        const QStringList placeholders {"de-fra-1", "nl-ams-1", "us-ash-1"};
        // A non-empty answer is shown as it is and the cache is ignored.
        QTest::newRow("answer") << QStringList {"p1"} << false << QStringList {"p1"};
        QTest::newRow("answer, non-empty cache") << QStringList {"p1"} << true << QStringList {"p1"};
        QTest::newRow("empty answer") << QStringList {} << false << placeholders;
        // The backend withdrew every server: stale ones must not come back from the cache.
        QTest::newRow("empty answer, non-empty cache") << QStringList {} << true << placeholders;
    }

    void profileListFromAnAnswer()
    {
        QFETCH(QStringList, answer);
        QFETCH(bool, cached);
        QFETCH(QStringList, expected);
        Harness h;
        if (cached) {
            h.profiles->cache = {profile("c1", "DE"), profile("c2", "NL")};
        }
        std::vector<ServerProfile> answered;
        for (const auto &id : answer) {
            answered.push_back(profile(id.toStdString(), "DE"));
        }
        auto run = h.startup->run();
        // Resolving the latch resumes the startup at once, so the UI is already up on the next
        // line.
        h.profiles->answer->resolve(answered);
        QVERIFY(h.ui);
        QStringList shown;
        for (const auto &id : ids(h.ui->profiles)) {
            shown << QString::fromStdString(id);
        }
        QCOMPARE(shown, expected);
    }

    void objectGraphOrder()
    {
        Harness h;
        auto run = h.startup->run();
        // The order in which services register; RestClient appears twice, once untagged and once
        // tagged "tunnel".
        const auto &order = h.startup->locator().registrationOrder();
        std::vector<ServiceLocator::Key> expected {
            {typeid(kelvra::Preferences), ""},
            {typeid(AnalyticsService), ""},
            {typeid(ReviewPrompt), ""},
            {typeid(relay::RelayResolver), ""},
            {typeid(network::RestClient), ""},
            {typeid(network::RestClient), "tunnel"},
            {typeid(RemoteConfigService), ""},
            {typeid(ads::AdPolicy), ""},
            {typeid(ads::AdGate), ""},
            {typeid(kelvra::vpn::TransportSelector), ""},
            {typeid(DeviceTimeZone), ""},
            {typeid(ProfileSource), ""},
            {typeid(ImportedServerSource), ""},
        };
        QVERIFY(order == expected);
        QCOMPARE(h.startup->timeZone(), std::string("Europe/Berlin"));
        QCOMPARE(*h.startup->deviceToken(), std::string("token-1"));
        // The push platform is a fixed value reported by Startup itself.
        QCOMPARE(Startup::pushPlatform(), std::string("android"));
    }

    void hooksBeforeTheFirstInputAndWarmUpBeforeAdoption()
    {
        Harness h;
        // A stored last profile and connection start time make the startup adopt the running
        // tunnel with them.
        h.preferences->setString(lastProfileIdKey, "p2");
        h.preferences->setInt(connectedSinceKey, 1'699'999'000'000);
        auto run = h.startup->run();
        h.profiles->answer->resolve({profile("p1", "DE"), profile("p2", "NL")});
        QVERIFY(h.controller->adopted);
        // QTRY_VERIFY spins the event loop until the zero-delay timer from startUi has run.
        QTRY_VERIFY(h.hooksSetAtFirstInput);

        // Warm-up: relay refresh (discovery, then probes of every known host), then the remote
        // configuration; all of it before the adoption.
        const auto adopt = h.indexOf("adopt");
        QVERIFY(h.indexOf("ui started") < adopt);
        QVERIFY(h.indexOf("GET /v1/net/resolve") < adopt);
        QVERIFY(h.indexOf("remote configuration fetch") < adopt);
        QVERIFY(h.indexOf("GET /v1/net/resolve") < h.indexOf("remote configuration fetch"));
        QCOMPARE(h.startup->locator().get<relay::RelayResolver>()->endpoints().size(), std::size_t(2));

        QCOMPARE(*h.controller->adoptedId, std::string("p2"));
        QCOMPARE(ids(h.controller->adoptedProfiles), (std::vector<std::string> {"p1", "p2"}));
        // The stored millisecond count comes back unchanged as the adoption's wall time.
        QCOMPARE(h.controller->adoptedSince->time_since_epoch(), std::chrono::milliseconds(1'699'999'000'000));

        // The analytics hooks send their events.
        h.controller->hookSet.onConnectAttempt();
        h.controller->hookSet.onConnectFailure("timeout");
        h.controller->hookSet.onDisconnected(61);
        QCOMPARE(h.analytics->events,
            (std::vector<std::pair<std::string, std::string>> {{"vpn_connect_attempt", "{}"},
                {"vpn_connect_failure", R"({"reason":"timeout"})"}, {"vpn_disconnect", R"({"session_seconds":61})"}}));
    }

    void adoptionWithoutStoredConnection()
    {
        Harness h;
        auto run = h.startup->run();
        h.profiles->answer->resolve({profile("p1", "DE")});
        QVERIFY(h.controller->adopted);
        QVERIFY(!h.controller->adoptedId);
        QVERIFY(!h.controller->adoptedSince);
    }

    void theGateKeepsThePolicyHeldAtStartUp()
    {
        Harness h;
        // Activated by an earlier run's fetch.
        h.remoteConfig->active["ad_policy"] = R"({"placements":{"homeBanner":{"enabled":true}}})";
        h.remoteConfig->fetched["ad_policy"] = R"({"placements":{"serverListNative":{"enabled":true}}})";
        auto run = h.startup->run();
        h.profiles->answer->resolve({});
        auto gate = h.startup->locator().get<ads::AdGate>();
        auto service = h.startup->locator().get<RemoteConfigService>();
        QVERIFY(gate->policy().policyFor(ads::AdPlacement::homeBanner).enabled);
        // After the fetch the service sees only the fetched policy, but the gate and the
        // registered AdPolicy keep the one held at start-up.
        QVERIFY(!service->adPolicy().placements.count(ads::AdPlacement::homeBanner)); // refreshed meanwhile
        QVERIFY(*h.startup->locator().get<ads::AdPolicy>() == gate->policy());
    }

    void postConnectSequence()
    {
        Harness h;
        auto gate = Latch<TunnelProbeOutcome>::create();
        h.probe = [gate]() -> QCoro::Task<TunnelProbeOutcome> { co_return co_await gate->wait(); };
        auto run = h.startup->run();
        h.profiles->answer->resolve({profile("p1", "", "wsTlsCdn"), profile("p2", "NL")});
        // 1'700'000'123'456'789 µs is stored below in milliseconds, truncated to
        // 1'700'000'123'456.
        const auto since = kelvra::Clock::WallTime(std::chrono::microseconds(1'700'000'123'456'789LL));
        h.controller->hookSet.onConnected("p1", since);
        QCOMPARE(*h.preferences->getString(lastProfileIdKey), std::string("p1"));
        QCOMPARE(*h.preferences->getInt(connectedSinceKey), 1'700'000'123'456LL);
        // The successful connect also counts towards the review prompt, here its first.
        QCOMPARE(*h.preferences->getInt(ReviewPrompt::okConnectsKey), 1);
        // The probe waits on this latch, so the success event is already logged before the partial
        // probe outcome adds its own.
        gate->resolve(TunnelProbeOutcome {TunnelProbeOutcome::Kind::partial, std::nullopt, "https"});
        QCOMPARE(h.analytics->events,
            (std::vector<std::pair<std::string, std::string>> {{"vpn_connect_success", R"({"transport":"wsTlsCdn"})"},
                {"vpn_tunnel_partial", R"({"stage":"https"})"}}));
    }

    void adsBringUp_data()
    {
        // Each step answers after the given time on the injected clock, with success or failure.
        QTest::addColumn<int>("trackingMs");
        QTest::addColumn<bool>("trackingFails");
        QTest::addColumn<int>("adsStartMs");
        QTest::addColumn<bool>("adsStartFails");
        QTest::addColumn<bool>("initialised");
        // The tracking step's outcome never matters, even after its 60 s; the ads service must
        // start successfully within its 30 s for the SDK to count as initialised.
        QTest::newRow("both answer later, in time") << 10 << false << 10 << false << true;
        QTest::newRow("tracking fails in time") << 10 << true << 10 << false << true;
        QTest::newRow("tracking fails after its 60 s") << 61'000 << true << 10 << false << true;
        QTest::newRow("tracking answers after its 60 s") << 61'000 << false << 10 << false << true;
        QTest::newRow("ads start fails in time") << 10 << false << 10 << true << false;
        QTest::newRow("ads start succeeds after its 30 s") << 10 << false << 31'000 << false << false;
        QTest::newRow("ads start fails after its 30 s") << 10 << false << 31'000 << true << false;
    }

    void adsBringUp()
    {
        QFETCH(int, trackingMs);
        QFETCH(bool, trackingFails);
        QFETCH(int, adsStartMs);
        QFETCH(bool, adsStartFails);
        QFETCH(bool, initialised);
        ManualClock *clock = nullptr;
        // The steps are built before the harness exists, so they capture the clock pointer by
        // reference; it is assigned right after the harness is constructed and before run.
        auto step = [&clock](int ms, bool fails, const char *what) {
            return [&clock, ms, fails, what]() -> QCoro::Task<> {
                co_await kelvra::async::sleepFor(*clock, std::chrono::milliseconds(ms));
                if (fails) {
                    throw std::runtime_error(what);
                }
            };
        };
        Harness h([&](StartupEnvironment &env) {
            env.later.requestTracking = step(trackingMs, trackingFails, "tracking refused");
            env.later.startAdsService = step(adsStartMs, adsStartFails, "ads service down");
        });
        clock = &h.clock;
        auto run = h.startup->run();
        h.profiles->answer->resolve({profile("p1", "DE")});
        // 1000 steps of 100 ms make 100 s, past both limits; small steps let the timers fire in
        // order.
        for (int tick = 0; tick < 1000; ++tick) { // 100 s
            h.clock.advance(100ms);
        }
        QCOMPARE(h.startup->adsSdkInitialised(), initialised);
        // Neither a failure in time nor one after the limit is reported.
        QCOMPARE(h.crashes->reports.size(), std::size_t(0));
    }

    void markOnceIsATestAndSet()
    {
        Harness h;
        auto run = h.startup->run();
        // The first call finds the key unset, returns false and stores true; the second finds it
        // set and returns true.
        QCOMPARE(runTask(h.startup->markOnce("kelvra.push.permission_asked")), false);
        QCOMPARE(*h.preferences->getBool("kelvra.push.permission_asked"), true);
        QCOMPARE(runTask(h.startup->markOnce("kelvra.push.permission_asked")), true);
        // Lets the 8-second profile limit pass before the harness is torn down.
        h.clock.advance(8s);
    }
};

// Runs the tests with a QCoreApplication-based event loop and no GUI.
QTEST_GUILESS_MAIN(StartupTest)
#include "startup_test.moc"
