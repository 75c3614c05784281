// The ad chain's first broken link, the support report's text (each line's rule as a table) and
// the report's sender against a backend on loopback.

#include "core/network/http_transport.h"
#include "features/support/ad_diagnostics.h"
#include "features/support/diagnostic_report.h"
#include "features/support/support_report_api.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/run_task.h"

#include <QTest>

using namespace std::chrono_literals;
using namespace kelvra::support;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::runTask;

// QTest data columns can only hold types known to the meta-type system, so these three are
// declared.
Q_DECLARE_METATYPE(DiagnosticReport)
Q_DECLARE_METATYPE(AdDiagnostics)
Q_DECLARE_METATYPE(FixtureResponse)

namespace {

// No profile is set, so every row built from this report renders "Connected: no" unless it adds
// one.
DiagnosticReport baseReport()
{
    DiagnosticReport report;
    report.version = "1.0.12";
    report.build = "40";
    report.os = "linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0-28-amd64";
    report.timeZone = "Europe/Berlin";
    report.locale = "en_US";
    return report;
}

} // namespace

class SupportReportTest : public QObject {
    Q_OBJECT

private slots:
    void firstBrokenLink_data()
    {
        QTest::addColumn<AdDiagnostics>("diagnostics");
        QTest::addColumn<QString>("expected");
        // canRequestAds is true but the SDK never initialised, and the SDK line is still the one
        // chosen.
        AdDiagnostics missing; // the ads service is missing, as on this computer
        missing.canRequestAds = true;
        QTest::newRow("ads service never started") << missing << "The Mobile Ads SDK never finished initialising.";
        AdDiagnostics fine;
        fine.sdkInitialised = true;
        fine.canRequestAds = true;
        QTest::newRow("consent fine")
            << fine
            << "Consent is fine and no placement has an ad. That is the ad server declining to fill, not the app.";
        // Here the SDK is up but canRequestAds stays false, so the consent line is chosen.
        AdDiagnostics unresolved;
        unresolved.sdkInitialised = true;
        QTest::newRow("consent unresolved") << unresolved
                                            << "Consent never resolved, so no ad can be requested. Everything below "
                                               "is a consequence of this, not a separate fault.";
        // lastError is appended to the consent line after " Reported: ".
        AdDiagnostics reported = unresolved;
        reported.lastError = "form unavailable";
        QTest::newRow("consent unresolved with an error")
            << reported
            << "Consent never resolved, so no ad can be requested. Everything below is a consequence of this, not a "
               "separate fault. Reported: form unavailable";
    }
    void firstBrokenLink()
    {
        QFETCH(AdDiagnostics, diagnostics);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(diagnostics.firstBrokenLink().value_or("<none>")), expected);
    }

    void render_data()
    {
        QTest::addColumn<DiagnosticReport>("report");
        QTest::addColumn<QString>("expected");
        // Both head lines are the same for each row, so each row adds only what follows them.
        const QString head = "Kelvra 1.0.12 (40) · linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0-28-amd64\n"
                             "Time zone: Europe/Berlin · Locale: en_US\n";

        QTest::newRow("not connected") << baseReport() << head + "Connected: no";

        auto connected = baseReport();
        connected.profileId = "p1";
        connected.region = "DE";
        // 1 h 2 min 3 s gives 01:02:03, each field padded to two digits.
        connected.connectedFor = 1h + 2min + 3s;
        QTest::newRow("connected with region and time") << connected << head + "Connected: p1 (DE) · 01:02:03";

        auto longRun = baseReport();
        longRun.profileId = "p1";
        // Hours are not capped: 123 h stays 123, while minutes and seconds stay two digits.
        longRun.connectedFor = 123h + 4min + 5s;
        QTest::newRow("hours past two digits, no region") << longRun << head + "Connected: p1 · 123:04:05";

        auto noTime = baseReport();
        noTime.profileId = "p1";
        QTest::newRow("connected, time unknown") << noTime << head + "Connected: p1";

        auto speed = baseReport();
        // 12.345 is written to one decimal, 12.3.
        speed.tunnelMbps = 12.345;
        QTest::newRow("speed with one decimal") << speed << head + "Connected: no\nTunnel speed: 12.3 Mbps";

        auto egress = baseReport();
        egress.ipv4Address = "203.0.113.7";
        egress.ipv4Country = "NL";
        // An IPv6 leg without an address reads "no route out", while the IPv4 leg's country
        // follows its address.
        QTest::newRow("IPv6 leg without address")
            << egress << head + "Connected: no\nEgress: v4 203.0.113.7 NL · v6 no route out";

        auto v6only = baseReport();
        v6only.ipv6Address = "2001:db8::1";
        // A missing IPv4 address reads "none", and with no country nothing follows the address.
        QTest::newRow("IPv4 leg without address, no country")
            << v6only << head + "Connected: no\nEgress: v4 none · v6 2001:db8::1";

        auto countryOnly = baseReport();
        countryOnly.ipv4Country = "NL";
        QTest::newRow("countries without addresses give no egress line") << countryOnly << head + "Connected: no";

        // A note of only blanks adds nothing; a kept note is trimmed and set after an empty line.
        QTest::newRow("note of blanks only") << baseReport().copyWith("  \n\t ") << head + "Connected: no";
        QTest::newRow("note trimmed") << baseReport().copyWith("   it drops every hour  ")
                                      << head + "Connected: no\n\nNote: it drops every hour";
    }
    void render()
    {
        QFETCH(DiagnosticReport, report);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(report.render()), expected);
    }

    void osText_data()
    {
        QTest::addColumn<QString>("osRelease");
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<QString>("expected");
        QTest::newRow("debian")
            << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
            << "6.1.0-28-amd64"
            << "linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0-28-amd64";
        // Single quotes are stripped and backslash escapes resolved.
        QTest::newRow("single quotes and escapes") << "PRETTY_NAME='Arch \\\"rolling\\\"'"
                                                   << "6.6.1"
                                                   << "linux Arch \"rolling\", kernel 6.6.1";
        // With no os-release text the name falls back to "Linux".
        QTest::newRow("no os-release") << ""
                                       << "6.6.1"
                                       << "linux Linux, kernel 6.6.1";
        // Only the control characters go: the escape byte is dropped but "[2J" stays, and the
        // kernel's trailing CR LF is removed.
        QTest::newRow("control characters dropped") << "PRETTY_NAME=\"Evil\x1b[2J OS\""
                                                    << "6.6\r\n"
                                                    << "linux Evil[2J OS, kernel 6.6";
        // The name is cut to 120 characters, and an empty kernel leaves out the ", kernel" part.
        QTest::newRow("over-long name cut") << "PRETTY_NAME=" + QString(500, 'x') << ""
                                            << "linux " + QString(120, 'x');
    }
    void osText()
    {
        QFETCH(QString, osRelease);
        QFETCH(QString, kernel);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(linuxOsText(osRelease.toStdString(), kernel.toStdString())), expected);
    }

    // Only the prefix is checked, since the rest depends on the machine running the test.
    void thisComputersOsText() { QVERIFY(QString::fromStdString(currentOsText()).startsWith("linux ")); }

    void send_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<FixtureResponse>("answer");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("requests");
        const auto ok = FixtureResponse::json(200, "{}");
        // The surrounding spaces are trimmed before sending, as the body check below expects.
        QTest::newRow("sent") << "  report  "
                              << "device-1" << ok << int(SupportSendResult::sent) << 1;
        QTest::newRow("204 is sent") << "report"
                                     << "device-1" << FixtureResponse::text(204, "") << int(SupportSendResult::sent)
                                     << 1;
        // A body of blanks fails without any request.
        QTest::newRow("empty body") << " \n "
                                    << "device-1" << ok << int(SupportSendResult::failed) << 0;
        // A null QString means no token and "" an empty one; both give notRegistered and send
        // nothing.
        QTest::newRow("not registered") << "report" << QString() << ok << int(SupportSendResult::notRegistered) << 0;
        QTest::newRow("empty token") << "report"
                                     << "" << ok << int(SupportSendResult::notRegistered) << 0;
        QTest::newRow("server error") << "report"
                                      << "device-1" << FixtureResponse::json(500, "{}")
                                      << int(SupportSendResult::failed) << 1;
        // A redirect is not taken as sent.
        QTest::newRow("redirect") << "report"
                                  << "device-1" << FixtureResponse::text(302, "") << int(SupportSendResult::failed)
                                  << 1;
        QTest::newRow("connection dropped")
            << "report"
            << "device-1" << FixtureResponse::dropConnection() << int(SupportSendResult::failed) << 1;
    }
    void send()
    {
        QFETCH(QString, body);
        QFETCH(QString, token);
        QFETCH(FixtureResponse, answer);
        QFETCH(int, expected);
        QFETCH(int, requests);
        // The backend gives the row's answer to every request.
        HttpFixture backend([answer](const auto &) { return answer; });
        kelvra::app::network::HttpRestClient client(QUrl(backend.origin()),
            std::make_shared<kelvra::app::network::QtHttpTransport>(kelvra::QtTimerSource::instance()), {}, {});
        SupportReportApi api(client, [token]() -> std::optional<std::string> {
            // isNull separates QString() from "", so the two token rows differ.
            if (token.isNull()) {
                return std::nullopt;
            }
            return token.toStdString();
        });
        // runTask drives the send to completion before the recorded requests are checked.
        QCOMPARE(int(runTask(api.send(body.toStdString()))), expected);
        // Qt's network access resends once a request whose connection closed before any answer.
        if (requests == 0) {
            // requests is only compared with zero.
            QCOMPARE(backend.requests().size(), 0);
        } else {
            QVERIFY(!backend.requests().isEmpty());
            const auto &request = backend.requests().front();
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, QStringLiteral("/v1/support/report"));
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer ") + token.toUtf8());
            QVERIFY(request.header("Content-Type").startsWith("application/json"));
            // The rows' bodies hold no quotes or backslashes, so plain concatenation matches the
            // JSON encoding.
            QCOMPARE(request.body, QByteArray(R"({"body":")") + body.trimmed().toUtf8() + "\"}");
        }
    }
};

QTEST_MAIN(SupportReportTest)
#include "support_report_test.moc"
