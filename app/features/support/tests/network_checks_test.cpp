// The exit-address and speed checks against HTTP servers on loopback (127.0.0.1 and ::1) and an
// HTTPS server with a certificate made for the test, with their limits run on a manual clock.

#include "features/support/ad_diagnostics_view_model.h"
#include "features/support/egress_check.h"
#include "features/support/speed_check.h"
#include "features/support/support_consent_view_model.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"

#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using namespace kelvra::support;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::ManualClock;
using kelvra::testing::runLoopUntil;
using kelvra::testing::runTask;

// These let the data-driven tests below carry optional strings, check results, speed results and
// fixture answers as QTest columns.
Q_DECLARE_METATYPE(std::optional<std::string>)
Q_DECLARE_METATYPE(EgressResult)
Q_DECLARE_METATYPE(SpeedResult)
Q_DECLARE_METATYPE(FixtureResponse)

namespace {

// An http URL on the fixture's own port. The host picks which loopback address the request goes
// to.
QUrl urlOf(const HttpFixture &fixture, const QString &host, const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(fixture.port());
    url.setPath(path);
    return url;
}

// Starts a task at once and keeps its value, so the test can move the clock while it runs.
template <typename T> struct Started {
    // Empty until the task finishes; tests poll it with runLoopUntil.
    std::optional<T> value;
    QCoro::Task<> driver;
};

// The caller must keep the returned pointer for the whole run. The driver writes into the Started
// through a raw pointer, and the heap allocation keeps that address fixed.
template <typename T> std::unique_ptr<Started<T>> start(QCoro::Task<T> task)
{
    auto started = std::make_unique<Started<T>>();
    // A lambda with no captures, whose work and destination arrive as parameters. They live in the
    // coroutine frame instead of in a lambda object that is gone once this function returns.
    auto drive = [](QCoro::Task<T> work, Started<T> *into) -> QCoro::Task<> { into->value = co_await std::move(work); };
    started->driver = drive(std::move(task), started.get());
    return started;
}

// Answers every request with a head announcing the whole body and a first slice of it, then
// sends nothing more; notes when the client closes the connection.
class TricklingServer : public QObject {
public:
    TricklingServer()
    {
        // Port 0 lets the system pick a free port; url reads it back.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            socket_ = server_.nextPendingConnection();
            connect(socket_, &QTcpSocket::readyRead, this, [this] {
                // Only the first request with a complete head gets an answer: 1,000 bytes of the
                // announced 10,000,000. The client's download therefore can never finish on its
                // own.
                if (socket_->readAll().contains("\r\n\r\n") && !answered) {
                    answered = true;
                    socket_->write("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + QByteArray(1000, 'x'));
                }
            });
            // stopsTheDownloadAtTheLimit waits on this flag to see that the client closed the
            // connection after cancelling.
            connect(socket_, &QTcpSocket::disconnected, this, [this] { peerClosed = true; });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/__down").arg(server_.serverPort())); }

    bool answered = false;
    bool peerClosed = false;

private:
    QTcpServer server_;
    // Points at the latest connection only.
    QTcpSocket *socket_ = nullptr;
};

// A self-signed certificate for 127.0.0.1, made with openssl for this run.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;

    static std::optional<TestCertificate> make(const QTemporaryDir &dir, const QString &name)
    {
        const QString cert = dir.filePath(name + QStringLiteral(".pem"));
        const QString key = dir.filePath(name + QStringLiteral("-key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("/usr/bin/openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
        if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0) {
            return std::nullopt;
        }
        QFile certFile(cert);
        QFile keyFile(key);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return TestCertificate {QSslCertificate(&certFile, QSsl::Pem), QSslKey(&keyFile, QSsl::Ec, QSsl::Pem)};
    }
};

// An HTTPS page on 127.0.0.1 that answers every request with one body; counts the requests that
// got through the handshake.
class TlsPage : public QObject {
public:
    TlsPage(const TestCertificate &identity, QByteArray body)
        : body_(std::move(body))
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(identity.certificate);
        configuration.setPrivateKey(identity.key);
        // The server asks the client for no certificate of its own.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(configuration);
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QSslServer::pendingConnectionAvailable, this, [this] {
            // Drains every pending connection in one go. Sockets handed out by a QSslServer are
            // QSslSockets, hence the cast.
            while (auto *socket = static_cast<QSslSocket *>(server_.nextPendingConnection())) {
                connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) {
                        return;
                    }
                    // A request head is only readable after the handshake completes, so a client
                    // that rejects the certificate is never counted.
                    ++requests;
                    // Runs before the answer is written, so anything it changes, such as the
                    // manual clock, happens before the client sees the body.
                    if (onRequest) {
                        onRequest();
                    }
                    // The body goes out in one write with its length and Connection: close. The
                    // server then disconnects, and the disconnected handler deletes the socket.
                    socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                        + QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
                    socket->disconnectFromHost();
                });
                connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }

