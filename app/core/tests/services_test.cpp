// Analytics event names and parameters, remote configuration (defaults, a fetched ad policy text that
// takes effect at the next launch), the review prompt, the device time zone, and the bounded
// JSON-lines files behind analytics and error reports.

#include "core/analytics/analytics_service.h"
#include "core/config/remote_config_service.h"
#include "core/preference_keys.h"
#include "core/review/review_prompt.h"
#include "core/time/device_time_zone.h"
#include "kelvra/cloud/cloud_services.h"
#include "kelvra/system/log.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"
#include "kelvra/testing/temp_dir.h"

#include <QTest>
#include <fstream>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;
using namespace kelvra::app;
using kelvra::MemoryPreferences;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::ManualClock;
using kelvra::testing::runTask;

namespace {

// Stands for the ad policy's built-in text, which the monetization feature supplies.
const char *adPolicyDefault = R"({"globalFullScreenCooldownSeconds":45})";

// Test double for the cloud analytics backend. Each event is stored as its name plus its
// parameters dumped to compact JSON text, so tests compare exact text, including key order, which
// ordered_json keeps as inserted. When failing is set, logEvent throws before recording anything;
// this is how the tests show that AnalyticsService catches and prints backend errors.
struct RecordingAnalytics : kelvra::cloud::Analytics {
    std::vector<std::pair<std::string, std::string>> events; // name, parameters as JSON text
    bool failing = false;
    void logEvent(const std::string &name, const nlohmann::ordered_json &parameters) override
    {
        if (failing) {
            throw std::runtime_error("quota");
        }
        events.emplace_back(name, parameters.dump());
    }
    // Screen views are stored under the name "screen_view", with the screen name in the parameters
    // slot; this path ignores failing and never throws.
    void logScreenView(const std::string &screenName) override { events.emplace_back("screen_view", screenName); }
};

// While an instance lives, every line printed through kelvra::log is collected into lines, and the
// destructor resets the sink to an empty function. The sink lambda captures this, so the object
// must stay where it was built and must outlive any code that prints.
struct PrintCapture {
    PrintCapture()
    {
        kelvra::log::setPrintSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~PrintCapture() { kelvra::log::setPrintSink({}); }
    std::vector<std::string> lines;
};

// Test double for the store's review API. available is what isAvailable answers, failing makes
// requestReview throw before counting, and requests counts only the requests that succeeded.
struct ScriptedStore : StoreReview {
    bool available = true;
    bool failing = false;
    bool answersLater = false; // the answer comes from the event loop, as a real store's does
    int requests = 0;
    QCoro::Task<bool> isAvailable() override
    {
        // Sleeping 1 ms makes the answer arrive through the event loop rather than at once, so the
        // prompt must wait on the task instead of assuming a synchronous result.
        if (answersLater) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        co_return available;
    }
    QCoro::Task<> requestReview() override
    {
        if (failing) {
            throw std::runtime_error("store gone");
        }
        ++requests;
        co_return;
    }
};

// A missing or unreadable file gives an empty vector, because getline fails on the first read and
// the loop body never runs.
std::vector<std::string> readLines(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Builds cloud services whose state lives under dir and whose time comes from clock. The clock is
// stored by address, so it must outlive the returned services; every test declares its clock
// before calling this. An empty url is what the no-URL test uses to show that defaults are kept.
kelvra::cloud::CloudServices cloudIn(
    const std::filesystem::path &dir, const std::string &url, const kelvra::Clock &clock)
{
    kelvra::cloud::CloudSettings settings;
    settings.stateDir = dir;
    settings.remoteConfigUrl = url;
    settings.clock = &clock;
    return kelvra::cloud::initializeCloudServices({}, settings);
}

} // namespace

class ServicesTest : public QObject {
    Q_OBJECT

private slots:
    // Each row is a call on AnalyticsService, the event name it must produce and the exact
    // parameter JSON. The rows pin down the rules: empty strings and nullopt values are left out,
    // for example connectSuccess("", "wsTlsCdn") gives only transport. Zero numbers are kept, so
    // disconnect(0) gives session_seconds 0. Keys appear in argument order, so millis comes before
    // region.
    void analyticsEvents_data()
    {
        QTest::addColumn<std::function<QCoro::Task<>(AnalyticsService &)>>("send");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parameters");
        using Send = std::function<QCoro::Task<>(AnalyticsService &)>;
        QTest::newRow("attempt") << Send([](auto &a) { return a.connectAttempt(); }) << "vpn_connect_attempt"
                                 << "{}";
        QTest::newRow("success, both") << Send([](auto &a) { return a.connectSuccess("DE/Frankfurt", "vlessReality"); })
                                       << "vpn_connect_success"
                                       << R"({"region":"DE/Frankfurt","transport":"vlessReality"})";
        QTest::newRow("success, empty region")
            << Send([](auto &a) { return a.connectSuccess("", "wsTlsCdn"); }) << "vpn_connect_success"
            << R"({"transport":"wsTlsCdn"})";
        QTest::newRow("success, nothing")
            << Send([](auto &a) { return a.connectSuccess("", ""); }) << "vpn_connect_success"
            << "{}";
        QTest::newRow("failure without reason")
            << Send([](auto &a) { return a.connectFailure(""); }) << "vpn_connect_failure"
            << "{}";
        QTest::newRow("failure") << Send([](auto &a) { return a.connectFailure("permissionDenied"); })
                                 << "vpn_connect_failure"
                                 << R"({"reason":"permissionDenied"})";
        QTest::newRow("disconnect") << Send([](auto &a) { return a.disconnect(0); }) << "vpn_disconnect"
                                    << R"({"session_seconds":0})";
        QTest::newRow("usable without time")
            << Send([](auto &a) { return a.tunnelUsable(std::nullopt, "NL"); }) << "vpn_tunnel_usable"
            << R"({"region":"NL"})";
        QTest::newRow("usable") << Send([](auto &a) { return a.tunnelUsable(120, "NL"); }) << "vpn_tunnel_usable"
                                << R"({"millis":120,"region":"NL"})";
        QTest::newRow("partial") << Send([](auto &a) { return a.tunnelPartial("https", ""); }) << "vpn_tunnel_partial"
                                 << R"({"stage":"https"})";
        QTest::newRow("dead") << Send([](auto &a) { return a.tunnelDead("dns", "US"); }) << "vpn_tunnel_dead"
                              << R"({"stage":"dns","region":"US"})";
        QTest::newRow("server selected") << Send([](auto &a) { return a.serverSelected("US"); }) << "server_selected"
                                         << R"({"region":"US"})";
        // A missing error code drops the error_code key. When a code is given, as 3 in the next
        // row, it sits between filled and millis.
        QTest::newRow("ad filled") << Send([](auto &a) {
            return a.adLoadResult("homeBanner", "banner", true, std::nullopt, 350);
        }) << "ad_load_result"
                                   << R"({"placement":"homeBanner","format":"banner","filled":true,"millis":350})";
        QTest::newRow("ad failed with a code")
            << Send([](auto &a) { return a.adLoadResult("connectInterstitial", "interstitial", false, 3, 90); })
            << "ad_load_result"
            << R"({"placement":"connectInterstitial","format":"interstitial","filled":false,"error_code":3,"millis":90})";
    }

