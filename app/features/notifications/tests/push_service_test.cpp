// The push service against a backend on loopback and a scripted messaging service; and the
// cloud messaging of this computer, which has no push service.

#include "core/network/http_transport.h"
#include "features/notifications/push_service.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/run_task.h"

#include <QTest>
#include <nlohmann/json.hpp>

using namespace kelvra::notifications;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
using kelvra::testing::runTask;

namespace {

// Test tests set the token, launch message and permission answer on this messaging service. They
// read back how many permission requests and subscriptions happened, and the last listeners are
// kept so a test can fire them by hand.
class ScriptedMessaging final : public PushMessaging {
public:
    std::optional<std::string> currentToken;
    std::optional<PushMessage> launchMessage;
    AuthorizationStatus permission = AuthorizationStatus::authorized;
    int permissionRequests = 0;
    int tokenListeners = 0;
    int openedListeners = 0;
    std::function<void(std::string)> tokenListener;
    std::function<void(PushMessage)> openedListener;

    // Copies: GCC 12 moves from a member named in co_return.
    QCoro::Task<std::optional<std::string>> token() override { co_return std::optional<std::string>(currentToken); }
    QCoro::Task<AuthorizationStatus> requestPermission() override
    {
        ++permissionRequests;
        co_return permission;
    }
    QCoro::Task<std::optional<PushMessage>> initialMessage() override
    {
        co_return std::optional<PushMessage>(launchMessage);
    }
    void onTokenRefresh(std::function<void(std::string)> listener) override
    {
        ++tokenListeners;
        tokenListener = std::move(listener);
    }
    void onMessageOpened(std::function<void(PushMessage)> listener) override
    {
        ++openedListeners;
        openedListener = std::move(listener);
    }
};

// Cloud messaging with no push support: it has no token and always refuses permission.
class NoPushService final : public kelvra::cloud::Messaging {
public:
    std::optional<std::string> token() override { return std::nullopt; }
    QCoro::Task<bool> requestPermission() override { co_return false; }
};

// Builds a message whose only data field is route.
PushMessage routed(const std::string &route)
{
    PushMessage message;
    message.data.emplace("route", route);
    return message;
}

} // namespace

class PushServiceTest : public QObject {
    Q_OBJECT

    struct Harness {
        // The backend answers every request with 200 and an empty JSON object until a test swaps
        // the handler.
        HttpFixture backend {[](const auto &) { return FixtureResponse::json(200, "{}"); }};
        kelvra::app::network::HttpRestClient client {QUrl(backend.origin()),
            std::make_shared<kelvra::app::network::QtHttpTransport>(kelvra::QtTimerSource::instance()), {}, {}};
        std::shared_ptr<ScriptedMessaging> messaging = std::make_shared<ScriptedMessaging>();
        std::optional<std::string> deviceToken = "device-1";
        // Backs markOnce: operator[] reads a missing key as false and then sets it, so only the
        // first call per key returns false.
        std::map<std::string, bool> flags;
        std::vector<PushDestination> opened;
        // Declared after client, messaging and the captured members, so member initialization
        // order has them ready when the service is built.
        PushService service {client,
            PushService::Providers {
                .deviceToken = [this] { return deviceToken; },
                .timeZone = [] { return std::string("Europe/Berlin"); },
                .platform = [] { return std::string("android"); },
                .markOnce = [this](std::string key) -> QCoro::Task<bool> {
                    const bool was = flags[key];
                    flags[key] = true;
                    co_return was;
                },
            },
            messaging};