    int requests = 0;
    // Runs before each answer.
    std::function<void()> onRequest;

private:
    QSslServer server_;
    QByteArray body_;
};

// Trusts the certificate for the rest of the run (the process's default TLS configuration).
void trust(const TestCertificate &identity)
{
    // This changes the process-wide default, so it holds for every later TLS connection in this
    // test run. The stranger certificate is never added.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(identity.certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Shorthand for an expected leg: a label with an optional address and an optional country.
EgressLeg leg(std::string label, std::optional<std::string> ip, std::optional<std::string> loc)
{
    return EgressLeg {std::move(label), std::move(ip), std::move(loc)};
}

} // namespace

// A sending that answers after 300 ms. A coroutine of its own, not a capturing coroutine lambda:
// the lambda goes with the screen that holds it.
QCoro::Task<SupportSendResult> slowSend(ManualClock &clock, std::shared_ptr<int> sent)
{
    // The clock and counter arrive as parameters and live in the coroutine frame, so the send
    // carries on after the view model that started it is destroyed.
    co_await kelvra::async::sleepFor(clock, 300ms);
    ++*sent;
    co_return SupportSendResult::sent;
}

// Each private slot runs in turn; a slot with a _data twin runs once for each row added there.
class NetworkChecksTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives trace text, a key to look up and the value expected for it; an empty optional
    // means the key must be absent.
    void parsesTraceLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<std::optional<std::string>>("value");
        QTest::newRow("plain") << "fl=1\nip=198.51.100.7\nloc=DE\n"
                               << "ip" << std::optional<std::string>("198.51.100.7");
        QTest::newRow("blanks around key and value") << "ip = 198.51.100.7 \r\n"
                                                     << "ip" << std::optional<std::string>("198.51.100.7");
        QTest::newRow("later line wins") << "loc=DE\nloc=US"
                                         << "loc" << std::optional<std::string>("US");
        // A line starting with = leaves no entry under an empty key.
        QTest::newRow("line starting with =") << "=ip\nx=1"
                                              << "" << std::optional<std::string>();
        QTest::newRow("line without =") << "ip 198.51.100.7"
                                        << "ip" << std::optional<std::string>();
        QTest::newRow("value keeps later =") << "k=a=b"
                                             << "k" << std::optional<std::string>("a=b");
    }
    // A missing key becomes an empty optional, so both cases compare against the same column.
    void parsesTraceLines()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(std::optional<std::string>, value);
        const auto fields = EgressCheck::parseTrace(text.toStdString());
        const auto found = fields.find(key.toStdString());
        QCOMPARE(
            found == fields.end() ? std::optional<std::string>() : std::optional<std::string>(found->second), value);
    }

    // Each row pairs an EgressResult with whether it counts as a leak and the exact verdict text.
    // In these rows a leak is reported just when both legs have countries and the countries
    // differ.
    void judgesTheLegs_data()
    {
        QTest::addColumn<EgressResult>("result");
        QTest::addColumn<bool>("leaking");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("nothing over IPv4")
            << EgressResult {leg("IPv4", {}, {}), leg("IPv6", "2001:db8::1", "US")} << false
            << "Nothing got out over IPv4. Either the tunnel is not carrying traffic, or the device has no connection "
               "at "
               "all.";
        QTest::newRow("IPv6 stayed home")
            << EgressResult {leg("IPv4", "198.51.100.7", "DE"), leg("IPv6", {}, {})} << false
            << "IPv6 did not leave the device. Everything is going out over IPv4, through the tunnel \u2014 nothing to "
               "attribute to your real address.";
        QTest::newRow("leak")
            << EgressResult {leg("IPv4", "198.51.100.7", "DE"), leg("IPv6", "2001:db8::1", "US")} << true
            << "Leak. IPv4 leaves from DE but IPv6 leaves from US \u2014 that second one is your real "
               "location, and it is what ad and geolocation services will see.";
        QTest::newRow("country unknown")
            << EgressResult {leg("IPv4", "198.51.100.7", "DE"), leg("IPv6", "2001:db8::1", {})} << false
            << "Both families reached the internet. The country lookup did not answer, so this cannot say whether they "
               "leave from the same place.";
        QTest::newRow("same country") << EgressResult {leg("IPv4", "198.51.100.7", "DE"),
            leg("IPv6", "2001:db8::1", "DE")}
                                      << false << "Both families leave from DE. No country-level leak.";
    }
    void judgesTheLegs()
    {
        QFETCH(EgressResult, result);
        QFETCH(bool, leaking);
        QFETCH(QString, verdict);
        QCOMPARE(result.isLeaking(), leaking);
        QCOMPARE(QString::fromStdString(result.verdict()), verdict);
    }

    // Each family's page answers on its own loopback address; the legs come from what they said.
    void checksBothFamilies_data()
    {
        QTest::addColumn<FixtureResponse>("v4Answer");
        QTest::addColumn<FixtureResponse>("v6Answer");
        QTest::addColumn<EgressResult>("expected");
        const auto page = [](const char *body) { return FixtureResponse::text(200, body); };
        QTest::newRow("leak") << page("ip=198.51.100.7\nloc=DE\n") << page("ip=2001:db8::1\nloc=US\n")
                              << EgressResult {leg("IPv4", "198.51.100.7", "DE"), leg("IPv6", "2001:db8::1", "US")};
        // A lower-case country and a three-letter one are both dropped, while the addresses are
        // kept.
        QTest::newRow("lower-case and long loc dropped")
            << page("ip=198.51.100.7\nloc=de\n") << page("ip=2001:db8::1\nloc=XXX\n")
            << EgressResult {leg("IPv4", "198.51.100.7", {}), leg("IPv6", "2001:db8::1", {})};
        // A non-200 status leaves that leg empty even though its body has an ip line.
        QTest::newRow("404 gives no address") << page("ip=198.51.100.7\nloc=DE\n") << FixtureResponse::text(404, "ip=x")
                                              << EgressResult {leg("IPv4", "198.51.100.7", "DE"), leg("IPv6", {}, {})};
        // An empty ip line means no address, and that leg's country is dropped with it.
        QTest::newRow("empty ip") << page("ip=\nloc=DE") << page("ip=2001:db8::1\nloc=DE\n")
                                  << EgressResult {leg("IPv4", {}, {}), leg("IPv6", "2001:db8::1", "DE")};
        QTest::newRow("dropped connection") << FixtureResponse::dropConnection() << page("ip=2001:db8::1\nloc=DE\n")
                                            << EgressResult {leg("IPv4", {}, {}), leg("IPv6", "2001:db8::1", "DE")};
    }
    // Skipped when ::1 cannot be bound. Both pages must have been asked, and the IPv4 request must
    // use the configured path.
    void checksBothFamilies()
    {
        QFETCH(FixtureResponse, v4Answer);
        QFETCH(FixtureResponse, v6Answer);
        QFETCH(EgressResult, expected);
        // Each fixture returns the row's answer for every request.
        HttpFixture v4([&](const FixtureRequest &) { return v4Answer; });
        HttpFixture v6([&](const FixtureRequest &) { return v6Answer; }, QStringLiteral("::1"));
        if (!v6.listening()) {
            QSKIP("this machine gives no IPv6 loopback");
        }
        ManualClock clock;
        EgressCheck check(EgressCheck::networkFetch(clock), clock, EgressCheck::legLimit,
            urlOf(v4, QStringLiteral("127.0.0.1"), QStringLiteral("/cdn-cgi/trace")),
            urlOf(v6, QStringLiteral("::1"), QStringLiteral("/cdn-cgi/trace")));
        const auto result = runTask(check.run());
        QCOMPARE(result, expected);
        QVERIFY(!v4.requests().isEmpty());
        QVERIFY(!v6.requests().isEmpty());
        QCOMPARE(v4.requests().front().path, QStringLiteral("/cdn-cgi/trace"));
    }

    // Nothing listens where the IPv6 page should be: that leg has no address, and no leak is seen.
    void unreachableIpv6Page()
    {
        HttpFixture v4([](const FixtureRequest &) { return FixtureResponse::text(200, "ip=198.51.100.7\nloc=DE"); });
        // The probe listens on a free port and closes when the block ends, so nothing listens
        // there for the IPv6 leg.
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            closedPort = probe.serverPort();
        }
        ManualClock clock;
        EgressCheck check(EgressCheck::networkFetch(clock), clock, EgressCheck::legLimit,
            urlOf(v4, QStringLiteral("127.0.0.1"), QStringLiteral("/cdn-cgi/trace")),
            QUrl(QStringLiteral("http://127.0.0.1:%1/cdn-cgi/trace").arg(closedPort)));
        const auto result = runTask(check.run());
        QCOMPARE(result.ipv6Leg, leg("IPv6", {}, {}));
        QVERIFY(!result.isLeaking());
        QVERIFY(QString::fromStdString(result.verdict()).startsWith("IPv6 did not leave the device."));
    }

    // A page that never answers ends its leg at the limit; the other leg still runs afterwards.
    // It connects at once, so the 6-second connection limit (the connect alone) never ends it.
    void silentPageEndsItsLegAtTheLimit()
    {
        HttpFixture v4([](const FixtureRequest &) { return FixtureResponse::never(); });
        HttpFixture v6([](const FixtureRequest &) { return FixtureResponse::text(200, "ip=198.51.100.9\nloc=NL"); });
        ManualClock clock;
        EgressCheck check(EgressCheck::networkFetch(clock), clock, EgressCheck::legLimit,
            urlOf(v4, QStringLiteral("127.0.0.1"), QStringLiteral("/cdn-cgi/trace")),
            urlOf(v6, QStringLiteral("127.0.0.1"), QStringLiteral("/cdn-cgi/trace")));
        auto run = start(check.run());
        // The first request reaches the IPv4 page while the IPv6 page has none, which shows the
        // legs run one after the other.
        QVERIFY(runLoopUntil([&] { return v4.requests().size() == 1; }));
        QVERIFY(v6.requests().isEmpty()); // one after the other, never in parallel
        QTest::qWait(100); // the request is out: connected
        // 7 s passes the connection limit, but the connection is already up, so the leg goes on.
        // Together with the next step, the assertions require legLimit to be above 7 s and at most
        // 8 s.
        clock.advance(7s);
        QTest::qWait(100);
        QVERIFY(!run->value.has_value());
        QVERIFY(v6.requests().isEmpty()); // the IPv4 leg still waits for its answer
        // The eighth second ends the IPv4 leg with no address; the IPv6 leg then runs and answers.
        clock.advance(1s);
        QVERIFY(runLoopUntil([&] { return run->value.has_value(); }));
        QCOMPARE(*run->value, (EgressResult {leg("IPv4", {}, {}), leg("IPv6", "198.51.100.9", "NL")}));
    }

    // The diagnostics and support-report screens are left while their checks and the sending
    // run. The checks were held by the screen's inputs alone: each run goes on with what it holds
    // and never reads a freed screen or check (the sanitizer build fails on any such read).
    void screensLeftWhileTheirWorkRuns()
    {
        // The shared counters outlive the screens, so the coroutines can record what they did
        // after the screens are gone.
        ManualClock clock;
        auto asked = std::make_shared<QStringList>();
        auto downloads = std::make_shared<int>(0);
        auto sent = std::make_shared<int>(0);
        // Each fake waits 300 ms of the manual clock before answering.
        auto egress = std::make_shared<EgressCheck>(
            [&clock, asked](QUrl url) -> QCoro::Task<std::string> {
                co_await kelvra::async::sleepFor(clock, 300ms);
                *asked << url.host();
                co_return std::string("ip=198.51.100.7\nloc=NL\n");
            },
            clock, EgressCheck::legLimit, QUrl(QStringLiteral("https://v4.test/")),
            QUrl(QStringLiteral("https://v6.test/")));
        // The manual clock serves as both the Clock and the TimerSource.
        auto speed = std::make_shared<SpeedCheck>(
            [&clock, downloads](QUrl, std::shared_ptr<Cancellation>) -> QCoro::Task<std::int64_t> {
                co_await kelvra::async::sleepFor(clock, 300ms);
                ++*downloads;
                co_return 1000;
            },
            clock, clock, QUrl(QStringLiteral("https://speed.test/__down")));
        auto diagnostics = std::make_unique<AdDiagnosticsViewModel>(AdDiagnosticsViewModel::Inputs {
            .collect = [] { return AdDiagnostics {}; },
            .retry = {},
            .egressCheck = [egress] { return egress->run(); },
            .speedCheck = [speed] { return speed->run(); },
            .onSendToSupport = {},
        });
        auto report = std::make_unique<SupportConsentViewModel>(SupportConsentViewModel::Inputs {
            .report = {},
            .send = [&clock, sent](std::string) { return slowSend(clock, sent); },
            .copy = {},
            .timers = clock,
        });
        // From here on, the view models' input lambdas hold the only references to the checks.
        egress.reset();
        speed.reset();
        diagnostics->runEgressCheck();
        diagnostics->runSpeedCheck();
        report->send();
        // At 50 ms every piece of work has started and is waiting on its 300 ms sleep when the
        // screens are destroyed.
        clock.advance(50ms);
        diagnostics.reset();
        report.reset();
        // Four 300 ms steps bring the clock to 1,250 ms. The download, the send and the IPv4 leg
        // finish on the first step; the IPv6 leg, which starts after the IPv4 leg, finishes on the
        // second.
        for (int step = 0; step < 4; ++step) {
            clock.advance(300ms);
            QCoreApplication::processEvents();
        }
        // Both hosts were asked in order, and there was one download and one send, although no
        // screen or check object remained.
        QCOMPARE(*asked, QStringList({"v4.test", "v6.test"}));
        QCOMPARE(*downloads, 1);
        QCOMPARE(*sent, 1);
    }

    void speedResultWords_data()
    {
        QTest::addColumn<SpeedResult>("result");
        QTest::addColumn<QString>("summary");
        // 10,000,000 bytes over 8 s is 80,000,000 bits over 8,000,000 µs, giving 10.0 Mbps and
        // 10.0 MB.
        QTest::newRow("measured") << SpeedResult {10'000'000, 8s, std::nullopt} << "10.0 Mbps  (10.0 MB in 8.0s)";
        QTest::newRow("error") << SpeedResult {0, 2s, "HTTP 500"} << "Could not measure: HTTP 500";
        QTest::newRow("nothing arrived") << SpeedResult {0, 3s, std::nullopt} << "Could not measure: nothing arrived.";
        // Bytes without any elapsed time still count as nothing arrived.
        QTest::newRow("no time passed") << SpeedResult {5, 0s, std::nullopt} << "Could not measure: nothing arrived.";
    }
    void speedResultWords()
    {
        QFETCH(SpeedResult, result);
        QFETCH(QString, summary);
        QCOMPARE(QString::fromStdString(result.summary()), summary);
    }

    // The figure from a real download: the server takes 8 seconds of the manual clock to answer.
    void measuresTheDownload_data()
    {
        QTest::addColumn<FixtureResponse>("answer");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<double>("mbps");
        QTest::newRow("ten megabytes in eight seconds")
            << FixtureResponse::text(200, QByteArray(10'000'000, '0')) << "10.0 Mbps  (10.0 MB in 8.0s)" << 10.0;
        QTest::newRow("status 500") << FixtureResponse::text(500, "busy") << "Could not measure: HTTP 500" << 0.0;
        QTest::newRow("empty body") << FixtureResponse::text(200, "") << "Could not measure: nothing arrived." << 0.0;
    }
    void measuresTheDownload()
    {
        QFETCH(FixtureResponse, answer);
        QFETCH(QString, summary);
        QFETCH(double, mbps);
        ManualClock clock;
        // The handler moves the manual clock 8 s before answering, so the measured time is 8 s
        // however long the real transfer takes.
        HttpFixture server([&](const FixtureRequest &) {
            clock.advance(8s);
            return answer;
        });
        QUrl url = urlOf(server, QStringLiteral("127.0.0.1"), QStringLiteral("/__down"));
        // The query is set by hand to match what endpoint would add.
        url.setQuery(QStringLiteral("bytes=10000000"));
        SpeedCheck check(SpeedCheck::networkDownload(clock), clock, clock, url);
        const auto result = runTask(check.run(), 60s);
        QCOMPARE(QString::fromStdString(result.summary()), summary);
        // mbps is 0.0 for the failed rows, because ok is false for them.
        QCOMPARE(result.mbps(), mbps);
        // Confirms the bytes parameter reached the server.
        QCOMPARE(QUrlQuery(server.requests().front().url).queryItemValue("bytes"), QStringLiteral("10000000"));
    }

    void refusesARunWithinTheCooldown()
    {
        ManualClock clock;
        int downloads = 0;
        SpeedCheck check(
            [&](QUrl, std::shared_ptr<Cancellation>) -> QCoro::Task<std::int64_t> {
                ++downloads;
                co_return 1000;
            },
            clock, clock, QUrl(QStringLiteral("http://127.0.0.1:9/__down")));
        // The first run happens at time 0 and starts the cooldown.
        runTask(check.run());
        // 30.4 s later, 29.6 s remain, shown cut to 29s; the refused run makes no download.
        clock.advance(30'400ms);
        const auto second = runTask(check.run());
        QCOMPARE(second.error, std::optional<std::string>("wait 29s between runs"));
        QCOMPARE(second.bytes, 0);
        QVERIFY(!second.ok());
        // Now exactly 60 s after the first start, which is no longer inside the cooldown, so the
        // third run downloads.
        clock.advance(29'600ms);
        runTask(check.run());
        QCOMPARE(downloads, 2);
    }

    // Over HTTPS, as the deployment's pages are: a trusted page is read; a page whose certificate
    // nobody trusts gives no address, since its certificate is checked.
    void checksOverHttps()
    {
        // Skipped where Qt has no TLS backend.
        if (!QSslSocket::supportsSsl()) {
            QSKIP("no TLS backend");
        }
        QTemporaryDir dir;
        const auto trusted = TestCertificate::make(dir, QStringLiteral("trusted"));
        const auto stranger = TestCertificate::make(dir, QStringLiteral("stranger"));
        // Both certificates must have been made; only the first is trusted.
        QVERIFY(trusted && stranger);
        trust(*trusted);
        TlsPage v4(*trusted, "ip=198.51.100.7\nloc=NL\n");
        TlsPage v6(*stranger, "ip=2001:db8::1\nloc=US\n");
        ManualClock clock;
        EgressCheck check(EgressCheck::networkFetch(clock), clock, EgressCheck::legLimit,
            v4.url(QStringLiteral("/cdn-cgi/trace")), v6.url(QStringLiteral("/cdn-cgi/trace")));
        const auto result = runTask(check.run());
        // The IPv6 page's certificate fails verification, so that leg has no address and its page
        // counts no request.
        QCOMPARE(result, (EgressResult {leg("IPv4", "198.51.100.7", "NL"), leg("IPv6", {}, {})}));
        QCOMPARE(v4.requests, 1);
        QCOMPARE(v6.requests, 0);

        TlsPage download(*trusted, QByteArray(300'000, '0'));
        // Advancing the clock on the request makes the measured time exactly 2 s of the manual
        // clock.
        download.onRequest = [&] { clock.advance(2s); };
        SpeedCheck speed(SpeedCheck::networkDownload(clock), clock, clock, download.url(QStringLiteral("/__down")));
        const auto measured = runTask(speed.run());
        QCOMPARE(measured.bytes, 300'000);
        // 300,000 bytes is 2,400,000 bits over 2,000,000 µs, giving 1.2 Mbps and 0.3 MB.
        QCOMPARE(QString::fromStdString(measured.summary()), QStringLiteral("1.2 Mbps  (0.3 MB in 2.0s)"));
    }

    // At the 60-second limit the transfer is stopped: the server sees the connection closed.
    void stopsTheDownloadAtTheLimit()
    {
        ManualClock clock;
        TricklingServer server;
        SpeedCheck check(SpeedCheck::networkDownload(clock), clock, clock, server.url());
        // The run is started, not awaited, so the test can move the clock while the download
        // hangs.
        auto run = start(check.run());
        QVERIFY(runLoopUntil([&] { return server.answered; }));
        QTest::qWait(100); // lets the head reach the client, so only the 60-second limit applies
        // A single 60 s step reaches the measurement limit.
        clock.advance(60s);
        QVERIFY(runLoopUntil([&] { return run->value.has_value(); }));
        // The 1,000 bytes that did arrive are not reported; a timed-out run gives zero bytes.
        QCOMPARE(run->value->bytes, 0);
        // Only the manual clock moved, so elapsed is exactly the limit.
        QCOMPARE(run->value->elapsed, std::chrono::microseconds(60s));
        QVERIFY(run->value->error.has_value());
        QVERIFY(!run->value->ok());
        // The cancellation closed the connection, which the server sees as a disconnect.
        QVERIFY(runLoopUntil([&] { return server.peerClosed; }));
    }
};

// Supplies main. The .moc include is needed because the Q_OBJECT class is defined in this source
// file.
QTEST_MAIN(NetworkChecksTest)
#include "network_checks_test.moc"
