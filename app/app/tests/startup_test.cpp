// The start-up over the real object graph with a scripted backend and cloud: the object graph's
// order, the profile list (an answer as it is, even an empty one; after the 8-second limit
// cached and imported profiles; else placeholders), the warm-up, the controller's hooks and the
// post-connect sequence; the connect road over a contract-true bridge host on a real messenger:
// the hooks set before the first input, the adoption of a running tunnel, and the post-connect
// probe against local pages.

#include "app/startup.h"
#include "core/analytics/analytics_service.h"
#include "core/config/remote_config_service.h"
#include "core/preference_keys.h"
#include "features/consent/ump_consent_service.h"
#include "features/importserver/imported_servers.h"
#include "features/monetization/ad_gate.h"
#include "features/monetization/ad_source.h"
#include "features/notifications/push_service.h"
#include "features/privateserver/private_server_api.h"
#include "features/support/support_report_api.h"
#include "features/vpn/data/profile_service.h"
#include "features/vpn/domain/transport_selector.h"
#include "kelvra/async/task.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"
#include "morvane_vless/contract.h"
#include "support/fake_host.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using namespace kelvra::app;
using kelvra::MemoryPreferences;
using kelvra::async::detail::Latch;
using kelvra::testing::ManualClock;
using kelvra::testing::runTask;
using kelvra::vpn::VpnPhase;
using testing_support::FakeHost;
namespace contract = morvane_vless::contract;
namespace keys = kelvra::app::preference_keys;

namespace {

using Journal = std::vector<std::string>;

// Keeps each event as its name plus its parameters serialised by dump(), so tests compare exact
// JSON text, key order included; screen views are dropped.
struct RecordingAnalytics : kelvra::cloud::Analytics {
    std::vector<std::pair<std::string, std::string>> events;
    void logEvent(const std::string &name, const nlohmann::ordered_json &parameters) override
    {
        events.emplace_back(name, parameters.dump());
    }
    void logScreenView(const std::string &) override { }
};

// Reads look in `active` first, then `defaults`, and otherwise return an empty string. A fetch
// copies `fetched` into `active`, so a test can tell values held at start-up from values fetched
// later.
struct ScriptedRemoteConfig : kelvra::cloud::RemoteConfig {
    Journal *journal = nullptr;
    std::map<std::string, std::string> defaults;
    std::map<std::string, std::string> active;
    std::map<std::string, std::string> fetched;
    void setDefaults(std::map<std::string, std::string> values) override { defaults = std::move(values); }
    void setSettings(std::chrono::seconds, std::chrono::seconds) override { }
    // Appends to the journal, so `journal` must be set before any fetch; Harness::init does this.
    QCoro::Task<bool> fetchAndActivate() override
    {
        journal->push_back("remote configuration fetch");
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

// Builds one profile as JSON text. An empty region becomes JSON null and the config gets an empty
// outbounds list, so the entry parses as a profile but is not dialable.
std::string entry(const std::string &id, const std::string &region, const std::string &kind = "vlessReality")
{
    nlohmann::ordered_json profile {{"id", id}, {"kind", kind}, {"host", "h"}, {"port", 443}, {"sni", "s"},
        {"region", region.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(region)},
        {"config", {{"outbounds", nlohmann::ordered_json::array()}}}};
    return profile.dump();
}

// A profile the tunnel host accepts: one WS+TLS proxy outbound.
std::string dialable(const std::string &id, const std::string &region)
{
    // Starts from `entry` and swaps in a config with one vless outbound over WS with TLS, the
    // shape the fake host accepts for a start.
    auto profile = nlohmann::ordered_json::parse(entry(id, region));
    profile["config"] = nlohmann::ordered_json::parse(R"({"outbounds": [{"protocol": "vless", "tag": "proxy",
        "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": {"serverName": "a.example"}}}]})");
    return profile.dump();
}

// Joins the entries with commas into the profiles array of a versioned envelope; answer({}) yields
// an envelope whose profile list is empty.
std::string answer(const std::vector<std::string> &entries)
{
    std::string list;
    for (const auto &e : entries) {
        list += (list.empty() ? "" : ",") + e;
    }
    return R"({"version":1,"issuedAt":"2026-12-14T10:00:00Z","expiresAt":"2026-12-15T10:00:00Z","profiles":[)" + list
        + "]}";
}

// An imported link whose expected profile id in these tests is "link-cdn.example.org-2053".
const char *importedLink = "vless://3f5b1c2e-8a4d-4c1b-9f7e-2d6a0b9c8e71@cdn.example.org:2053?type=ws&security=tls";

