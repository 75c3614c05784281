// The backend REST client's road (interceptors, transport feedback, body handling) against a
// loopback HTTP fixture, and the relay resolver's discovery, probing, ranking and persistence.

#include "core/network/interceptors/relay_host_interceptor.h"
#include "core/network/register_network.h"
#include "core/network/relay/doh_relay_discovery.h"
#include "core/network/relay/http_relay_probe.h"
#include "core/network/relay/prefs_relay_store.h"
#include "core/network/relay/relay_resolver.h"
#include "core/network/rest_client.h"
#include "core/preference_keys.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"

#include <QTest>
#include <QTimer>
#include <QUrlQuery>

using namespace std::chrono_literals;
using namespace kelvra::app;
using namespace kelvra::app::network;
using namespace kelvra::app::relay;
using kelvra::MemoryPreferences;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::ManualClock;
using kelvra::testing::runTask;

namespace {

// Discovery and probe answers set by the test; counts the calls.
struct ScriptedDiscovery : RelayDiscovery {
    std::vector<std::string> hosts;
    int calls = 0;
    // When set, discover waits on this latch after counting the call, so a test can hold one
    // refresh open and see whether a second refresh starts its own discovery.
    std::shared_ptr<kelvra::async::detail::Latch<int>> gate;
    QCoro::Task<std::vector<std::string>> discover(std::vector<std::string>) override
    {
        ++calls;
        if (gate) {
            co_await gate->wait();
        }
        co_return hosts;
    }
};

struct ScriptedProbe : RelayProbe {
    // A host with no entry, or with nullopt, counts as an unanswered probe; probed keeps the order
    // in which the resolver asked.
    std::map<std::string, std::optional<std::int64_t>> answers;
    std::vector<std::string> probed;
    QCoro::Task<std::optional<std::int64_t>> probe(std::string host) override
    {
        probed.push_back(host);
        co_return answers.count(host) ? answers[host] : std::nullopt;
    }
};

// Every makeResolver builds a new resolver over the same preferences, clock, discovery and probe,
// so a second call behaves like a relaunch that reads what the first resolver stored.
struct Harness {
    ManualClock clock;
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<ScriptedDiscovery> discovery = std::make_shared<ScriptedDiscovery>();
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();

    std::shared_ptr<RelayResolver> makeResolver(const std::string &apiHost = "api.example")
    {
        auto resolver = std::make_shared<RelayResolver>(std::vector<std::string> {apiHost},
            std::vector<std::string> {"_relays.example"}, discovery, probe,
            std::make_shared<PrefsRelayStore>(preferences, preference_keys::relayEndpoints), clock);
        // Every test resolver starts with the stored records overlaid, as at app start.
        resolver->loadCached();
        return resolver;
    }
};

// Returns -1 for a host with no record, so a missing host is told apart from one with zero
// failures.
std::int64_t failuresOf(const RelayResolver &resolver, const std::string &host)
{
    for (const auto &endpoint : resolver.endpoints()) {
        if (endpoint.host == host) {
            return endpoint.consecutiveFailures;
        }
    }
    return -1;
}

// Answers after 40 ms with its headers, then takes 200 ms more over the body.
struct SlowBodyTransport final : HttpTransport {
    explicit SlowBodyTransport(ManualClock &clock)
        : clock(clock)
    {
    }
    // The clock moves 40 ms before onHeaders fires and 200 ms after it, so a latency taken at the
    // headers reads 40 and one taken at the end of the body would read 240.
    QCoro::Task<HttpResponse> send(HttpRequest request) override
    {
        clock.advance(40ms);
        if (request.onHeaders) {
            request.onHeaders();
        }
        clock.advance(200ms);
        co_return HttpResponse {200, {}, QByteArray(R"({"ok":true})")};
    }
    ManualClock &clock;
};

// Returns a default RelayEndpoint when no record has that host.
RelayEndpoint endpointOf(const RelayResolver &resolver, const std::string &host)
{
    for (const auto &endpoint : resolver.endpoints()) {
        if (endpoint.host == host) {
            return endpoint;
        }
    }
    return {};
}

// Wraps data as the single type-16 answer of a DNS-over-HTTPS JSON reply with Status 0; data is
// inserted raw, so callers pass it already JSON-quoted.
QByteArray dohAnswer(const QByteArray &data)
{
    return R"({"Status":0,"Answer":[{"name":"x","type":16,"data":)" + data + "}]}";
}

} // namespace

