// The screens pushed from the settings screen as the shell opens them: which route each door
// asks for, and the support report filled from the connection and the checks.

#include "app/secondary_screens.h"
#include "features/settings/settings_view_model.h"
#include "features/support/ad_diagnostics_view_model.h"
#include "features/support/support_consent_view_model.h"
#include "features/vpn/tests/fake_home_controller.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"

#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using kelvra::testing::ManualClock;

// Each slot builds its own Harness, so the routes and reports recorded by one test never reach
// another.
class SecondaryScreensTest : public QObject {
    Q_OBJECT

    struct Harness {
        // Serves as both the wall clock and the timer source, so the connected time in the report
        // is measured against this clock's wall time.
        ManualClock clock;
        kelvra::vpn::testing::FakeHomeController controller;
        // Collects every route name the screens pass to `open`, in call order, including repeats.
        QStringList opened;
        // Receives each support report body exactly as it was handed to the send step.
        std::vector<std::string> sent;
        std::unique_ptr<kelvra::app::SecondaryScreens> screens;

        Harness()
        {
            kelvra::app::SecondaryScreenInputs inputs;
            inputs.collectAdDiagnostics = [] { return kelvra::support::AdDiagnostics {}; };
            // The coroutine records the body and returns `sent` without suspending; `this` is
            // captured, so the Harness must outlive any send the screens start.
            inputs.sendSupportReport = [this](std::string body) -> QCoro::Task<kelvra::support::SupportSendResult> {
                sent.push_back(std::move(body));
                co_return kelvra::support::SupportSendResult::sent;
            };
            inputs.timeZone = [] { return std::string("Europe/Berlin"); };
            // The `openUrl`, `copy` and `speedCheck` services are left empty; none of these tests
            // reaches them.
            screens = std::make_unique<kelvra::app::SecondaryScreens>(kelvra::app::SecondaryScreens::Services {
                .inputs = inputs,
                .controller = &controller,
                .clock = clock,
                .timers = clock,
                .version = "1.0.12",
                .build = "40",
                .open = [this](const QString &name) { opened << name; },
                .openUrl = {},
                .copy = {},
                .egressCheck = []() -> QCoro::Task<kelvra::support::EgressResult> {
                    kelvra::support::EgressResult result;
                    result.ipv4Leg = {"IPv4", "203.0.113.7", "NL"};
                    result.ipv6Leg = {"IPv6", std::nullopt, std::nullopt};
                    co_return result;
                },
                .speedCheck = {},
                .osText = [] { return std::string("linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0"); },
                .locale = [] { return std::string("en_US"); },
            });
        }

        // Marks the fake controller as connected on profile p1 in DE, starting `ago` before the
        // clock's wall time. For example, an `ago` of 1h + 2min + 3s shows in the report as
        // 01:02:03.
        void connect(std::chrono::seconds ago)
        {
            kelvra::vpn::HomeConnection state;
            state.phase = kelvra::vpn::HomePhase::connected;
            kelvra::vpn::TransportProfile profile;
            profile.id = "p1";
            profile.region = "DE";
            state.profile = profile;
            state.connectedSince = clock.wallNow() - ago;
            controller.set(state);
        }
    };

private slots:
    // Both enterCode and importLink open the same addPrivateServer route. The five version taps
    // together yield a single "diagnostics" entry.
    void settingsDoorsOpenTheirRoutes()
    {
        Harness h;
        std::unique_ptr<QObject> object(h.screens->newSettings());
        auto *settings = qobject_cast<kelvra::settings::SettingsViewModel *>(object.get());
        QVERIFY(settings != nullptr);
        settings->enterCode();
        settings->importLink();
        settings->shareMyInternet();
        settings->privacyCheck();
        for (int tap = 0; tap < 5; ++tap) {
            settings->tapVersion();
        }
        QCOMPARE(
            h.opened, QStringList({"addPrivateServer", "addPrivateServer", "sharing", "privacyCheck", "diagnostics"}));
    }

    void diagnosticsLeadToTheReportWithTheirResults()
    {
        Harness h;
        h.connect(1h + 2min + 3s);
        std::unique_ptr<QObject> diagnosticsObject(h.screens->newDiagnostics());
        auto *diagnostics = qobject_cast<kelvra::support::AdDiagnosticsViewModel *>(diagnosticsObject.get());
        QVERIFY(diagnostics != nullptr);
        diagnostics->sendToSupport();
        // QTRY is used because the diagnostics screen may open the report route only after its
        // send step has run on the event loop.
        QTRY_COMPARE(h.opened, QStringList({"supportReport"}));

        std::unique_ptr<QObject> consentObject(h.screens->newSupportReport());
        auto *consent = qobject_cast<kelvra::support::SupportConsentViewModel *>(consentObject.get());
        QVERIFY(consent != nullptr);
        // The report has four lines: app, version and build with the OS text; time zone and
        // locale; the connection as profile, region and elapsed time; and both egress legs.
        const QString expected = "Kelvra 1.0.12 (40) · linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"
                                 "Time zone: Europe/Berlin · Locale: en_US\n"
                                 "Connected: p1 (DE) · 01:02:03\n"
                                 "Egress: v4 203.0.113.7 NL · v6 no route out";
        QCOMPARE(consent->body(), expected);
        consent->send();
        QTRY_COMPARE(h.sent.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(h.sent.front()), expected);

        // The next report opened holds none of these results.
        h.controller.set({});
        std::unique_ptr<QObject> laterObject(h.screens->newSupportReport());
        auto *later = qobject_cast<kelvra::support::SupportConsentViewModel *>(laterObject.get());
        QVERIFY(later->body().endsWith("Connected: no"));
    }
};

// Creates the application object that the Qt test runner needs before it runs the slots.
QTEST_MAIN(SecondaryScreensTest)
#include "secondary_screens_test.moc"
