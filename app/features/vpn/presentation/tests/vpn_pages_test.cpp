// The server list's rows and titles as tables, the disclosure's answer and stored version, and
// the privacy check's state across runs.

#include "core/preference_keys.h"
#include "features/vpn/presentation/privacy_check_view_model.h"
#include "features/vpn/presentation/server_list_model.h"
#include "features/vpn/presentation/vpn_disclosure.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"

#include <QTest>
#include <memory>

using namespace kelvra::vpn;
using kelvra::support::EgressLeg;
using kelvra::support::EgressResult;
using Kind = ServerListRow::Kind;

Q_DECLARE_METATYPE(std::vector<ServerListRow>)
Q_DECLARE_METATYPE(std::vector<bool>)

namespace {

// Profiles are built with no config, since only the texts and rows are under test here.
TransportProfile profile(
    std::string id, std::optional<std::string> region, bool isPrivate = false, std::string label = {})
{
    TransportProfile p;
    p.id = std::move(id);
    p.region = std::move(region);
    p.isPrivate = isPrivate;
    p.label = std::move(label);
    return p;
}

// All options share "DE/Berlin" and the ids p0, p1 and so on. Only privacy varies, so the row
// layout is the only thing that changes.
std::vector<ServerOption> optionsOf(const std::vector<bool> &privateFlags)
{
    std::vector<ServerOption> options;
    for (std::size_t i = 0; i < privateFlags.size(); ++i) {
        options.push_back(ServerOption::fromProfile(profile("p" + std::to_string(i), "DE/Berlin", privateFlags[i])));
    }
    return options;
}

// These shorthands follow serverListRows' field order: kind, option index, ad index.
ServerListRow option(int i)
{
    return ServerListRow {Kind::option, i, -1};
}
ServerListRow ad(int i)
{
    return ServerListRow {Kind::adSlot, -1, i};
}
const ServerListRow heading {Kind::heading, -1, -1};

} // namespace

class VpnPagesTest : public QObject {
    Q_OBJECT

private slots:
    // The page is left while the check runs. The check object was held by the page's state
    // alone (as the shell builds it): the run goes on with what it holds and never reads the
    // freed page or check (the sanitizer build fails on any such read).
    void privacyCheckLeftWhileItRuns()
    {
        using namespace std::chrono_literals;
        // Time moves only when the test advances this clock, so the fetch's 300 ms wait ends
        // exactly when the test chooses.
        kelvra::testing::ManualClock clock;
        auto asked = std::make_shared<QStringList>();
        // The fake fetch waits 300 ms, records the host it was asked for, and answers with a
        // trace-style body.
        auto check = std::make_shared<kelvra::support::EgressCheck>(
            [&clock, asked](QUrl url) -> QCoro::Task<std::string> {
                co_await kelvra::async::sleepFor(clock, 300ms);
                *asked << url.host();
                co_return std::string("ip=198.51.100.7\nloc=NL\n");
            },
            clock, kelvra::support::EgressCheck::legLimit, QUrl(QStringLiteral("https://v4.test/cdn-cgi/trace")),
            QUrl(QStringLiteral("https://v6.test/cdn-cgi/trace")));
        // After the reset below, the model's check function holds the only reference to the check.
        auto model = std::make_unique<PrivacyCheckViewModel>(false, [check] { return check->run(); });
        check.reset();
        model->run();
        QVERIFY(model->running());
        // After 50 ms the first fetch is still waiting when the page is destroyed.
        clock.advance(50ms);
        // Destroying the model also destroys its check function, and with it the check.
        model.reset();
        // Four 300 ms steps with event processing give both legs time to finish.
        for (int step = 0; step < 4; ++step) {
            clock.advance(300ms);
            QCoreApplication::processEvents();
        }
        // Both legs were still fetched after the page went away, v4 before v6.
        QCOMPARE(*asked, QStringList({"v4.test", "v6.test"}));
    }

    void rowsWithHeadingAndAds_data()
    {
        QTest::addColumn<std::vector<bool>>("privateFlags");
        QTest::addColumn<std::vector<ServerListRow>>("rows");
        // With seven options there is one ad after the sixth and a trailing ad after the seventh,
        // with ad indices 0 and 1.
        QTest::newRow("seven") << std::vector<bool>(7, false)
                               << std::vector<ServerListRow> {option(0), option(1), option(2), option(3), option(4),
                                      option(5), ad(0), option(6), ad(1)};
        // With exactly six options the loop's ad is the last row, so no trailing ad is added.
        QTest::newRow("six") << std::vector<bool>(6, false)
                             << std::vector<ServerListRow> {
                                    option(0), option(1), option(2), option(3), option(4), option(5), ad(0)};
        // The heading lands right before the first private option. The later public option stays
        // under it, and three options end with one trailing ad.
        QTest::newRow("private in the middle") << std::vector<bool> {
            false, true, false} << std::vector<ServerListRow> {option(0), heading, option(1), option(2), ad(0)};
        // No options give no rows, not even an ad.
        QTest::newRow("none") << std::vector<bool> {} << std::vector<ServerListRow> {};
    }
    void rowsWithHeadingAndAds()
    {
        QFETCH(std::vector<bool>, privateFlags);
        QFETCH(std::vector<ServerListRow>, rows);
        // The vectors are compared with ServerListRow's defaulted equality.
        QVERIFY(serverListRows(optionsOf(privateFlags)) == rows);
    }