// The backend: relay discovery finds one relay and every probe answers at once; the profiles
// answer waits for the test.
struct ScriptedBackend : network::HttpTransport {
    Journal *journal = nullptr;
    std::shared_ptr<Latch<std::string>> profiles;
    QByteArray providerStatus; // the answer to GET /v1/provider; empty: 204, not sharing
    // Journals each request as "METHOD path" before answering, which lets tests check the order of
    // steps through indexOf.
    QCoro::Task<network::HttpResponse> send(network::HttpRequest request) override
    {
        const auto path = request.url.path();
        journal->push_back(request.method.toStdString() + " " + path.toStdString());
        // Relay discovery gets one answer naming relay.test.
        if (path == "/v1/net/resolve") {
            co_return network::HttpResponse {200, {}, R"({"Status":0,"Answer":[{"type":16,"data":"relay.test"}]})"};
        }
        if (path == "/v1/vpn/profiles") {
            // Suspends until the test resolves the latch. Every backend made by the harness shares
            // this latch, so the profile request stays open until the test, or the Harness
            // destructor, answers it.
            const auto body = co_await profiles->wait();
            co_return network::HttpResponse {200, {}, QByteArray::fromStdString(body)};
        }
        // Returns the scripted provider status only for a GET and only when one is set. Any other
        // request falls through to an empty 204.
        if (path == "/v1/provider" && request.method == "GET" && !providerStatus.isEmpty()) {
            co_return network::HttpResponse {200, {{"Content-Type", "application/json"}}, providerStatus};
        }
        co_return network::HttpResponse {204, {}, {}};
    }
};

// Keeps only the profile ids, in their original order, so lists can be compared by id.
std::vector<std::string> ids(const std::vector<kelvra::vpn::TransportProfile> &profiles)
{
    std::vector<std::string> result;
    for (const auto &p : profiles) {
        result.push_back(p.id);
    }
    return result;
}

// Encodes a host status event that carries only the given state word, with every other field set
// to zero.
kelvra::channels::Value statusEvent(contract::StateWord state)
{
    return contract::encodeStatusEvent({0, 0, 0, 0, 0, state});
}

// Binds an ephemeral localhost port, reads its number and then closes the server, so a later
// connection to that port is refused.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

using Events = std::vector<std::pair<std::string, std::string>>;

// An ads service whose interstitial loads fill or not; a shown ad is closed right away.
struct InterstitialService : ads::AdService {
    // When `fills` is set, each load succeeds; `loads` and `shows` count calls so the tests can
    // assert how many ads were requested and shown.
    bool fills = false;
    int loads = 0;
    int shows = 0;

    struct ClosingAd : ads::FullScreenAd {
        int *shows;
        explicit ClosingAd(int *counter)
            : shows(counter)
        {
        }
        // Counts the show and then dismisses the ad on the next turn of the event loop, as if the
        // user had closed it at once.
        void show(std::function<void()> onDismissed, std::function<void(ads::AdError)>) override
        {
            ++*shows;
            QTimer::singleShot(0, std::move(onDismissed));
        }
        void dispose() override { }
    };

    QCoro::Task<> initialize() override { co_return; }
    // Each load is counted immediately, but the result, either the ad or a no-fill error, arrives
    // only through a zero-delay timer.
    void loadInterstitial(const std::string &, std::function<void(std::shared_ptr<ads::FullScreenAd>)> onLoaded,
        std::function<void(ads::AdError)> onFailed) override
    {
        ++loads;
        // Like a real service: the answer comes later, on the UI loop.
        if (fills) {
            QTimer::singleShot(0, [onLoaded, ad = std::make_shared<ClosingAd>(&shows)] { onLoaded(ad); });
        } else {
            QTimer::singleShot(0, [onFailed] { onFailed(ads::AdError {3, "no fill"}); });
        }
    }
    QCoro::Task<std::optional<ads::AdSize>> anchoredBannerSize(int) override { co_return std::nullopt; }
    std::shared_ptr<ads::EmbeddedAd> createBanner(const std::string &, ads::AdSize) override { return nullptr; }
    std::shared_ptr<ads::EmbeddedAd> createNative(const std::string &, const ads::NativeTemplateStyle &) override
    {
        return nullptr;
    }
};

// An ads service whose start-up answers (or fails) after a set time on the test's clock.
struct TimedStartAdService : InterstitialService {
    ManualClock *clock = nullptr;
    std::chrono::seconds after {0};
    bool fails = false;
    // Sleeps `after` on the test's manual clock, so nothing happens until the test advances it.
    // `clock` must be set before start-up reaches this point.
    QCoro::Task<> initialize() override
    {
        co_await kelvra::async::sleepFor(*clock, after);
        if (fails) {
            throw std::runtime_error("the ads service could not start");
        }
    }
};

// The messenger is declared before the host and the shared objects before `startup`, so each one
// exists by the time it is used during construction.
struct Harness {
    ManualClock clock;
    Journal journal;
    kelvra::channels::Messenger messenger;
    FakeHost host {messenger};
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<ScriptedRemoteConfig> remoteConfig = std::make_shared<ScriptedRemoteConfig>();
    // A single latch serves every backend the harness creates; resolving it answers the pending
    // profile request.
    std::shared_ptr<Latch<std::string>> profiles = Latch<std::string>::create();
    std::optional<RootViewInputs> ui;
    std::unique_ptr<Startup> startup;
    std::vector<QUrl> probePages;
    std::function<void(const RootViewInputs &)> onUi;
    std::shared_ptr<ads::AdService> adService; // none: the platform's (no ads service answers)
    QByteArray providerStatus;