    // Each row must produce exactly one event, with no extra screen views or duplicates.
    void analyticsEvents()
    {
        QFETCH(std::function<QCoro::Task<>(AnalyticsService &)>, send);
        QFETCH(QString, name);
        QFETCH(QString, parameters);
        auto recorder = std::make_shared<RecordingAnalytics>();
        AnalyticsService service(recorder);
        runTask(send(service));
        QCOMPARE(recorder->events.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(recorder->events[0].first), name);
        QCOMPARE(QString::fromStdString(recorder->events[0].second), parameters);
    }

    // Covers two failure paths. The first is a backend whose logEvent throws: the error is printed
    // as "[analytics] <event> failed: <message>" and not rethrown. The second is a factory that
    // throws inside create: instance() is then null, one "unavailable" line is printed, and later
    // calls do nothing. The exact two-line comparison also proves that the no-op call prints
    // nothing.
    void analyticsFailuresArePrintedNotThrown()
    {
        PrintCapture printed;
        auto recorder = std::make_shared<RecordingAnalytics>();
        recorder->failing = true;
        AnalyticsService service(recorder);
        runTask(service.connectAttempt());
        auto unavailable = AnalyticsService::create(
            []() -> std::shared_ptr<kelvra::cloud::Analytics> { throw std::runtime_error("no analytics here"); });
        QVERIFY(!unavailable->instance());
        runTask(unavailable->connectAttempt()); // a silent no-op
        QCOMPARE(printed.lines,
            (std::vector<std::string> {
                "[analytics] vpn_connect_attempt failed: quota", "[analytics] unavailable: no analytics here"}));
    }