class NetworkTest : public QObject {
    Q_OBJECT

private slots:
    // ---- relay resolver -------------------------------------------------------------------

    void firstLaunchKnowsOnlyTheApiHost()
    {
        // With nothing stored and no refresh, the bootstrap host is the only record and is chosen
        // even though it has no latency.
        Harness h;
        auto resolver = h.makeResolver();
        QCOMPARE(resolver->endpoints().size(), std::size_t(1));
        QCOMPARE(resolver->current(), std::string("api.example"));
        QVERIFY(!resolver->endpoints()[0].latencyMs);
    }

    void rankingFollowsProbesFailuresAndBars()
    {
        Harness h;
        auto resolver = h.makeResolver();
        h.discovery->hosts = {"relay.example"};
        h.probe->answers = {{"api.example", 80}, {"relay.example", 40}};
        runTask(resolver->refresh());
        // Refresh probes the records in their order, bootstrap host first, then the discovered
        // ones; 40 ms beats 80 ms.
        QCOMPARE(h.probe->probed, (std::vector<std::string> {"api.example", "relay.example"}));
        QCOMPARE(resolver->current(), std::string("relay.example"));

        // One failure drops the latency but does not bar the host.
        resolver->reportFailure("relay.example");
        auto once = endpointOf(*resolver, "relay.example");
        QVERIFY(!once.latencyMs);
        QVERIFY(!once.penalizedUntilEpochMs);
        QCOMPARE(once.consecutiveFailures, 1);
        // With the relay's latency gone, the API host measured at 80 ms outranks it.
        QCOMPARE(resolver->current(), std::string("api.example"));

        // The second failure bars it for five minutes.
        resolver->reportFailure("relay.example");
        auto barred = endpointOf(*resolver, "relay.example");
        // The bar lasts penaltyMs, 300000 ms, from the failure that reached failureThreshold (2);
        // one millisecond short of that it still holds.
        QCOMPARE(*barred.penalizedUntilEpochMs, h.clock.wallMillis() + 300'000);
        h.clock.advance(299'999ms);
        QCOMPARE(resolver->current(), std::string("api.example"));
        h.clock.advance(1ms);
        // The bar is over, but without a latency the measured API host still wins.
        QCOMPARE(resolver->current(), std::string("api.example"));
        // A success with a latency clears the failure count, and 30 ms now beats the API host's 80
        // ms.
        resolver->reportSuccess("relay.example", 30);
        QCOMPARE(resolver->current(), std::string("relay.example"));
        QCOMPARE(failuresOf(*resolver, "relay.example"), 0);

        // Feedback for an unknown host changes nothing.
        const auto before = resolver->endpoints();
        resolver->reportSuccess("unknown.example", 1);
        resolver->reportFailure("unknown.example");
        QVERIFY(resolver->endpoints() == before);
    }

    // Requests report their host as their URL carries it, lower-cased; the configured and the
    // discovered names may be written with capitals. The feedback still reaches their records,
    // which keep the names as written.
    void feedbackReachesAHostWrittenWithCapitals()
    {
        Harness h;
        // Discovery returns the same name in two spellings; the resolver keeps a single record
        // under the first spelling, giving two records with the API host.
        h.discovery->hosts = {"Relay.Example", "relay.example"};
        h.probe->answers = {{"API.Example", 80}, {"Relay.Example", 40}};
        auto resolver = h.makeResolver("API.Example");
        runTask(resolver->refresh());
        QCOMPARE(resolver->endpoints().size(), std::size_t(2));
        QCOMPARE(resolver->current(), std::string("Relay.Example"));

        // Feedback under lower-case names lands on records spelled with capitals: two such
        // failures bar Relay.Example.
        resolver->reportFailure("relay.example");
        resolver->reportFailure("relay.example");
        QVERIFY(endpointOf(*resolver, "Relay.Example").penalizedUntilEpochMs);
        QCOMPARE(resolver->current(), std::string("API.Example"));

        resolver->reportFailure("api.example");
        resolver->reportFailure("api.example");
        QCOMPARE(failuresOf(*resolver, "API.Example"), 2);
        // The success sets the latency to 25 ms on the capitalised record, and current() names
        // API.Example while the relay is still barred.
        resolver->reportSuccess("api.example", 25);
        QCOMPARE(endpointOf(*resolver, "API.Example").latencyMs, std::optional<std::int64_t>(25));
        QCOMPARE(resolver->current(), std::string("API.Example"));
    }

    void unmeasuredHostsPreferTheBootstrapHostThenMapOrder()
    {
        Harness h;
        // Stored records may omit fields or give null; both entries here load as unmeasured hosts
        // after the bootstrap host.
        h.preferences->setString(preference_keys::relayEndpoints,
            R"([{"host":"a.example","latencyMs":null},{"host":"b.example","consecutiveFailures":0}])");
        auto resolver = h.makeResolver();
        // Among unmeasured hosts the bootstrap host wins; once it is barred, the first stored
        // record in order takes its place.
        QCOMPARE(resolver->current(), std::string("api.example"));
        resolver->reportFailure("api.example");
        resolver->reportFailure("api.example");
        QCOMPARE(resolver->current(), std::string("a.example"));
    }

    void everyHostBarredUsesTheBarThatEndsFirst()
    {
        Harness h;
        h.discovery->hosts = {"a.example", "b.example"};
        auto resolver = h.makeResolver();
        runTask(resolver->refresh()); // no probe answers: one failure each
        h.clock.advance(10ms);
        resolver->reportFailure("b.example"); // barred until now + 300 s
        h.clock.advance(10ms);
        resolver->reportFailure("api.example");
        h.clock.advance(10ms);
        resolver->reportFailure("a.example");
        // All three hosts are barred; b.example reached its second failure first, so its bar ends
        // 10 ms before api.example's and 20 ms before a.example's, and it is chosen.
        QCOMPARE(resolver->current(), std::string("b.example"));
    }

    void refreshJoinsTheRunningOneAndLaterStartsAnew()
    {
        Harness h;
        auto resolver = h.makeResolver();
        // The latch holds the first discovery open so the second refresh arrives while it runs.
        h.discovery->gate = kelvra::async::detail::Latch<int>::create();
        bool firstDone = false;
        bool secondDone = false;
        auto firstBody = [&]() -> QCoro::Task<> {
            co_await resolver->refresh();
            firstDone = true;
        };
        auto first = firstBody();
        auto secondBody = [&]() -> QCoro::Task<> {
            co_await resolver->refresh();
            secondDone = true;
        };
        auto second = secondBody();
        // One discovery serves both callers; resolving the latch finishes the shared run and both
        // awaits return.
        QCOMPARE(h.discovery->calls, 1);
        h.discovery->gate->resolve(0);
        QVERIFY(firstDone && secondDone);
        h.discovery->gate.reset();
        // With the gate removed and the shared run over, a new refresh starts a second discovery.
        runTask(resolver->refresh());
        QCOMPARE(h.discovery->calls, 2);
    }

    void recordsSurviveARelaunch()
    {
        Harness h;
        h.discovery->hosts = {"relay.example", "slow.example"};
        h.probe->answers = {{"api.example", 80}, {"relay.example", 40}};
        {
            // The first resolver is destroyed at the end of the block; only what it wrote to
            // preferences during refresh carries over to the relaunched one.
            auto resolver = h.makeResolver();
            runTask(resolver->refresh());
        }
        auto relaunched = h.makeResolver();
        QCOMPARE(relaunched->current(), std::string("relay.example"));
        const auto endpoints = relaunched->endpoints();
        QCOMPARE(endpoints.size(), std::size_t(3));
        // Records come back in first-known order with their fields; slow.example had no probe
        // answer, so it returns with one failure and no latency.
        QVERIFY((endpoints[1] == RelayEndpoint {"relay.example", 40, 0, std::nullopt}));
        QVERIFY((endpoints[2] == RelayEndpoint {"slow.example", std::nullopt, 1, std::nullopt}));
        const std::string stored = h.preferences->getString(preference_keys::relayEndpoints).value();
        // The store holds a JSON array in record order, each entry with all four fields and an
        // absent bar written as null.
        QVERIFY(stored.starts_with(
            R"([{"host":"api.example","latencyMs":80,"consecutiveFailures":0,"penalizedUntilEpochMs":null},)"));
    }

    void damagedStoredRecordsStopTheLoadAtTheBadEntry_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("hosts");
        // Loading walks the stored array in order and stops at the first entry with a mistyped
        // field, keeping those before it; entries that are not objects are skipped, and text that
        // is not a JSON array loads nothing. In every row the bootstrap host leads, also when the
        // store lists it later.
        QTest::newRow("third latency is text")
            << R"([{"host":"a"},{"host":"b","latencyMs":5},{"host":"c","latencyMs":"5"},{"host":"d"}])"
            << QStringList {"api.example", "a", "b"};
        QTest::newRow("not json") << "{{" << QStringList {"api.example"};
        QTest::newRow("not a list") << R"({"host":"a"})" << QStringList {"api.example"};
        QTest::newRow("non-objects skipped") << R"([1,"x",{"host":"a"}])" << QStringList {"api.example", "a"};
        QTest::newRow("stored api host keeps its place")
            << R"([{"host":"z"},{"host":"api.example","latencyMs":7}])" << QStringList {"api.example", "z"};
    }

    void damagedStoredRecordsStopTheLoadAtTheBadEntry()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, hosts);
        Harness h;
        h.preferences->setString(preference_keys::relayEndpoints, stored.toStdString());
        QStringList loaded;
        for (const auto &endpoint : h.makeResolver()->endpoints()) {
            loaded << QString::fromStdString(endpoint.host);
        }
        QCOMPARE(loaded, hosts);
    }

    // ---- discovery ------------------------------------------------------------------------

    void hostNamePiecesAreFiltered_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("hosts");
        // Each data string is split at commas, pieces trimmed, lower-cased and deduplicated; a
        // piece holding a port or path, starting with a hyphen or longer than 253 characters is
        // dropped. In the first row the data value itself carries quotes, which are stripped.
        QTest::newRow("two in one quoted text") << QByteArray("\"\\\"r1.example.com, r2.example.net\\\"\"")
                                                << QStringList {"r1.example.com", "r2.example.net"};
        QTest::newRow("port and path dropped")
            << QByteArray("\"\\\"r1.example.com:443,r2.example.com/x,ok.example\\\"\"") << QStringList {"ok.example"};
        QTest::newRow("254 characters dropped") << ("\"" + QByteArray(254, 'a') + ",b\"") << QStringList {"b"};
        QTest::newRow("253 characters kept")
            << ("\"" + QByteArray(253, 'a') + "\"") << QStringList {QString(253, QLatin1Char('a'))};
        QTest::newRow("leading hyphen dropped")
            << QByteArray(R"("-bad.example,good-1.example")") << QStringList {"good-1.example"};
        QTest::newRow("lower-cased when discovered")
            << QByteArray(R"("Relay-1.Example.COM,relay-1.example.com,R2.example")")
            << QStringList {"relay-1.example.com", "r2.example"};
    }

    void hostNamePiecesAreFiltered()
    {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, hosts);
        QStringList found;
        for (const auto &host : relayHostsFromDohJson(dohAnswer(data).toStdString())) {
            found << QString::fromStdString(host);
        }
        QCOMPARE(found, hosts);
    }

    void failedResolverAnswersAreRejected_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Each body makes the parse throw: not JSON, a DNS Status other than 0, no answer of type
        // 16, no Answer list, 64 levels of nesting past the parser's bound, or only answers whose
        // type is not a number.
        QTest::newRow("not json") << QByteArray("nope");
        QTest::newRow("status 3") << QByteArray(R"({"Status":3,"Answer":[{"type":16,"data":"a.example"}]})");
        QTest::newRow("no txt answer") << QByteArray(R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})");
        QTest::newRow("no answers") << QByteArray(R"({"Status":0})");
        QTest::newRow("nested beyond the limit") << (R"({"Status":0,"Answer":[{"type":16,"data":"a.example"}],"x":)"
            + QByteArray(64, '[') + QByteArray(64, ']') + "}");
        QTest::newRow("only answers without a numeric type")
            << QByteArray(R"({"Status":0,"Answer":[{"type":"16","data":"a.example"},{"data":"b.example"}]})");
    }

    void failedResolverAnswersAreRejected()
    {
        QFETCH(QByteArray, body);
        QVERIFY_THROWS_EXCEPTION(std::exception, relayHostsFromDohJson(body.toStdString()));
    }

    void anAnswerWithoutANumericTypeIsSkippedAlone_data()
    {
        QTest::addColumn<QByteArray>("odd");
        QTest::newRow("type as text") << QByteArray(R"({"type":"16","data":"odd.example"})");
        QTest::newRow("type null") << QByteArray(R"({"type":null,"data":"odd.example"})");
        QTest::newRow("type an object") << QByteArray(R"({"type":{"n":16},"data":"odd.example"})");
        QTest::newRow("no type") << QByteArray(R"({"data":"odd.example"})");
        QTest::newRow("not an object") << QByteArray(R"("odd.example")");
    }

    void anAnswerWithoutANumericTypeIsSkippedAlone()
    {
        QFETCH(QByteArray, odd);
        // The odd answer comes first and is skipped without failing the lookup; the type-16 answer
        // after it still gives ok.example.
        const auto body = R"({"Status":0,"Answer":[)" + odd + R"(,{"type":16,"data":"ok.example"}]})";
        QCOMPARE(relayHostsFromDohJson(body.toStdString()), std::vector<std::string> {"ok.example"});
    }

    void discoveryAsksTheFirstResolverForEveryNameAtOnce()
    {
        // Only this first resolver is asked: its _a and _b answers overlap in r2.example, any
        // other name such as _broken gets a 500, and _slow never answers.
        HttpFixture resolver([](const FixtureRequest &request) {
            const auto name = QUrlQuery(request.url).queryItemValue("name");
            if (name == "_a.example") {
                return FixtureResponse::json(200, dohAnswer(R"("r1.example,r2.example")"));
            }
            if (name == "_b.example") {
                return FixtureResponse::json(200, dohAnswer(R"("r2.example,r3.example")"));
            }
            if (name == "_slow.example") {
                return FixtureResponse::never();
            }
            return FixtureResponse::json(500, "{}");
        });
        HttpFixture unused(
            [](const FixtureRequest &) { return FixtureResponse::json(200, dohAnswer("\"x.example\"")); });
        ManualClock clock;
        DohRelayDiscovery discovery(
            {QUrl(resolver.origin() + "/v1/net/resolve"), QUrl(unused.origin() + "/dns-query")},
            [&clock] { return std::make_shared<QtHttpTransport>(clock); }, 3s);
        std::optional<std::vector<std::string>> hosts;
        auto taskBody = [&]() -> QCoro::Task<> {
            // Names are trimmed and lower-cased before the query, as " _A.example " arriving as
            // _a.example in the first request shows.
            std::vector<std::string> names {" _A.example ", "_b.example", "_broken.example", "_slow.example"};
            hosts = co_await discovery.discover(std::move(names));
        };
        auto task = taskBody();
        // All four lookups are sent at once, before any answer is awaited.
        QTRY_COMPARE(resolver.requests().size(), 4);
        // Let the three answers reach the client before the limit runs out; the limit itself is
        // on the manual clock, so this real wait only gives the loopback replies time to arrive.
        QTest::qWait(500);
        QVERIFY(!hosts);
        clock.advance(3s); // the hanging lookup runs out of time and contributes nothing
        QTRY_VERIFY(hosts.has_value());
        // Hosts merge in name order without duplicates; the 500 and the timed-out lookup add
        // nothing and do not fail the discovery.
        QCOMPARE(*hosts, (std::vector<std::string> {"r1.example", "r2.example", "r3.example"}));
        // The second resolver URL is never asked, not even for the name that got a 500 from the
        // first.
        QCOMPARE(unused.requests().size(), 0);
        const auto &first = resolver.requests().front();
        QCOMPARE(first.path, QString("/v1/net/resolve"));
        QCOMPARE(QUrlQuery(first.url).queryItemValue("name"), QString("_a.example"));
        QCOMPARE(QUrlQuery(first.url).queryItemValue("type"), QString("TXT"));
        QCOMPARE(QUrlQuery(first.url).queryItemValue("dnssec"), QString("0"));
        QCOMPARE(first.header("Accept"), QByteArray("application/dns-json"));
    }

    // ---- probe ----------------------------------------------------------------------------

    void probeAnswersOnlyForStatusesBelow500_data()
    {
        QTest::addColumn<int>("kind"); // 0 answer, 1 drop, 2 hang
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("answered");
        // Any status below 500 counts as the host answering, 404 included; 500 and up, a dropped
        // connection, or no answer within the 3 s limit gives nullopt.
        QTest::newRow("204") << 0 << 204 << true;
        QTest::newRow("404 still answers") << 0 << 404 << true;
        QTest::newRow("499") << 0 << 499 << true;
        QTest::newRow("500") << 0 << 500 << false;
        QTest::newRow("503") << 0 << 503 << false;
        QTest::newRow("connection dropped") << 1 << 0 << false;
        QTest::newRow("no answer within 3 s") << 2 << 0 << false;
    }

    void probeAnswersOnlyForStatusesBelow500()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(bool, answered);
        HttpFixture server([&](const FixtureRequest &) {
            if (kind == 1) {
                return FixtureResponse::dropConnection();
            }
            if (kind == 2) {
                return FixtureResponse::never();
            }
            return FixtureResponse::text(status, "");
        });
        ManualClock clock;
        // The probe addresses the host with scheme http and the fixture's port, sends HEAD to
        // /health, and gives up after 3 s on the manual clock.
        HttpRelayProbe probe(
            std::make_shared<QtHttpTransport>(clock), HostAddressing {"http", server.port()}, "/health", 3s, clock);
        // Unset until the probe finishes; the inner optional is the latency, empty when the host
        // did not count as answering.
        std::optional<std::optional<std::int64_t>> outcome;
        auto taskBody = [&]() -> QCoro::Task<> { outcome = co_await probe.probe("127.0.0.1"); };
        auto task = taskBody();
        QTRY_VERIFY(server.requests().size() >= 1); // Qt resends once on a dropped connection
        if (kind == 2) {
            QVERIFY(!outcome);
            // The hanging request ends only when the manual clock passes the 3 s limit.
            clock.advance(3s);
        }
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(outcome->has_value(), answered);
        QCOMPARE(server.requests().front().method, QByteArray("HEAD"));
        QCOMPARE(server.requests().front().path, QString("/health"));
    }

    // ---- REST client ----------------------------------------------------------------------

    // A host's latency is the time until the response's headers came, not the end of the body.
    void latencyIsTakenAtTheResponseHeaders()
    {
        Harness h;
        auto resolver = h.makeResolver("api.example");
        // The feedback client reports the clock time from send to onHeaders, here 40 ms, not the
        // 240 ms until the body is complete.
        RelayFeedbackClient client(std::make_shared<SlowBodyTransport>(h.clock), resolver, h.clock);
        HttpRequest request;
        request.url = QUrl("https://api.example/v1/ping");
        const auto response = runTask(client.send(request));
        QCOMPARE(response.status, 200);
        QCOMPARE(endpointOf(*resolver, "api.example").latencyMs, std::optional<std::int64_t>(40));
    }

    // A server that reads the request and closes the connection without answering: the request
    // went out once (never again behind the caller's back) and the caller gets a transport error.
    void aDroppedConnectionIsNeverSentAgain_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST with a body") << QByteArray("POST") << QByteArray(R"({"code":"KLV-1"})");
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray();
    }

    void aDroppedConnectionIsNeverSentAgain()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        HttpFixture server([](const FixtureRequest &) { return FixtureResponse::dropConnection(); });
        ManualClock clock;
        QtHttpTransport transport(clock);
        HttpRequest request;
        request.method = method;
        request.url = QUrl(server.origin() + "/v1/private-servers");
        request.body = body;
        int headers = 0;
        request.onHeaders = [&headers] { ++headers; };
        // The drop surfaces as TransportError and onHeaders never runs.
        QVERIFY_THROWS_EXCEPTION(TransportError, runTask(transport.send(request)));
        QCOMPARE(headers, 0);
        // Anything sent again would arrive within moments.
        QTest::qWait(200);
        // Exactly one request reached the server, with its method and body intact, although Qt
        // would resend on a dropped connection.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().front().method, method);
        QCOMPARE(server.requests().front().body, body);

        // The same transport still sends and reads an answered request.
        server.setHandler([](const FixtureRequest &) { return FixtureResponse::json(200, R"({"ok":true})"); });
        // Sending the same HttpRequest again works after the drop: the body goes out in full once
        // more and onHeaders fires once.
        const auto response = runTask(transport.send(request));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, QByteArray(R"({"ok":true})"));
        QCOMPARE(headers, 1);
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().back().body, body);
    }

    void requestsGoToTheCurrentRelayHostAndFeedItBack()
    {
        HttpFixture api([](const FixtureRequest &) { return FixtureResponse::json(200, R"({"via":"api"})"); });
        HttpFixture relayHost([](const FixtureRequest &) { return FixtureResponse::json(200, R"({"via":"relay"})"); },
            "127.0.0.2", api.port());
        if (!relayHost.listening()) {
            QSKIP("127.0.0.2 is not usable here");
        }
        Harness h;
        auto resolver = h.makeResolver("127.0.0.1");
        NetworkSettings settings;
        settings.apiHost = "127.0.0.1";
        settings.addressing = HostAddressing {"http", api.port()};
        settings.newTransport = [&h] { return std::make_shared<QtHttpTransport>(h.clock); };
        auto client = makeApiClient(settings, resolver, h.clock);

        // Nothing better known: the API host.
        auto first = runTask(client->send(RestRequest::get("/v1/profiles")));
        QCOMPARE(first.body["via"].get<std::string>(), std::string("api"));
        QCOMPARE(first.requestUrl.toString(), api.origin() + "/v1/profiles");
        // The latency reads 0 because the manual clock does not move during a loopback request.
        QVERIFY(endpointOf(*resolver, "127.0.0.1").latencyMs == std::optional<std::int64_t>(0));

        // A relay host with a better latency takes the requests; path, query and port stay.
        h.discovery->hosts = {"127.0.0.2"};
        h.probe->answers = {{"127.0.0.1", 80}, {"127.0.0.2", 40}};
        runTask(resolver->refresh());
        auto second = runTask(client->send(RestRequest::get("/v1/profiles").withQuery("tz", "Europe/Berlin")));
        QCOMPARE(second.body["via"].get<std::string>(), std::string("relay"));
        // target is the request target as received, so the slash in the query value arrives as
        // written.
        QCOMPARE(relayHost.requests().front().target, QByteArray("/v1/profiles?tz=Europe/Berlin"));
    }

    void theRequestInterceptorLeavesTheCurrentHostAlone()
    {
        Harness h;
        auto resolver = h.makeResolver("api.example");
        RelayHostInterceptor interceptor(resolver);
        RestRequest same = RestRequest::get("/v1/x");
        same.url = QUrl("http://api.example:8080/v1/x");
        // A request already on the current host comes back with its URL unchanged, scheme http
        // included.
        QCOMPARE(interceptor.onRequest(same).url, QUrl("http://api.example:8080/v1/x"));
        RestRequest other = RestRequest::get("/v1/x");
        other.url = QUrl("http://old.example:8080/v1/x?a=1");
        other.baseUrl = QUrl("http://old.example:8080");
        auto rewritten = interceptor.onRequest(other);
        // A different host is replaced by the current one, and url and baseUrl both get the https
        // scheme while port, path and query stay.
        QCOMPARE(rewritten.url, QUrl("https://api.example:8080/v1/x?a=1"));
        QCOMPARE(rewritten.baseUrl, QUrl("https://api.example:8080"));
    }

    void statusesAndTransportErrorsFeedTheResolver_data()
    {
        QTest::addColumn<int>("kind"); // 0 answer, 1 drop
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("failuresAfter"); // the host starts with one failure
        QTest::addColumn<bool>("latencyKnown");
        QTest::addColumn<bool>("decoded"); // a 2xx body decoded as JSON, else kept as text
        QTest::newRow("200 json") << 0 << 200 << QByteArray("application/json") << QByteArray(R"({"a":1})") << 0 << true
                                  << true;
        QTest::newRow("200 not json") << 0 << 200 << QByteArray("text/plain") << QByteArray("hello") << 0 << true
                                      << false;
        // A 200 body nested 100000 levels deep is too deep for the bounded parser and is kept as
        // text.
        QTest::newRow("200 json nested 100000 levels deep")
            << 0 << 200 << QByteArray("application/json") << (QByteArray(100'000, '[') + QByteArray(100'000, ']')) << 0
            << true << false;
        // A 404 is still an answer from the host: it clears the failure count and sets a latency,
        // but its body is not decoded. A 503 counts like a dropped connection: one more failure
        // and no latency.
        QTest::newRow("404 resets failures")
            << 0 << 404 << QByteArray("application/json") << QByteArray(R"({"error":"x"})") << 0 << true << false;
        QTest::newRow("503 counts one failure")
            << 0 << 503 << QByteArray("text/plain") << QByteArray("busy") << 2 << false << false;
        QTest::newRow("dropped connection counts one failure")
            << 1 << 0 << QByteArray() << QByteArray() << 2 << false << false;
    }

    void statusesAndTransportErrorsFeedTheResolver()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, failuresAfter);
        QFETCH(bool, latencyKnown);
        QFETCH(bool, decoded);
        HttpFixture api([&](const FixtureRequest &) {
            if (kind == 1) {
                return FixtureResponse::dropConnection();
            }
            return FixtureResponse {FixtureResponse::Kind::answer, status, {{"Content-Type", contentType}}, body};
        });
        Harness h;
        auto resolver = h.makeResolver("127.0.0.1");
        // One failure up front, so a reset to 0 and a step up to 2 can be told apart.
        resolver->reportFailure("127.0.0.1");
        NetworkSettings settings;
        settings.apiHost = "127.0.0.1";
        settings.addressing = HostAddressing {"http", api.port()};
        settings.newTransport = [&h] { return std::make_shared<QtHttpTransport>(h.clock); };
        auto client = makeApiClient(settings, resolver, h.clock);

        auto request = RestRequest::post("/v1/devices", nlohmann::ordered_json {{"platform", "linux"}});
        if (kind == 1) {
            // The dropped connection reaches the caller as TransportError; the failure it recorded
            // is checked below.
            QVERIFY_THROWS_EXCEPTION(TransportError, runTask(client->send(std::move(request))));
        } else {
            auto response = runTask(client->send(std::move(request)));
            QCOMPARE(response.status, status);
            QCOMPARE(response.text, body.toStdString());
            if (status == 200) {
                // A decoded body equals the parsed JSON; an undecoded 2xx body is its text as a
                // JSON string.
                const auto expected = decoded ? nlohmann::ordered_json::parse(body.toStdString())
                                              : nlohmann::ordered_json(body.toStdString());
                QVERIFY(response.body == expected);
            } else {
                QVERIFY(!response.isSuccessful());
            }
        }
        const auto endpoint = endpointOf(*resolver, "127.0.0.1");
        QCOMPARE(endpoint.consecutiveFailures, failuresAfter);
        QCOMPARE(endpoint.latencyMs.has_value(), latencyKnown);
        const auto &sent = api.requests().front();
        // The JSON body goes out compact with the default content type in every row, the dropped
        // one included.
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(sent.body, QByteArray(R"({"platform":"linux"})"));
    }

    void bodiesAndHeadersFollowTheConventions()
    {
        HttpFixture api([](const FixtureRequest &) { return FixtureResponse::json(204, ""); });
        Harness h;
        auto resolver = h.makeResolver("127.0.0.1");
        NetworkSettings settings;
        settings.apiHost = "127.0.0.1";
        settings.addressing = HostAddressing {"http", api.port()};
        settings.newTransport = [&h] { return std::make_shared<QtHttpTransport>(h.clock); };
        auto client = makeApiClient(settings, resolver, h.clock);

        // The bodiless DELETE carries no Content-Type, the string body is sent as written with
        // application/json added, and Authorization appears only on the request built withBearer.
        runTask(client->send(RestRequest::del("/v1/private-servers/7").withBearer("tok")));
        runTask(client->send(RestRequest::post("/v1/support", std::string(R"({"raw":true})"))));
        runTask(client->send(RestRequest::get("/v1/profiles")));
        const auto &requests = api.requests();
        QCOMPARE(requests[0].method, QByteArray("DELETE"));
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer tok"));
        QVERIFY(requests[0].header("Content-Type").isEmpty());
        QCOMPARE(requests[1].body, QByteArray(R"({"raw":true})"));
        QCOMPARE(requests[1].header("Content-Type"), QByteArray("application/json"));
        QVERIFY(requests[2].header("Content-Type").isEmpty());
        QVERIFY(requests[2].header("Authorization").isEmpty());
    }

    void redirectsAreNotFollowed()
    {
        HttpFixture api([](const FixtureRequest &request) {
            if (request.path == "/v1/moved") {
                return FixtureResponse {FixtureResponse::Kind::answer, 302, {{"Location", "/v1/elsewhere"}}, "moved"};
            }
            return FixtureResponse::json(200, "{}");
        });
        Harness h;
        NetworkSettings settings;
        settings.apiHost = "127.0.0.1";
        settings.addressing = HostAddressing {"http", api.port()};
        settings.newTransport = [&h] { return std::make_shared<QtHttpTransport>(h.clock); };
        auto client = makeApiClient(settings, h.makeResolver("127.0.0.1"), h.clock);
        // The 302 with a Location header comes back as the answer itself; no second request goes
        // to /v1/elsewhere.
        auto response = runTask(client->send(RestRequest::get("/v1/moved")));
        QCOMPARE(response.status, 302);
        QCOMPARE(api.requests().size(), 1);
    }
};

QTEST_GUILESS_MAIN(NetworkTest)
#include "network_test.moc"