    // Builds the Startup with default settings. The other constructors set one field in their
    // initialiser list before calling init() so that init sees it.
    Harness() { init(); }

    // Builds the StartupEnvironment from this harness. The lambdas capture `this`, so the Harness
    // must outlive `startup`.
    void init()
    {
        // Seeds the device token that objectGraphOrder expects to read back.
        preferences->setString(keys::deviceToken, "token-1");
        remoteConfig->journal = &journal;
        StartupEnvironment env;
        env.clock = &clock;
        env.timers = &clock;
        env.openPreferences = [this] { return preferences; };
        env.initializeCloud = [this] {
            kelvra::cloud::CloudServices services;
            services.analytics = analytics;
            services.remoteConfig = remoteConfig;
            return services;
        };
        env.network.apiHost = "api.test";
        env.network.discoveryNames = {"_relays.test"};
        // Each new transport reads `providerStatus` and the shared latch at the time it is
        // created, not at the time init runs.
        env.network.newTransport = [this] {
            auto backend = std::make_shared<ScriptedBackend>();
            backend->journal = &journal;
            backend->profiles = profiles;
            backend->providerStatus = providerStatus;
            return backend;
        };
        env.timeZoneReader = [] { return std::string("Europe/Berlin"); };
        // Journals "ui started", stores the inputs and then runs the test's `onUi` hook. Tests
        // wait on `ui` to know the UI has started.
        env.startUi = [this](const RootViewInputs &inputs) {
            journal.push_back("ui started");
            ui = inputs;
            if (onUi) {
                onUi(inputs);
            }
        };
        env.messenger = &messenger;
        // Copied here, so the probe pages must be set before init runs, as the vector constructor
        // does.
        env.probePages = probePages;
        env.adService = adService;
        env.version = "1.0.12";
        env.build = 40;
        startup = std::make_unique<Startup>(std::move(env));
    }

    explicit Harness(std::vector<QUrl> pages)
        : probePages(std::move(pages))
    {
        init();
    }

    explicit Harness(QByteArray provider)
        : providerStatus(std::move(provider))
    {
        init();
    }

    explicit Harness(std::shared_ptr<ads::AdService> ads)
        : adService(std::move(ads))
    {
        init();
    }

    // The VPN events so far, in order.
    Events vpnEvents() const
    {
        // Keeps only events whose names begin with "vpn_"; rfind with position 0 acts as a prefix
        // test.
        Events found;
        for (const auto &event : analytics->events) {
            if (event.first.rfind("vpn_", 0) == 0) {
                found.push_back(event);
            }
        }
        return found;
    }

    // First answers any profile fetch still waiting so it can end, then destroys startup, then
    // clears an error hook a test may have set.
    ~Harness()
    {
        profiles->resolve(answer({})); // lets a fetch still in flight end
        startup.reset();
        kelvra::async::setErrorHook({});
    }

    // Returns the journal's size when the entry is missing, so a check of `indexOf(x) <
    // journal.size()` tests whether it is present.
    std::size_t indexOf(const std::string &entry) const
    {
        return std::find(journal.begin(), journal.end(), entry) - journal.begin();
    }
};

} // namespace

