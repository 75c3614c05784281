// The post-connect probe against a local HTTP server on 127.0.0.1: answers, refusals, dropped
// connections, an endless page, TLS spoken to a plain server, a page that never answers (the
// 8-second limit on a manual clock), and how the two legs make the outcome.

#include "features/vpn/data/tunnel_probe.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace kelvra::vpn;
using namespace std::chrono_literals;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::ManualClock;

namespace {

// One application object for the whole test program, whichever test file makes it first.
QCoreApplication &application()
{
    return kelvra::testing::coreApplication("tunnel_probe_test");
}

// The kinds of target a probe leg can be pointed at. urlOf turns each one into a URL on the
// fixture, on a closed port or on the greeter.
enum class Page { answers, notFound, refused, dropped, endless, tlsToPlain, neverAnswers };

// Answers by path: /404 gets 404, /drop loses the connection, /big gets a 256 KiB body of 'x', and
// /hang gets no answer. Any other path gets an empty 204.
FixtureResponse answer(const FixtureRequest &request)
{
    if (request.path == "/404") {
        return FixtureResponse::text(404, "missing");
    }
    if (request.path == "/drop") {
        return FixtureResponse::dropConnection();
    }
    if (request.path == "/big") {
        return FixtureResponse::text(200, QByteArray(256 * 1024, 'x'));
    }
    if (request.path == "/hang") {
        return FixtureResponse::never();
    }
    return FixtureResponse::text(204, "");
}

// Binds a localhost port the system picks and releases it at once. A connect there is then refused
// unless something else takes the port in between.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Greets every connection with a plain HTTP answer, whatever the client says first.
class PlainGreeter {
public:
    // Port 0 lets the system choose a free port, which port() reads back.
    PlainGreeter()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Drains every pending connection on each signal. Each socket writes the 400 without
            // reading anything, disconnects, and is deleted once the disconnect completes.
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
};

QUrl urlOf(Page page, const HttpFixture &server, const PlainGreeter &greeter)
{
    const QString origin = server.origin();
    switch (page) {
    case Page::answers:
        return QUrl(origin + "/");
    case Page::notFound:
        return QUrl(origin + "/404");
    case Page::refused:
        return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()));
    case Page::dropped:
        return QUrl(origin + "/drop");
    case Page::endless:
        return QUrl(origin + "/big");
    case Page::tlsToPlain:
        // An https URL to the plain greeter: the client's TLS handshake is met with plain HTTP
        // text, which the cases expect to end in stage "tls".
        return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(greeter.port()));
    case Page::neverAnswers:
        return QUrl(origin + "/hang");
    }
    // Reached only for a value outside the enum; it yields an empty URL.
    return {};
}

// Writes the probe's result through the pointer, so a filled optional shows that run has finished.
QCoro::Task<> storeResult(TunnelProbe *probe, std::optional<TunnelProbeResult> *result)
{
    *result = co_await probe->run();
}

} // namespace