        Harness()
        {
            // Records each destination in order, so tests can compare the sequence.
            service.onOpened = [this](PushDestination destination) { opened.push_back(destination); };
        }
    };

private slots:
    void destinationFromPayload_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("expected");
        QTest::newRow("servers") << "servers" << int(PushDestination::servers);
        QTest::newRow("settings") << "settings" << int(PushDestination::settings);
        // Checks that matching is case-sensitive.
        QTest::newRow("capital S") << "Servers" << int(PushDestination::home);
        QTest::newRow("unknown") << "sharing" << int(PushDestination::home);
        // A null QString leaves the route key out entirely, which differs from an empty route
        // value.
        QTest::newRow("no route") << QString() << int(PushDestination::home);
    }
    void destinationFromPayload()
    {
        QFETCH(QString, route);
        QFETCH(int, expected);
        // The unrelated title field shows that other data does not affect the result.
        std::map<std::string, std::string> data {{"title", "x"}};
        if (!route.isNull()) {
            data["route"] = route.toStdString();
        }
        QCOMPARE(int(kelvra::notifications::destinationFromPayload(data)), expected);
    }

    void startRegistersTheTokenInKeyOrder()
    {
        Harness h;
        h.messaging->currentToken = "push-1";
        runTask(h.service.start());
        QCOMPARE(h.backend.requests().size(), 1);
        const auto &request = h.backend.requests().front();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/v1/devices/push"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer device-1"));
        QVERIFY(request.header("Content-Type").startsWith("application/json"));
        // Exact bytes: the keys keep insertion order, and the values come from the harness
        // providers (android, Europe/Berlin).
        QCOMPARE(request.body, QByteArray(R"({"token":"push-1","platform":"android","timeZone":"Europe/Berlin"})"));
    }

    void nothingIsRegisteredWithoutAToken_data()
    {
        QTest::addColumn<bool>("pushToken");
        QTest::addColumn<bool>("deviceToken");
        // Each row removes one of the two tokens that registration needs; either absence must send
        // nothing.
        QTest::newRow("no push token") << false << true;
        QTest::newRow("not registered with the backend") << true << false;
    }
    void nothingIsRegisteredWithoutAToken()
    {
        QFETCH(bool, pushToken);
        QFETCH(bool, deviceToken);
        Harness h;
        if (pushToken) {
            h.messaging->currentToken = "push-1";
        }
        if (!deviceToken) {
            h.deviceToken.reset();
        }
        runTask(h.service.start());
        QCOMPARE(h.backend.requests().size(), 0);
    }

    void backendFailuresAreSwallowed()
    {
        Harness h;
        h.messaging->currentToken = "push-1";
        // The first start meets a dropped connection and the second a 500; neither failure may
        // escape start.
        h.backend.setHandler([](const auto &) { return FixtureResponse::dropConnection(); });
        runTask(h.service.start());
        h.backend.setHandler([](const auto &) { return FixtureResponse::json(500, "{}"); });
        runTask(h.service.start());
        // Each start reached the backend (Qt resends once a request whose connection dropped).
        QVERIFY(h.backend.requests().size() >= 2);
        // The last request seen is the registration post, which shows the second start also
        // reached the backend.
        QCOMPARE(h.backend.requests().back().path, QStringLiteral("/v1/devices/push"));
    }

    void subscribesOnceAndRoutesOpenedMessages()
    {
        Harness h;
        // The launch message is handled on every start, so two starts record servers twice. The
        // listener fired afterwards adds settings.
        h.messaging->launchMessage = routed("servers");
        runTask(h.service.start());
        runTask(h.service.start());
        // Each subscription happened once despite the two starts.
        QCOMPARE(h.messaging->tokenListeners, 1);
        QCOMPARE(h.messaging->openedListeners, 1);
        h.messaging->openedListener(routed("settings"));
        const std::vector<PushDestination> expected {
            PushDestination::servers, PushDestination::servers, PushDestination::settings};
        QCOMPARE(h.opened.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(int(h.opened[i]), int(expected[i]));
        }
    }

    void permissionIsAskedOnlyOnce()
    {
        Harness h;
        h.messaging->currentToken = "push-1";
        // The first call asks, gets authorized and registers push-1, which makes one backend
        // request.
        const auto first = runTask(h.service.requestPermissionOnce());
        QVERIFY(first == AuthorizationStatus::authorized);
        QCOMPARE(h.backend.requests().size(), 1);
        // The flag is now set, so the second call returns nothing, asks nobody and posts nothing.
        const auto later = runTask(h.service.requestPermissionOnce());
        QVERIFY(!later.has_value());
        QCOMPARE(h.messaging->permissionRequests, 1);
        QCOMPARE(h.backend.requests().size(), 1);
    }

    void thisComputerHasNoPushService()
    {
        // The adapter is checked on its own first, then a full service is run over it.
        CloudPushMessaging messaging(std::make_shared<NoPushService>());
        QVERIFY(!runTask(messaging.token()).has_value());
        QVERIFY(runTask(messaging.requestPermission()) == AuthorizationStatus::denied);
        QVERIFY(!runTask(messaging.initialMessage()).has_value());

        Harness h;
        // A separate service on the harness client: platform and time zone providers are empty,
        // and markOnce always reports not yet asked.
        PushService service(h.client,
            {.deviceToken = [] { return std::optional<std::string>("device-1"); },
                .timeZone = {},
                .platform = {},
                .markOnce = [](std::string) -> QCoro::Task<bool> { co_return false; }},
            std::make_shared<CloudPushMessaging>(std::make_shared<NoPushService>()));
        runTask(service.start());
        // Permission is asked and denied; no token ever exists, so neither start nor the request
        // posts anything.
        QVERIFY(runTask(service.requestPermissionOnce()) == AuthorizationStatus::denied);
        QCOMPARE(h.backend.requests().size(), 0);
    }
};

QTEST_MAIN(PushServiceTest)
#include "push_service_test.moc"
