// The whole start-up as the host's entry call runs it, with this machine's platform services
// (preferences file, report files, Qt timers, a real window and UI engine) and the backend
// settings pointed at a loopback HTTP fixture.

#include "app/app_launch.h"
#include "core/config/remote_config_service.h"
#include "core/network/rest_client.h"
#include "features/monetization/ad_policy.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/run_task.h"
#include "kelvra/testing/temp_dir.h"
#include "tests/support/local_launch.h"

#include <QQmlEngine>
#include <QQuickView>
#include <QTest>
#include <QUrlQuery>

using namespace kelvra::app;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;

// Runs launch() against a loopback HTTP fixture, a temporary directory and a QQuickView. It then
// checks what the start-up leaves behind: the loaded shell, the first profiles, the warm-up
// requests, the registered services and the error report file.
class LaunchTest : public QObject {
    Q_OBJECT

private slots:
    void entryRunsTheWholeStartUpAgainstALocalBackend()
    {
        // Only these four paths have answers, and every other request gets 404. A start-up request
        // to any other path therefore meets a plain error response.
        HttpFixture backend([](const FixtureRequest &request) {
            if (request.path == "/v1/net/resolve") {
                return FixtureResponse::json(200, R"({"Status":0,"Answer":[{"type":16,"data":"127.0.0.1"}]})");
            }
            // The probe is expected as a HEAD request (see the checks below), so an empty 204 body
            // is enough.
            if (request.path == "/health") {
                return FixtureResponse::text(204, "");
            }
            if (request.path == "/remote-config.json") {
                return FixtureResponse::json(200, R"({"ad_policy":{"placements":{"homeBanner":{"enabled":true}}}})");
            }
            if (request.path == "/v1/ping") {
                return FixtureResponse::json(200, R"({"ok":true})");
            }
            return FixtureResponse::json(404, "{}");
        });
        kelvra::testing::TempDir dir;

        // localLaunchSettings points the backend at the fixture and the files at the temporary
        // directory. openPreferences opens dir/config on each call, so the test can open that same
        // file again afterwards and read what the start-up stored.
        LaunchSettings settings = testing_support::localLaunchSettings(backend, dir.path());
        settings.openPreferences = [&]() -> std::shared_ptr<kelvra::Preferences> {
            return kelvra::FilePreferences::open(dir.path() / "config");
        };

        QQuickView view;
        std::function<void(std::exception_ptr)> uncaughtHandler;
        HostContext context;
        context.engine = view.engine();
        context.view = &view;
        // Keeps the handler that launch installs, so the test can later call it directly with an
        // exception of its own.
        context.setUncaughtExceptionHandler = [&](auto handler) { uncaughtHandler = std::move(handler); };

        auto startup = launch(context, settings);
        // Polled, because the shell's QML source may be set after launch returns.
        QTRY_COMPARE(view.source(), QUrl("qrc:/kelvra/shell/KelvraApp.qml"));
        QVERIFY(view.status() == QQuickView::Ready);
        QVERIFY(uncaughtHandler);
        // QStringList comparison goes element by element, so this also fixes the order in which
        // the profiles come out.
        QCOMPARE(ids(startup->initialProfiles()), (QStringList {"de-fra-1", "nl-ams-1", "us-ash-1"}));

        // The warm-up reached the backend: relay discovery, health probe, remote configuration.
        auto paths = [&] {
            QStringList seen;
            for (const auto &request : backend.requests()) {
                seen << QString::fromLatin1(request.method) + " " + request.path;
            }
            return seen;
        };
        // The warm-up runs asynchronously, so each path is polled. paths() rebuilds the "METHOD
        // path" list from the fixture's log on every try.
        QTRY_VERIFY(paths().contains("GET /v1/net/resolve"));
        QTRY_VERIFY(paths().contains("HEAD /health"));
        QTRY_VERIFY(paths().contains("GET /remote-config.json"));
        auto remoteConfig = startup->locator().get<RemoteConfigService>();
        // Becomes true once the remote configuration text holds the fixture's answer, which
        // enables homeBanner.
        QTRY_VERIFY(ads::AdPolicy::fromRemoteText(remoteConfig->adPolicyText())
                        .policyFor(ads::AdPlacement::homeBanner)
                        .enabled);
        auto resolver = startup->locator().get<relay::RelayResolver>();
        // The first endpoint gets a latency value once it has been probed, so this polls until the
        // probe has run.
        QTRY_VERIFY(resolver->endpoints().front().latencyMs.has_value());

        // The registered REST client reaches the backend through the relay components.
        auto client = startup->locator().get<network::RestClient>();
        // runTask drives the coroutine to its end. The 200 is the fixture's /v1/ping answer
        // reached through the registered client.
        auto response = kelvra::testing::runTask(client->send(network::RestRequest::get("/v1/ping")));
        QCOMPARE(response.status, 200);

        // The resolver's records and the report files live where the settings say.
        QVERIFY(kelvra::FilePreferences::open(dir.path() / "config")->getString("relay_endpoints_v2").has_value());
        // Passing an exception to the captured handler must lead to errors.jsonl under dir/state.
        // The check polls because the file may be written later.
        uncaughtHandler(std::make_exception_ptr(std::runtime_error("escaped an event handler")));
        QTRY_VERIFY(std::filesystem::exists(dir.path() / "state" / "errors.jsonl"));
    }

private:
    // Maps profiles to their ids, keeping their order, for the comparison above.
    static QStringList ids(const std::vector<kelvra::vpn::TransportProfile> &profiles)
    {
        QStringList result;
        for (const auto &profile : profiles) {
            result << QString::fromStdString(profile.id);
        }
        return result;
    }
};

// QTEST_MAIN supplies main() and runs each private slot as a test.
QTEST_MAIN(LaunchTest)
#include "launch_test.moc"