    void optionTitles_data()
    {
        QTest::addColumn<QString>("region");
        QTest::addColumn<bool>("isPrivate");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("secondLine");
        QTest::addColumn<QString>("flag");
        QTest::newRow("code and city") << "DE/Frankfurt" << false << ""
                                       << "Frankfurt"
                                       << ""
                                       << "\U0001F1E9\U0001F1EA";
        QTest::newRow("country name") << "Germany/Berlin" << false << ""
                                      << "Germany"
                                      << "Berlin"
                                      << "";
        // A region without a slash becomes the whole title, and the lower-case code gives the same
        // flag as "DE/Frankfurt".
        QTest::newRow("no slash") << "de" << false << ""
                                  << "de"
                                  << ""
                                  << "\U0001F1E9\U0001F1EA";
        // The test body turns an empty region into no region, so the title falls back to the
        // profile id.
        QTest::newRow("no region") << "" << false << ""
                                   << "id-1"
                                   << ""
                                   << "";
        QTest::newRow("imported link") << "" << true << ""
                                       << "Someone you know"
                                       << ""
                                       << "";
        QTest::newRow("private with label") << "Netherlands/Delft" << true << "Mum"
                                            << "Mum"
                                            << "Netherlands"
                                            << "";
        // Two characters are a country code however many bytes they take, and the same rule
        // gives the home screen its flag.
        QTest::newRow("two characters, three bytes") << "ÉU/Paris" << false << ""
                                                     << "Paris"
                                                     << ""
                                                     << "";
        // A single character is not a code, so it becomes the country name and the city moves to
        // the second line.
        QTest::newRow("one character, two bytes") << "Ü/Ulm" << false << ""
                                                  << "Ü"
                                                  << "Ulm"
                                                  << "";
        // Two characters count as a code for the title, yet this row expects no flag.
        QTest::newRow("two characters, six bytes") << "日本/Tokyo" << false << ""
                                                   << "Tokyo"
                                                   << ""
                                                   << "";
        // Two characters make the city the title, but digits give no country code and so no flag.
        QTest::newRow("digits are no code") << "D1/Berlin" << false << ""
                                            << "Berlin"
                                            << ""
                                            << "";
    }
    void optionTitles()
    {
        QFETCH(QString, region);
        QFETCH(bool, isPrivate);
        QFETCH(QString, label);
        QFETCH(QString, title);
        QFETCH(QString, secondLine);
        QFETCH(QString, flag);
        // An empty region column becomes std::nullopt, not an empty string.
        const auto option = ServerOption::fromProfile(
            profile("id-1", region.isEmpty() ? std::nullopt : std::optional<std::string>(region.toStdString()),
                isPrivate, label.toStdString()));
        QCOMPARE(QString::fromStdString(option.title()), title);
        QCOMPARE(QString::fromStdString(option.secondLine().value_or("")), secondLine);
        QCOMPARE(QString::fromStdString(flagOf(option.countryCode())), flag);
    }

    void disclosureStoresOnlyAnAcceptance()
    {
        auto preferences = std::make_shared<kelvra::MemoryPreferences>();
        VpnDisclosure disclosure(preferences);
        std::optional<bool> answer;
        // The coroutine runs until ensureAccepted suspends, which opens the disclosure. It writes
        // the answer into the local through its reference parameter. first keeps the task alive.
        auto first = [](VpnDisclosure &d, std::optional<bool> &out) -> QCoro::Task<> {
            out = co_await d.ensureAccepted();
        }(disclosure, answer);
        QVERIFY(disclosure.open());
        // A decline resolves the wait with false and writes no version.
        disclosure.decline();
        QCOMPARE(answer, std::optional<bool>(false));
        QVERIFY(!preferences->containsKey(kelvra::app::preference_keys::disclosureVersion));

        answer.reset();
        // After a decline, a second ask opens the disclosure again.
        auto second = [](VpnDisclosure &d, std::optional<bool> &out) -> QCoro::Task<> {
            out = co_await d.ensureAccepted();
        }(disclosure, answer);
        QVERIFY(disclosure.open());
        disclosure.accept();
        QCOMPARE(answer, std::optional<bool>(true));
        // An accept stores version 1.
        QCOMPARE(preferences->getInt(kelvra::app::preference_keys::disclosureVersion), std::optional<std::int64_t>(1));
        // Once it has been accepted, ensureAccepted answers true without opening the page again.
        QVERIFY(kelvra::testing::runTask(disclosure.ensureAccepted()));
        QVERIFY(!disclosure.open());
    }
};

QTEST_MAIN(VpnPagesTest)
#include "vpn_pages_test.moc"