// Most slots call run(), keep the returned task alive in `run`, and drive progress with the manual
// clock or by resolving the profile latch.
class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void profileListAfterTheLimit_data()
    {
        QTest::addColumn<bool>("cached");
        QTest::addColumn<bool>("withImported");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty cache: placeholders")
            << false << false << QStringList {"de-fra-1", "nl-ams-1", "us-ash-1"};
        QTest::newRow("cached profiles") << true << false << QStringList {"c1", "c2"};
        QTest::newRow("cached and imported") << true << true << QStringList {"c1", "c2", "link-cdn.example.org-2053"};
        QTest::newRow("imported only") << false << true << QStringList {"link-cdn.example.org-2053"};
    }

    // At 7999 ms the UI has not started. The final 1 ms reaches the 8-second limit and the UI
    // starts with the fallback list, after which the run task has finished.
    void profileListAfterTheLimit()
    {
        QFETCH(bool, cached);
        QFETCH(bool, withImported);
        QFETCH(QStringList, expected);
        Harness h;
        if (cached) {
            h.preferences->setString(keys::profilesCache, answer({entry("c1", "DE"), entry("c2", "NL")}));
        }
        if (withImported) {
            h.preferences->setStringList(keys::importedLinks, {importedLink});
        }
        auto run = h.startup->run();
        h.clock.advance(7999ms);
        QVERIFY(!h.ui);
        h.clock.advance(1ms);
        QVERIFY(h.ui);
        QStringList shown;
        for (const auto &id : ids(h.ui->profiles)) {
            shown << QString::fromStdString(id);
        }
        QCOMPARE(shown, expected);
        QVERIFY(run.isReady());
        // The placeholders carry no config, the second one uses the wsTlsCdn transport and the
        // third has the region "US/Ashburn".
        if (!cached && !withImported) {
            for (const auto &p : h.ui->profiles) {
                QVERIFY(p.config.empty());
            }
            QVERIFY(h.ui->profiles[1].kind == kelvra::vpn::TransportKind::wsTlsCdn);
            QCOMPARE(*h.ui->profiles[2].region, std::string("US/Ashburn"));
        }
    }

    void profileListFromAnAnswer_data()
    {
        QTest::addColumn<QStringList>("answered");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QStringList>("expected");
        const QStringList placeholders {"de-fra-1", "nl-ams-1", "us-ash-1"};
        QTest::newRow("answer") << QStringList {"p1"} << false << QStringList {"p1"};
        QTest::newRow("answer, non-empty cache") << QStringList {"p1"} << true << QStringList {"p1"};
        QTest::newRow("empty answer") << QStringList {} << false << placeholders;
        // The backend withdrew every server: stale ones must not come back from the cache.
        QTest::newRow("empty answer, non-empty cache") << QStringList {} << true << placeholders;
    }

    // Here the answer arrives before the limit, so the list shows the answered profiles as they
    // are. An empty answer shows the placeholders and never the cached profiles.
    void profileListFromAnAnswer()
    {
        QFETCH(QStringList, answered);
        QFETCH(bool, cached);
        QFETCH(QStringList, expected);
        Harness h;
        if (cached) {
            h.preferences->setString(keys::profilesCache, answer({entry("c1", "DE"), entry("c2", "NL")}));
        }
        std::vector<std::string> entries;
        for (const auto &id : answered) {
            entries.push_back(entry(id.toStdString(), "DE"));
        }
        auto run = h.startup->run();
        h.profiles->resolve(answer(entries));
        QTRY_VERIFY(h.ui);
        QStringList shown;
        for (const auto &id : ids(h.ui->profiles)) {
            shown << QString::fromStdString(id);
        }
        QCOMPARE(shown, expected);
    }

    // Lists registrations in order by type plus tag; the two RestClient entries differ only by the
    // "tunnel" tag.
    void objectGraphOrder()
    {
        Harness h;
        auto run = h.startup->run();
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
            {typeid(consent::UmpConsentService), ""},
            {typeid(consent::AttService), ""},
            {typeid(ads::AdMobAdSource), ""},
            {typeid(kelvra::vpn::TransportSelector), ""},
            {typeid(DeviceTimeZone), ""},
            {typeid(kelvra::vpn::ProfileService), ""},
            {typeid(kelvra::importserver::ImportedServers), ""},
            {typeid(kelvra::notifications::PushService), ""},
            {typeid(kelvra::support::SupportReportApi), ""},
            {typeid(kelvra::privateserver::PrivateServerApi), ""},
            {typeid(kelvra::sharing::SharingApi), ""},
            {typeid(kelvra::sharing::SharingEngine), ""},
            {typeid(kelvra::sharing::SharingController), ""},
        };
        QVERIFY(order == expected);
        auto &locator = h.startup->locator();
        // The ImportedServers registered in the locator must be the same object the ProfileService
        // uses, not a second copy.
        QVERIFY(locator.get<kelvra::importserver::ImportedServers>().get()
            == &locator.get<kelvra::vpn::ProfileService>()->importedServers());
        QCOMPARE(h.startup->timeZone(), std::string("Europe/Berlin"));
        QCOMPARE(*h.startup->deviceToken(), std::string("token-1"));
        // This build reports "android" as its push platform.
        QCOMPARE(Startup::pushPlatform(), std::string("android"));
    }

    void warmUpAfterTheUi()
    {
        Harness h;
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "DE")}));
        QTRY_VERIFY(h.ui);

        // Relay refresh (discovery, then probes of every known host), then the remote
        // configuration.
        QTRY_VERIFY(h.indexOf("remote configuration fetch") < h.journal.size());
        // The warm-up begins only after the UI has started: relay discovery first, then the remote
        // configuration fetch.
        QVERIFY(h.indexOf("ui started") < h.indexOf("GET /v1/net/resolve"));
        QVERIFY(h.indexOf("GET /v1/net/resolve") < h.indexOf("remote configuration fetch"));
        QCOMPARE(h.startup->locator().get<relay::RelayResolver>()->endpoints().size(), std::size_t(2));

        // No ads or consent service answers on this platform: the bring-up ends softly.
        QVERIFY(!h.startup->adsSdkInitialised());
        auto consentService = h.startup->locator().get<consent::UmpConsentService>();
        // With no consent service present, resolving the consent status yields notRequired.
        QCOMPARE(kelvra::testing::runTask(consentService->resolve()), consent::ConsentStatus::notRequired);
    }

    // What the diagnostics screen reads on this computer, which has no ads or consent service: the
    // ads service never started and no ad may be requested; consent is unknown until the screen's
    // retry asks, and then resolves as not required, with no error.
    void theDiagnosticsReadTheAdChainAsThisComputerHasIt()
    {
        Harness h;
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "DE")}));
        QTRY_VERIFY(h.ui);
        // Sixty seconds passes every time limit in the ads bring-up; the short real wait lets the
        // steps those timers release run.
        h.clock.advance(60s); // past every limit of the warm-up's ads bring-up
        QTest::qWait(20);

        const auto opened = h.ui->screens.collectAdDiagnostics();
        QCOMPARE(opened.sdkInitialised, false);
        QCOMPARE(opened.consentStatus, std::string("unknown"));
        QCOMPARE(opened.canRequestAds, false);
        QCOMPARE(opened.attempts, 0);
        QVERIFY(!opened.formAvailable);
        QCOMPARE(
            opened.firstBrokenLink(), std::optional<std::string>("The Mobile Ads SDK never finished initialising."));

        // The screen's retry runs the consent step once more, which raises attempts to one and
        // records no error.
        runTask(h.ui->screens.retryAdBringUp());
        const auto retried = h.ui->screens.collectAdDiagnostics();
        QCOMPARE(retried.sdkInitialised, false);
        QCOMPARE(retried.consentStatus, std::string("notRequired"));
        QCOMPARE(retried.canRequestAds, false);
        QCOMPARE(retried.attempts, 1);
        QVERIFY(!retried.lastError);
        QVERIFY(!retried.formShown);
    }

    // The ads service's start-up counts only within its 30 seconds: a late answer or a late
    // failure leaves the ads uninitialised for the rest of the run, and nothing escapes.
    void theAdsStartUpCountsOnlyWithinItsLimit_data()
    {
        QTest::addColumn<int>("afterSeconds");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("initialised");
        QTest::newRow("started in time") << 5 << false << true;
        QTest::newRow("failed in time") << 5 << true << false;
        QTest::newRow("started late") << 31 << false << false;
        QTest::newRow("failed late") << 31 << true << false;
    }

    // The error hook is installed only after the UI has started and counts exceptions that escape
    // detached tasks. With 31 s, the answer or failure arrives after the 30-second limit, so it
    // leaves the ads uninitialised and raises nothing.
    void theAdsStartUpCountsOnlyWithinItsLimit()
    {
        QFETCH(int, afterSeconds);
        QFETCH(bool, fails);
        QFETCH(bool, initialised);
        auto service = std::make_shared<TimedStartAdService>();
        service->after = std::chrono::seconds(afterSeconds);
        service->fails = fails;
        Harness h {std::shared_ptr<ads::AdService>(service)};
        // Set after the Harness exists, because the clock lives inside it, but before run(), so
        // initialize can sleep on it.
        service->clock = &h.clock;
        int escaped = 0;
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "DE")}));
        QTRY_VERIFY(h.ui);
        kelvra::async::setErrorHook([&escaped](std::exception_ptr) { ++escaped; });
        h.clock.advance(std::chrono::seconds(afterSeconds));
        QTest::qWait(20);
        h.clock.advance(60s);
        QTest::qWait(20);
        QCOMPARE(h.startup->adsSdkInitialised(), initialised);
        QCOMPARE(h.startup->collectAdDiagnostics().sdkInitialised, initialised);
        QCOMPARE(escaped, 0);
    }

    void theGateKeepsThePolicyHeldAtStartUp()
    {
        Harness h;
        // Activated by an earlier run's fetch.
        h.remoteConfig->active["ad_policy"] = R"({"placements":{"homeBanner":{"enabled":true}}})";
        h.remoteConfig->fetched["ad_policy"] = R"({"placements":{"serverListNative":{"enabled":true}}})";
        auto run = h.startup->run();
        h.profiles->resolve(answer({}));
        QTRY_VERIFY(h.ui);
        auto gate = h.startup->locator().get<ads::AdGate>();
        auto service = h.startup->locator().get<RemoteConfigService>();
        QVERIFY(gate->policy().policyFor(ads::AdPlacement::homeBanner).enabled);
        QCOMPARE(service->adPolicyText(), h.remoteConfig->fetched["ad_policy"]); // refreshed meanwhile
        // The AdPolicy registered in the locator equals the policy the gate holds.
        QVERIFY(*h.startup->locator().get<ads::AdPolicy>() == gate->policy());
    }

    void controllerHooks()
    {
        Harness h;
        auto run = h.startup->run();
        // p1 has an empty region, which becomes null, so its success event carries only the
        // transport.
        h.profiles->resolve(answer({entry("p1", "", "wsTlsCdn"), entry("p2", "NL")}));
        QTRY_VERIFY(h.ui);
        h.startup->onConnectAttempt();
        h.startup->onConnectFailure("timeout");
        h.startup->onDisconnected(61);
        // Given 1'700'000'123'456'789 µs, the stored connectedSinceMs is 1'700'000'123'456, with
        // the microseconds dropped.
        const auto since = kelvra::Clock::WallTime(std::chrono::microseconds(1'700'000'123'456'789LL));
        h.startup->onConnected("p1", since);
        h.startup->onConnected("p2", since);
        QCOMPARE(*h.preferences->getString(keys::lastProfileId), std::string("p2"));
        QCOMPARE(*h.preferences->getInt(keys::connectedSinceMs), 1'700'000'123'456LL);
        // Two onConnected calls bring the count to 2, and lastProfileId holds the most recent
        // profile.
        QCOMPARE(*h.preferences->getInt(keys::reviewOkConnects), 2);
        QCOMPARE(h.analytics->events,
            (std::vector<std::pair<std::string, std::string>> {{"vpn_connect_attempt", "{}"},
                {"vpn_connect_failure", R"({"reason":"timeout"})"}, {"vpn_disconnect", R"({"session_seconds":61})"},
                {"vpn_connect_success", R"({"transport":"wsTlsCdn"})"},
                {"vpn_connect_success", R"({"region":"NL","transport":"vlessReality"})"}}));
    }

    // The VPN controller's connected flag blocks sharing, and the UI gets the sharing state.
    void sharingFollowsTheConsumerFlag()
    {
        Harness h;
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "DE")}));
        QTRY_VERIFY(h.ui);
        auto sharing = h.startup->locator().get<kelvra::sharing::SharingController>();
        QCOMPARE(h.ui->sharing, sharing.get());
        QVERIFY(h.ui->sharingApi != nullptr);
        // Calls the controller's hook directly; a true value sets the sharing block and a false
        // value clears it.
        h.startup->controller()->hooks().onConsumerChanged(true);
        QVERIFY(sharing->state().blocked.has_value());
        h.startup->controller()->hooks().onConsumerChanged(false);
        QVERIFY(!sharing->state().blocked.has_value());
    }

    // The backend still has this device sharing (an earlier run) and answers at once. The warm-up's
    // refresh may restart the host's sharing mode only once the adoption has said whether a
    // tunnel of that run is still up: never while this computer is connected.
    void theWarmUpSharingRefreshWaitsForTheAdoption_data()
    {
        QTest::addColumn<bool>("tunnelUp");
        QTest::newRow("tunnel still up: sharing stays off") << true;
        QTest::newRow("no tunnel: sharing comes back") << false;
    }

    void theWarmUpSharingRefreshWaitsForTheAdoption()
    {
        QFETCH(bool, tunnelUp);
        // The provider status says this device is still sharing.
        Harness h(QByteArray(R"({"sharing":true,"portalHost":"portal.test","portalPort":443,"uuid":"u-1"})"));
        // When the tunnel is up, the host pushes a connected event while it answers
        // initializeVless, which is how the adoption finds a running tunnel.
        h.host.answers["initializeVless"] = [&h, tunnelUp](const kelvra::channels::Value &) {
            if (tunnelUp) {
                h.host.pushEvent(statusEvent(contract::StateWord::connected));
            }
            return kelvra::channels::Reply::success();
        };
        h.host.answers["startSharing"]
            = [](const kelvra::channels::Value &) { return kelvra::channels::Reply::success(); };
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "DE")}));
        QTRY_VERIFY(h.ui);
        auto sharing = h.startup->locator().get<kelvra::sharing::SharingController>();
        const auto sharingStarts
            = [&h] { return std::count(h.host.timeline.begin(), h.host.timeline.end(), "startSharing"); };
        if (tunnelUp) {
            QTRY_COMPARE(h.startup->controller()->state().phase, VpnPhase::connected);
            // A short real wait gives the refresh a chance to start sharing, which it must not do
            // while connected.
            QTest::qWait(50);
            QCOMPARE(sharingStarts(), 0);
            QVERIFY(sharing->state().blocked.has_value());
            QCOMPARE(sharing->state().role, kelvra::sharing::SharingRole::consumer);
            return;
        }
        QTRY_VERIFY(std::count(h.host.timeline.begin(), h.host.timeline.end(), "initializeVless") >= 1);
        QCOMPARE(sharingStarts(), 0);
        // Advancing 2 s lets the up check's wait run out, so no tunnel is found and the sharing
        // refresh may start the host's sharing mode.
        h.clock.advance(2s); // the up check's wait: no tunnel
        QTRY_COMPARE(sharingStarts(), 1);
        QTRY_COMPARE(sharing->state().role, kelvra::sharing::SharingRole::provider);
    }

    // An input queued while the UI starts already finds the controller's hooks set.
    void hooksAreSetBeforeTheFirstInput_data()
    {
        QTest::addColumn<bool>("startRefused");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("the tunnel comes up, then the user disconnects")
            << false << QStringList {"vpn_connect_attempt", "vpn_connect_success", "vpn_disconnect"};
        QTest::newRow("the host refuses the start")
            << true << QStringList {"vpn_connect_attempt", "vpn_connect_failure"};
    }

    void hooksAreSetBeforeTheFirstInput()
    {
        QFETCH(bool, startRefused);
        QFETCH(QStringList, expected);
        Harness h;
        h.host.answers["requestPermission"]
            = [](const kelvra::channels::Value &) { return kelvra::channels::Reply::success(true); };
        if (startRefused) {
            h.host.answers["startVless"] = [](const kelvra::channels::Value &) {
                return kelvra::channels::Reply::error("VPN_ERROR", "refused");
            };
        }
        // Queues a toggle behind startUi, so it runs as the first input after the UI starts. Its
        // events prove the controller's hooks were already set.
        h.onUi = [](const RootViewInputs &inputs) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [inputs] { kelvra::async::detach(inputs.controller->toggle(inputs.profiles)); }, Qt::QueuedConnection);
        };
        auto run = h.startup->run();
        h.profiles->resolve(answer({dialable("p1", "NL")}));
        QTRY_VERIFY(h.ui);
        QVERIFY(h.ui->controller == h.startup->controller());
        QVERIFY(h.ui->controller != nullptr);
        auto &controller = *h.startup->controller();

        if (startRefused) {
            QTRY_COMPARE(controller.state().phase, VpnPhase::failed);
            QVERIFY(std::count(h.host.timeline.begin(), h.host.timeline.end(), "startVless") == 1);
        } else {
            QTRY_VERIFY(std::count(h.host.timeline.begin(), h.host.timeline.end(), "startVless") == 1);
            h.host.pushEvent(statusEvent(contract::StateWord::connecting));
            h.host.pushEvent(statusEvent(contract::StateWord::connected));
            QTRY_COMPARE(controller.state().phase, VpnPhase::connected);
            // Lets the ad step's timers run out before the second toggle disconnects the tunnel.
            h.clock.advance(20s); // past the ad step's limits
            // Keeps the toggle's task in `second` so it stays alive while the QTRY below waits.
            auto second = controller.toggle(h.ui->profiles);
            QTRY_COMPARE(controller.state().phase, VpnPhase::disconnected);
        }
        QStringList names;
        for (const auto &event : h.vpnEvents()) {
            // Leaves out the post-connect probe events, which start with "vpn_tunnel_", so only
            // the connection events are compared.
            if (event.first.rfind("vpn_tunnel_", 0) != 0) {
                names << QString::fromStdString(event.first);
            }
        }
        QCOMPARE(names, expected);
    }

    // A tunnel an earlier run left up is taken over at start with what that run stored.
    void aRunningTunnelIsAdoptedAtStart_data()
    {
        QTest::addColumn<bool>("tunnelUp");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("expectedProfile");
        QTest::newRow("up, with the stored profile and time") << true << true << "p2";
        QTest::newRow("up, nothing stored: the first profile, no time") << true << false << "p1";
        QTest::newRow("down: nothing is adopted") << false << true << "";
    }

    void aRunningTunnelIsAdoptedAtStart()
    {
        QFETCH(bool, tunnelUp);
        QFETCH(bool, stored);
        QFETCH(QString, expectedProfile);
        Harness h;
        // Stored in milliseconds; when the tunnel is adopted, connectedSince must equal this
        // value.
        const std::int64_t sinceMs = 1'700'000'000'123;
        if (stored) {
            h.preferences->setString(keys::lastProfileId, "p2");
            h.preferences->setInt(keys::connectedSinceMs, sinceMs);
        }
        h.host.answers["initializeVless"] = [&h, tunnelUp](const kelvra::channels::Value &) {
            if (tunnelUp) {
                h.host.pushEvent(statusEvent(contract::StateWord::connected));
            }
            return kelvra::channels::Reply::success();
        };
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "DE"), entry("p2", "NL")}));
        QTRY_VERIFY(h.ui);
        auto &controller = *h.startup->controller();
        if (!tunnelUp) {
            QTRY_VERIFY(std::count(h.host.timeline.begin(), h.host.timeline.end(), "initializeVless") >= 1);
            // With no connected event pushed, the up check waits 2 s and the controller stays
            // disconnected.
            h.clock.advance(2s); // the up check's wait
            QTest::qWait(50);
            QCOMPARE(controller.state().phase, VpnPhase::disconnected);
            return;
        }
        QTRY_COMPARE(controller.state().phase, VpnPhase::connected);
        QCOMPARE(QString::fromStdString(controller.state().profile->id), expectedProfile);
        if (stored) {
            QVERIFY(controller.state().connectedSince == kelvra::Clock::WallTime(std::chrono::milliseconds(sinceMs)));
        } else {
            QVERIFY(!controller.state().connectedSince);
        }
        QVERIFY(h.indexOf("ui started") < h.journal.size());
        // Adopting a tunnel must not log any "vpn_" event, since it is not a new connection.
        QVERIFY(h.vpnEvents().empty()); // an adoption is no new connection
    }

    // After a connect the two probe pages are asked for 3 s later; the outcome is reported with
    // the region of the profile that connected.
    void thePostConnectProbeIsReported_data()
    {
        QTest::addColumn<QString>("secondPath");
        QTest::addColumn<bool>("firstRefused");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("parameters");
        QTest::newRow("both pages answer") << "/ok" << false << "vpn_tunnel_usable"
                                           << R"({"millis":0,"region":"NL"})";
        QTest::newRow("one page missing") << "/404" << false << "vpn_tunnel_partial"
                                          << R"({"stage":"http","region":"NL"})";
        QTest::newRow("nothing reachable") << "/ok" << true << "vpn_tunnel_dead"
                                           << R"({"stage":"connect","region":"NL"})";
    }

    void thePostConnectProbeIsReported()
    {
        QFETCH(QString, secondPath);
        QFETCH(bool, firstRefused);
        QFETCH(QString, event);
        QFETCH(QString, parameters);
        // The fixture answers 404 for /404 and 204 for every other path.
        kelvra::testing::HttpFixture pages([](const kelvra::testing::FixtureRequest &request) {
            if (request.path == "/404") {
                return kelvra::testing::FixtureResponse::text(404, "missing");
            }
            return kelvra::testing::FixtureResponse::text(204, "");
        });
        // Points at a closed port, so both probes fail at the connect stage in the "nothing
        // reachable" row.
        const QUrl refused(QStringLiteral("http://127.0.0.1:%1/ok").arg(closedPort()));
        const QUrl first = firstRefused ? refused : QUrl(pages.origin() + "/ok");
        const QUrl second = firstRefused ? refused : QUrl(pages.origin() + secondPath);
        Harness h({first, second});
        auto run = h.startup->run();
        h.profiles->resolve(answer({entry("p1", "NL")}));
        QTRY_VERIFY(h.ui);

        // Reports a connect directly, which starts the post-connect sequence without a host.
        h.startup->onConnected("p1", h.clock.wallNow());
        // At 2999 ms no page has been requested; the next 1 ms reaches the 3-second delay.
        h.clock.advance(2999ms);
        QTest::qWait(50);
        QVERIFY(pages.requests().isEmpty());
        h.clock.advance(1ms);
        // Two events are expected: vpn_connect_success from onConnected, then the probe's outcome.
        // The manual clock does not move during the probe, so millis is 0.
        QTRY_VERIFY(h.vpnEvents().size() == 2);
        QCOMPARE(
            h.vpnEvents().back(), (std::pair<std::string, std::string>(event.toStdString(), parameters.toStdString())));
    }

    // The ad step after a connect asks the ad source: an interstitial it loaded is shown over the
    // running tunnel and recorded; a load that found none shows nothing.
    void theConnectAdComesFromTheAdSource_data()
    {
        QTest::addColumn<bool>("fills");
        QTest::newRow("the source loads an ad: it is shown") << true;
        QTest::newRow("the source has none: nothing is shown") << false;
    }

    void theConnectAdComesFromTheAdSource()
    {
        QFETCH(bool, fills);
        auto service = std::make_shared<InterstitialService>();
        service->fills = fills;
        Harness h(service);
        h.host.answers["requestPermission"]
            = [](const kelvra::channels::Value &) { return kelvra::channels::Reply::success(true); };
        auto run = h.startup->run();
        h.profiles->resolve(answer({dialable("p1", "NL")}));
        QTRY_VERIFY(h.ui);
        auto &controller = *h.startup->controller();
        auto toggling = controller.toggle(h.ui->profiles);
        QTRY_VERIFY(std::count(h.host.timeline.begin(), h.host.timeline.end(), "startVless") == 1);
        h.host.pushEvent(statusEvent(contract::StateWord::connecting));
        h.host.pushEvent(statusEvent(contract::StateWord::connected));
        QTRY_COMPARE(controller.state().phase, VpnPhase::connected);
        // Right after the connect an ad is pending but none has been loaded; loading waits for the
        // settle delay.
        QVERIFY(controller.adPending());
        QCOMPARE(service->loads, 0);

        h.clock.advance(4s); // the settle delay
        QTRY_VERIFY(!controller.adPending());
        QCOMPARE(service->loads, 1);
        QCOMPARE(service->shows, fills ? 1 : 0);
        // A shown ad is counted for the connectInterstitial placement only when the source filled.
        QCOMPARE(controller.adState().sessionCounts.count(ads::AdPlacement::connectInterstitial) == 1, fills);
        QCOMPARE(controller.state().phase, VpnPhase::connected);
        // Runs the first toggle to completion so its task does not outlive the test.
        runTask(std::move(toggling));
    }

    void markOnceIsATestAndSet()
    {
        Harness h;
        auto run = h.startup->run();
        // The first call returns false and stores the key as true; any later call returns true.
        QCOMPARE(runTask(h.startup->markOnce("kelvra.push.permission_asked")), false);
        QCOMPARE(*h.preferences->getBool("kelvra.push.permission_asked"), true);
        QCOMPARE(runTask(h.startup->markOnce("kelvra.push.permission_asked")), true);
        // The profile latch was never resolved; advancing 8 s reaches the limit so the run can
        // finish.
        h.clock.advance(8s);
    }
};

// Runs the tests under a QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(StartupTest)
#include "startup_test.moc"