TEST(TunnelProbe, LegsAndOutcome)
{
    application();
    struct Case {
        const char *name;
        Page first;
        Page second;
        TunnelProbeOutcome outcome;
        std::vector<std::optional<std::string>> stages;
    };
    using O = TunnelProbeOutcome;
    // The outcome follows the number of ok legs: two give usable, one gives partial, none gives
    // dead. The endless page counts as ok because only part of it is read.
    const std::vector<Case> cases {
        {"both answer", Page::answers, Page::answers, O::usable, {std::nullopt, std::nullopt}},
        {"an error status", Page::answers, Page::notFound, O::partial, {std::nullopt, "http"}},
        {"a refused connection", Page::refused, Page::answers, O::partial, {"connect", std::nullopt}},
        {"dropped connections", Page::dropped, Page::dropped, O::dead, {"connect", "connect"}},
        {"a long page is read only in part", Page::endless, Page::answers, O::usable, {std::nullopt, std::nullopt}},
        {"TLS to a plain server", Page::tlsToPlain, Page::answers, O::partial, {"tls", std::nullopt}},
        {"pages that never answer", Page::neverAnswers, Page::neverAnswers, O::dead, {"timeout", "timeout"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture server(answer);
        ASSERT_TRUE(server.listening());
        PlainGreeter greeter;
        ManualClock clock;
        // The same manual clock fills both clock parameters, so neither the initial delay nor the
        // per-leg limit moves unless advance is called.
        TunnelProbe probe({urlOf(c.first, server, greeter), urlOf(c.second, server, greeter)}, clock, clock);
        std::optional<TunnelProbeResult> finished;
        auto running = storeResult(&probe, &finished);
        kelvra::testing::drainLoop();
        EXPECT_TRUE(server.requests().isEmpty()); // nothing before the initial delay
        clock.advance(3s);
        // Both /hang requests must reach the fixture before the limit is measured, which shows
        // that the two legs are in flight together. At 7999 ms neither has finished; the last
        // millisecond times out both of them at once.
        if (c.first == Page::neverAnswers) {
            ASSERT_TRUE(kelvra::testing::runLoopUntil([&] { return server.requests().size() == 2; }));
            clock.advance(7999ms);
            kelvra::testing::drainLoop();
            EXPECT_FALSE(finished);
            clock.advance(1ms);
        }
        // runTask drives the event loop until the coroutine finishes, with 5 s as its bound.
        kelvra::testing::runTask(std::move(running), 5s);
        ASSERT_TRUE(finished);
        const TunnelProbeResult &result = *finished;
        EXPECT_EQ(result.outcome, c.outcome);
        ASSERT_EQ(result.legs.size(), 2U);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(result.legs[i].stage, c.stages[i]);
            // A leg is ok exactly when it has no stage. A 204 or a partly read 200 counts as ok,
            // while a 404 gives stage "http".
            EXPECT_EQ(result.legs[i].ok, !c.stages[i].has_value());
            // A time for a leg that got a status; none for one that did not.
            const bool gotStatus = !c.stages[i] || *c.stages[i] == "http";
            EXPECT_EQ(result.legs[i].millis.has_value(), gotStatus);
        }
    }
}

TEST(TunnelProbe, ResultSummaries)
{
    struct Case {
        const char *name;
        std::vector<TunnelProbeLeg> legs;
        std::optional<std::int64_t> best;
        std::optional<std::string> stage;
    };
    const std::vector<Case> cases {
        {"fastest successful leg", {{true, 120, {}}, {true, 80, {}}}, 80, std::nullopt},
        {"a failed leg's time does not count", {{false, 10, "http"}, {true, 300, {}}}, 300, "http"},
        {"first failed leg with a stage", {{false, {}, "dns"}, {false, {}, "timeout"}}, std::nullopt, "dns"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome is dead in every row, even with two ok legs: the summaries come from the
        // legs alone. Best is the lowest time among ok legs; the stage is that of the first failed
        // leg.
        TunnelProbeResult result {TunnelProbeOutcome::dead, c.legs};
        EXPECT_EQ(result.bestMillis(), c.best);
        EXPECT_EQ(result.failureStage(), c.stage);
    }
}

TEST(TunnelProbe, StagesOfRequestsWithoutStatus)
{
    // RemoteHostClosedError shares "connect" with a refusal, which matches the dropped-connection
    // case above. ProtocolFailure has no stage of its own here and gives "error".
    const std::vector<std::pair<QNetworkReply::NetworkError, std::string>> cases {
        {QNetworkReply::HostNotFoundError, "dns"},
        {QNetworkReply::ConnectionRefusedError, "connect"},
        {QNetworkReply::RemoteHostClosedError, "connect"},
        {QNetworkReply::SslHandshakeFailedError, "tls"},
        {QNetworkReply::TimeoutError, "timeout"},
        {QNetworkReply::ProtocolFailure, "error"},
    };
    for (const auto &[error, stage] : cases) {
        EXPECT_EQ(stageOf(error), stage) << error;
    }
}