    // With cloud services built from settings, analytics events go to state/analytics.jsonl as one
    // JSON object per line, holding timeMs from the manual clock's starting wall time, the event
    // name and its parameters. Errors go to state/errors.jsonl with fatal written before error,
    // and the check requires that file to be readable and writable by its owner only.
    void eventsAndErrorsLandInBoundedFiles()
    {
        kelvra::testing::TempDir dir;
        ManualClock clock;
        auto cloud = cloudIn(dir.path() / "state", "", clock);
        AnalyticsService analytics(cloud.analytics);
        runTask(analytics.connectSuccess("DE/Frankfurt", "vlessReality"));
        cloud.crashReporter->recordError("boom", "at main", true, {"library: qml"});
        const auto events = readLines(dir.path() / "state" / "analytics.jsonl");
        QCOMPARE(events.size(), std::size_t(1));
        QCOMPARE(events[0],
            std::string(R"({"timeMs":1700000000000,"event":"vpn_connect_success","parameters":)"
                        R"({"region":"DE/Frankfurt","transport":"vlessReality"}})"));
        const auto errors = readLines(dir.path() / "state" / "errors.jsonl");
        QCOMPARE(errors.size(), std::size_t(1));
        QVERIFY(errors[0].find(R"("fatal":true,"error":"boom")") != std::string::npos);
        QCOMPARE(
            std::filesystem::status(dir.path() / "state" / "errors.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // Each appended line is 36 characters plus a newline, 37 bytes. Two lines take 74 bytes
        // and a third would take 111, so with a 100-byte limit the file rotates to b.jsonl.1. Both
        // files must stay within the limit, and the newest line (n 9) must be last in the live
        // file.
        kelvra::cloud::RotatingJsonLinesFile bounded(dir.path() / "b.jsonl", 100);
        for (int i = 0; i < 10; ++i) {
            bounded.append({{"n", i}, {"pad", std::string(20, 'x')}});
        }
        QVERIFY(std::filesystem::file_size(dir.path() / "b.jsonl") <= 100);
        QVERIFY(std::filesystem::file_size(dir.path() / "b.jsonl.1") <= 100);
        QCOMPARE(readLines(dir.path() / "b.jsonl").back(), std::string(R"({"n":9,"pad":"xxxxxxxxxxxxxxxxxxxx"})"));
    }

    // With no URL, refresh leaves the built-in values in place: min_supported_build "0", an empty
    // transport_override, and ad_policy equal to the text given to RemoteConfigService.
    void remoteConfigurationKeepsItsDefaultsWithoutAUrl()
    {
        kelvra::testing::TempDir dir;
        ManualClock clock;
        auto cloud = cloudIn(dir.path(), "", clock);
        RemoteConfigService service(cloud.remoteConfig, adPolicyDefault);
        runTask(service.loadCachedOrDefaults());
        runTask(service.refresh());
        QCOMPARE(service.adPolicyText(), std::string(adPolicyDefault));
        QCOMPARE(cloud.remoteConfig->getString("min_supported_build"), std::string("0"));
        QCOMPARE(cloud.remoteConfig->getString("transport_override"), std::string(""));
        QCOMPARE(cloud.remoteConfig->getString("ad_policy"), std::string(adPolicyDefault));
        // Without a remote config backend, adPolicyText is empty rather than the default given to
        // the constructor.
        QCOMPARE(RemoteConfigService(nullptr, adPolicyDefault).adPolicyText(), std::string());
    }

    // The served ad_policy is an object, and adPolicyText hands it over as compact JSON text. A
    // second run over the same state directory starts from the cached fetched text, not from the
    // default, and makes no request of its own.
    void aFetchedPolicyTakesEffectAtTheNextLaunch()
    {
        QByteArray served = R"({"ad_policy":{"placements":{"homeBanner":{"enabled":true}}}})";
        HttpFixture server([&](const FixtureRequest &) { return FixtureResponse::json(200, served); });
        kelvra::testing::TempDir dir;
        ManualClock clock;
        const auto url = (server.origin() + "/config.json").toStdString();
        const std::string fetched = R"({"placements":{"homeBanner":{"enabled":true}}})";

        auto firstRun = cloudIn(dir.path(), url, clock);
        RemoteConfigService first(firstRun.remoteConfig, adPolicyDefault);
        runTask(first.loadCachedOrDefaults());
        const auto atStartup = first.adPolicyText();
        runTask(first.refresh());
        QCOMPARE(atStartup, std::string(adPolicyDefault));
        QCOMPARE(first.adPolicyText(), fetched);

        auto secondRun = cloudIn(dir.path(), url, clock);
        RemoteConfigService second(secondRun.remoteConfig, adPolicyDefault);
        runTask(second.loadCachedOrDefaults());
        QCOMPARE(second.adPolicyText(), fetched);

        // Within the hour no new fetch is made; the text is handed over as it came.
        served = R"({"ad_policy":"[1,2]"})";
        // The last fetch time survives into the second run through the state directory, so this
        // refresh, made at the same clock time, sends no request and the count stays at 1.
        runTask(second.refresh());
        QCOMPARE(server.requests().size(), 1);
        // Exactly 3600 s after the last fetch is enough for a new request. The served string
        // "[1,2]" is handed over as it stands, not parsed as an array.
        clock.advance(3600s);
        runTask(second.refresh());
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(second.adPolicyText(), std::string("[1,2]"));
        // A body that is not JSON fails the fetch. The earlier text stays, and the refresh neither
        // throws nor clears anything.
        served = "oops";
        clock.advance(3600s);
        runTask(second.refresh()); // a failed fetch changes nothing and does not throw
        QCOMPARE(second.adPolicyText(), std::string("[1,2]"));
    }

    // A string value "{}" is passed through as text. Later, a document with 100000 nested arrays
    // is fetched (the request count reaches 2) but refused as a whole, so the earlier value stays.
    void aDeeplyNestedRemoteDocumentIsRefused()
    {
        QByteArray served = R"({"ad_policy":"{}"})";
        HttpFixture server([&](const FixtureRequest &) { return FixtureResponse::json(200, served); });
        kelvra::testing::TempDir dir;
        ManualClock clock;
        auto cloud = cloudIn(dir.path(), (server.origin() + "/config.json").toStdString(), clock);
        RemoteConfigService service(cloud.remoteConfig, adPolicyDefault);
        runTask(service.loadCachedOrDefaults());
        runTask(service.refresh());
        QCOMPARE(service.adPolicyText(), std::string("{}"));

        // A document nested 100000 levels deep is refused; the values fetched before stay.
        served = R"({"ad_policy":)" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + "}";
        clock.advance(3600s);
        runTask(service.refresh());
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(service.adPolicyText(), std::string("{}"));
    }

    // Rows fix the thresholds: one recorded connection is not enough and two are. A previous ask
    // 89 days ago blocks a new one and 90 days allows it. An unavailable store blocks asking
    // whether it answers at once or later.
    void reviewPrompt_data()
    {
        QTest::addColumn<int>("connects");
        QTest::addColumn<int>("askedDaysAgo"); // -1: never
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("answersLater");
        QTest::addColumn<bool>("asks");
        QTest::newRow("one connection") << 1 << -1 << true << false << false;
        QTest::newRow("two, never asked") << 2 << -1 << true << false << true;
        QTest::newRow("asked 89 days ago") << 5 << 89 << true << false << false;
        QTest::newRow("asked 90 days ago") << 5 << 90 << true << false << true;
        QTest::newRow("store unavailable") << 2 << -1 << false << false << false;
        QTest::newRow("store answers later: available") << 2 << -1 << true << true << true;
        QTest::newRow("store answers later: unavailable") << 2 << -1 << false << true << false;
    }

    // Connections are recorded first, and only then is the last-asked time back-dated by days
    // times 86,400,000 ms; 90 days, for example, is 7,776,000,000 ms before the clock's wall time.
    // After a successful ask, reviewLastAskedMs must hold the current wall millis.
    void reviewPrompt()
    {
        QFETCH(int, connects);
        QFETCH(int, askedDaysAgo);
        QFETCH(bool, available);
        QFETCH(bool, answersLater);
        QFETCH(bool, asks);
        ManualClock clock;
        auto preferences = std::make_shared<MemoryPreferences>();
        auto store = std::make_shared<ScriptedStore>();
        store->available = available;
        store->answersLater = answersLater;
        ReviewPrompt prompt(preferences, store, clock);
        for (int i = 0; i < connects; ++i) {
            runTask(prompt.recordConnection());
        }
        if (askedDaysAgo >= 0) {
            preferences->setInt(preference_keys::reviewLastAskedMs, clock.wallMillis() - askedDaysAgo * 86'400'000LL);
        }
        runTask(prompt.maybeAsk());
        QCOMPARE(store->requests, asks ? 1 : 0);
        if (asks) {
            QCOMPARE(*preferences->getInt(preference_keys::reviewLastAskedMs), clock.wallMillis());
        }
    }

    // reviewOkConnects is preset to 3, so the connection count passes without calling
    // recordConnection. The store then throws from requestReview; the test expects maybeAsk to
    // finish and reviewLastAskedMs to stay unset, leaving a later call free to ask again.
    void aFailingReviewRequestIsNotRemembered()
    {
        ManualClock clock;
        auto preferences = std::make_shared<MemoryPreferences>();
        preferences->setInt(preference_keys::reviewOkConnects, 3);
        auto store = std::make_shared<ScriptedStore>();
        store->failing = true;
        ReviewPrompt prompt(preferences, store, clock);
        runTask(prompt.maybeAsk());
        QVERIFY(!preferences->getInt(preference_keys::reviewLastAskedMs));
    }

    // The system name is accepted only when it contains a slash. "CET" and "UTC" are ignored, and
    // " Europe/Berlin\n" is trimmed before use. An accepted name is written once and not rewritten
    // when it repeats. An ignored or throwing source leaves the stored name as the result, and a
    // new instance reads that stored name through value() before any refresh.
    void timeZoneNamesNeedASlash()
    {
        std::string systemName = "CET";
        int writes = 0;
        // Counts calls to set through a pointer to the test's local counter, and forwards every
        // call to an in-memory store.
        struct CountingPreferences : kelvra::Preferences {
            MemoryPreferences inner;
            int *writes = nullptr;
            std::optional<Value> get(const std::string &key) const override { return inner.get(key); }
            bool set(const std::string &key, Value value) override
            {
                ++*writes;
                return inner.set(key, std::move(value));
            }
            bool remove(const std::string &key) override { return inner.remove(key); }
            std::vector<std::string> keys() const override { return inner.keys(); }
        };
        auto counting = std::make_shared<CountingPreferences>();
        counting->writes = &writes;
        DeviceTimeZone zone(counting, [&] {
            if (systemName == "throw") {
                throw std::runtime_error("no zone");
            }
            return systemName;
        });
        QCOMPARE(runTask(zone.refresh()), std::string(""));
        QCOMPARE(writes, 0);
        systemName = " Europe/Berlin\n";
        QCOMPARE(runTask(zone.refresh()), std::string("Europe/Berlin"));
        QCOMPARE(runTask(zone.refresh()), std::string("Europe/Berlin"));
        QCOMPARE(writes, 1);
        systemName = "UTC";
        QCOMPARE(runTask(zone.refresh()), std::string("Europe/Berlin"));
        systemName = "throw";
        QCOMPARE(runTask(zone.refresh()), std::string("Europe/Berlin"));

        DeviceTimeZone nextRun(counting, [] { return std::string(); });
        QCOMPARE(nextRun.value(), std::string("Europe/Berlin"));
    }

    void zoneNamesFromTzAndTheSystemFiles_data()
    {
        // "{z}" stands for the test's zoneinfo directory, "{etc}" for its stand-in of /etc.
        QTest::addColumn<QString>("tz"); // a null text: TZ is not set
        QTest::addColumn<QString>("localtime"); // "" none, "file" a copied zone, else a link target
        QTest::addColumn<QString>("timezoneFile"); // "" none
        QTest::addColumn<QString>("expected");
        // unset is a null QString, which the test turns into nullopt (TZ not set). That differs
        // from "", an empty TZ, which the "empty TZ" row shows falls back to the system files.
        const QString unset;
        QTest::newRow("system link") << unset << "{z}/Europe/Berlin"
                                     << ""
                                     << "Europe/Berlin";
        QTest::newRow("system link, relative, to a zone link") << unset << "../z/US/Eastern"
                                                               << ""
                                                               << "US/Eastern";
        // zone-link lives outside the zone data but points into it at Asia/Tokyo, and following it
        // gives that name.
        QTest::newRow("system link through a link outside the zone data") << unset << "{etc}/zone-link"
                                                                          << ""
                                                                          << "Asia/Tokyo";
        QTest::newRow("system copy: /etc/timezone") << unset << "file"
                                                    << "Europe/Berlin\n"
                                                    << "Europe/Berlin";
        QTest::newRow("system link outside the zone data: /etc/timezone") << unset << "{etc}/elsewhere"
                                                                          << "America/New_York"
                                                                          << "America/New_York";
        // The text of /etc/timezone counts only when it names an existing zone file, so a POSIX
        // rule or an unknown name gives "".
        QTest::newRow("/etc/timezone holding a rule") << unset << "file"
                                                      << "CET-1CEST,M3.5.0,M10.5.0/3"
                                                      << "";
        QTest::newRow("/etc/timezone naming no zone") << unset << "file"
                                                      << "Europe/Nowhere"
                                                      << "";
        QTest::newRow("nothing to go by") << unset << ""
                                          << ""
                                          << "";
        QTest::newRow("empty TZ: the system's") << ""
                                                << "{z}/Europe/Berlin"
                                                << ""
                                                << "Europe/Berlin";
        QTest::newRow("TZ name") << "America/New_York"
                                 << "{z}/Europe/Berlin"
                                 << ""
                                 << "America/New_York";
        QTest::newRow("TZ name after a colon") << ":Asia/Tokyo"
                                               << "{z}/Europe/Berlin"
                                               << ""
                                               << "Asia/Tokyo";
        QTest::newRow("TZ path in the zone data") << "{z}/Europe/Berlin"
                                                  << ""
                                                  << ""
                                                  << "Europe/Berlin";
        // A path under the right/ tree gives the zone name without the right/ prefix.
        QTest::newRow("TZ path in the right/ tree") << ":{z}/right/Europe/Berlin"
                                                    << ""
                                                    << ""
                                                    << "Europe/Berlin";
        QTest::newRow("TZ path to a zone link") << "{z}/US/Eastern"
                                                << ""
                                                << ""
                                                << "US/Eastern";
        // A TZ path may point at the localtime link itself, and the zone is then read through that
        // link.
        QTest::newRow("TZ colon and /etc/localtime") << ":{etc}/localtime"
                                                     << "{z}/Asia/Tokyo"
                                                     << ""
                                                     << "Asia/Tokyo";
        QTest::newRow("TZ /etc/localtime, a copy: /etc/timezone") << "{etc}/localtime"
                                                                  << "file"
                                                                  << "Asia/Tokyo"
                                                                  << "Asia/Tokyo";
        // A TZ path outside the zone data gives "" even though the system localtime would name
        // Europe/Berlin, so TZ does not fall back to the system files here.
        QTest::newRow("TZ path outside the zone data") << "{etc}/elsewhere"
                                                       << "{z}/Europe/Berlin"
                                                       << ""
                                                       << "";
        QTest::newRow("TZ POSIX rule") << "CET-1CEST,M3.5.0,M10.5.0/3"
                                       << "{z}/Europe/Berlin"
                                       << ""
                                       << "";
        QTest::newRow("TZ naming no zone") << "Europe/Nowhere"
                                           << "{z}/Europe/Berlin"
                                           << ""
                                           << "";
        // A name that climbs out of the zone data with ".." is refused even though the target file
        // exists.
        QTest::newRow("TZ climbing out") << "Europe/../../etc/elsewhere"
                                         << "{z}/Europe/Berlin"
                                         << ""
                                         << "";
        QTest::newRow("TZ naming a zone directory") << "Europe"
                                                    << "{z}/Europe/Berlin"
                                                    << ""
                                                    << "";
    }

    void zoneNamesFromTzAndTheSystemFiles()
    {
        QFETCH(QString, tz);
        QFETCH(QString, localtime);
        QFETCH(QString, timezoneFile);
        QFETCH(QString, expected);
        namespace fs = std::filesystem;
        kelvra::testing::TempDir dir;
        const fs::path zones = dir.path() / "z";
        const fs::path etc = dir.path() / "etc";
        for (const char *zone : {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "right/Europe/Berlin"}) {
            fs::create_directories((zones / zone).parent_path());
            std::ofstream(zones / zone) << "TZif";
        }
        fs::create_directories(zones / "US");
        fs::create_symlink("../America/New_York", zones / "US" / "Eastern");
        fs::create_directories(etc);
        std::ofstream(etc / "elsewhere") << "TZif";
        fs::create_symlink(zones / "Asia" / "Tokyo", etc / "zone-link");
        const auto expand = [&](QString text) {
            return text.replace("{z}", QString::fromStdString(zones.string()))
                .replace("{etc}", QString::fromStdString(etc.string()))
                .toStdString();
        };
        // A copied zone leaves localtime a regular file that names nothing, so the name must come
        // from /etc/timezone, as the "system copy" and "a copy" rows expect.
        if (localtime == "file") {
            fs::copy_file(zones / "Europe" / "Berlin", etc / "localtime");
        } else if (!localtime.isEmpty()) {
            fs::create_symlink(expand(localtime), etc / "localtime");
        }
        if (!timezoneFile.isEmpty()) {
            std::ofstream(etc / "timezone") << timezoneFile.toStdString();
        }
        TimeZoneFiles files;
        files.zoneinfoDirs = {dir.path() / "missing", zones};
        files.localtime = etc / "localtime";
        files.timezone = etc / "timezone";
        // A null QString becomes nullopt, while an empty one stays an empty string, which keeps
        // "unset" and "empty TZ" apart.
        const auto tzValue = tz.isNull() ? std::nullopt : std::optional<std::string>(expand(tz));
        QCOMPARE(QString::fromStdString(timeZoneName(tzValue, files)), expected);
    }

    // systemTimeZoneName reads TZ from the environment, with or without a leading colon.
    // Afterwards TZ is restored, and it is unset again when qgetenv returned a null array, so
    // later tests see the original environment.
    void systemZoneNameComesFromTz()
    {
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", ":America/New_York");
        QCOMPARE(systemTimeZoneName(), std::string("America/New_York"));
        qputenv("TZ", "Asia/Tokyo");
        QCOMPARE(systemTimeZoneName(), std::string("Asia/Tokyo"));
        if (saved.isNull()) {
            qunsetenv("TZ");
        } else {
            qputenv("TZ", saved);
        }
    }
};

// Runs the tests with a core application and no GUI, which supplies the event loop that the
// coroutine sleeps and fixture requests rely on.
QTEST_GUILESS_MAIN(ServicesTest)
#include "services_test.moc"
