// The diagnostics and support screens' Quick tests: fixture types that own the screens' state
// over real checks and a real sender, each against an HTTP server on loopback.

#include "core/network/http_transport.h"
#include "core/theme/kelvra_theme.h"
#include "features/support/ad_diagnostics_view_model.h"
#include "features/support/support_consent_view_model.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/manual_clock.h"

#include <QQmlEngine>
#include <QUrlQuery>
#include <QtQuickTest/quicktest.h>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <stdexcept>

namespace kelvra::support::testing {

using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;

// Trace pages for both legs and the speed download, all on 127.0.0.1 (the IPv6 leg's page
// answers an IPv6 address, as the real IPv6-only page would).
class DiagnosticsFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(int sends MEMBER sends_ NOTIFY observed)
    Q_PROPERTY(QString sentEgress MEMBER sentEgress_ NOTIFY observed)
    Q_PROPERTY(double sentSpeed MEMBER sentSpeed_ NOTIFY observed)
    Q_PROPERTY(bool sentWithSpeed MEMBER sentWithSpeed_ NOTIFY observed)
    Q_PROPERTY(int traceRequests READ traceRequests NOTIFY observed)
    // "" answers; "drop" drops the IPv6 leg's connection.
    Q_PROPERTY(QString ipv6Mode MEMBER ipv6Mode_)
    Q_PROPERTY(QString ipv6Country MEMBER ipv6Country_)
    Q_PROPERTY(bool holdTraces MEMBER holdTraces_)
    Q_PROPERTY(bool speedFails MEMBER speedFails_)
    Q_PROPERTY(bool retryFails MEMBER retryFails_)
public:
    // server_ answers through answer(), which reads the mode fields at request time, so QML can
    // change them between checks.
    explicit DiagnosticsFixture(QObject *parent = nullptr)
        : QObject(parent)
        , server_([this](const FixtureRequest &request) { return answer(request); })
    {
        // Only consentStatus is set here; the other reading fields keep their defaults until
        // setReading or a successful retry changes them.
        reading_.consentStatus = "notRequired";
        // The first model is built here so model() is never null when QML first reads it.
        build();
    }

    QObject *model() const { return model_.get(); }
    // Counts recorded requests of both legs whose path ends in "/trace": one egress check where
    // both legs are requested adds 2.
    int traceRequests() const
    {
        int count = 0;
        for (const auto &request : server_.requests()) {
            count += request.path.endsWith(QStringLiteral("/trace")) ? 1 : 0;
        }
        return count;
    }

    // The reading the next collect gives (the screen reads it when created and after a retry).
    Q_INVOKABLE void setReading(bool sdkInitialised, bool canRequestAds, const QString &lastError = {})
    {
        reading_.sdkInitialised = sdkInitialised;
        reading_.canRequestAds = canRequestAds;
        // An empty string is stored as no error at all, so an empty lastError cannot be set
        // through this call.
        reading_.lastError = lastError.isEmpty() ? std::nullopt : std::optional<std::string>(lastError.toStdString());
    }
    // A fresh screen state, as when the screen is opened again.
    Q_INVOKABLE QObject *newModel()
    {
        // Replacing model_ destroys the previous screen state. reading_ and retries_ carry over to
        // the new one.
        build();
        return model_.get();
    }
    // Resumes every egress check that is waiting on released at that moment.
    Q_INVOKABLE void release() { emit released(); }

signals:
    void observed();
    void released();

private:
    void build()
    {
        // The lambdas capture this and read the fields when they run, so properties set after
        // build still take effect.
        model_ = std::make_unique<AdDiagnosticsViewModel>(AdDiagnosticsViewModel::Inputs {
            .collect = [this] { return reading_; },
            .retry = [this]() -> QCoro::Task<> {
                // retries_ is not reset by build, so attempts keeps counting across models: the
                // third retry overall sets attempts to 3.
                ++retries_;
                if (retryFails_) {
                    // Throwing before canRequestAds is set leaves the reading as it was, but
                    // retries_ has still grown.
                    throw std::runtime_error("consent service unreachable");
                }
                reading_.canRequestAds = true;
                reading_.attempts = retries_;
                co_return;
            },
            .egressCheck = [this]() -> QCoro::Task<EgressResult> {
                // holdTraces_ is read when a check starts, so each check started while it is true
                // waits for the next release.
                if (holdTraces_) {
                    co_await qCoro(this, &DiagnosticsFixture::released);
                }
                // A fresh check is built for each call, with both legs pointed at this fixture's
                // loopback pages.
                EgressCheck check(EgressCheck::networkFetch(QtTimerSource::instance()), QtTimerSource::instance(),
                    EgressCheck::legLimit, url("/v4/cdn-cgi/trace"), url("/v6/cdn-cgi/trace"));
                co_return co_await check.run();
            },
            .speedCheck = [this]() -> QCoro::Task<SpeedResult> { return speed_.run(); },
            .onSendToSupport = [this](std::optional<EgressResult> egress, std::optional<double> mbps) -> QCoro::Task<> {
                ++sends_;
                sentEgress_ = egress ? QString::fromStdString(
                                  egress->ipv4Leg.ip.value_or("none") + " / " + egress->ipv6Leg.ip.value_or("none"))
                                     : QStringLiteral("<none>");
                sentWithSpeed_ = mbps.has_value();
                // -1 means no speed was sent; sentWithSpeed tells that apart from any sent value.
                sentSpeed_ = mbps.value_or(-1);
                // MEMBER properties written from C++ emit nothing on their own, so observed is
                // raised here to refresh QML bindings.
                emit observed();
                co_return;
            },
        });
    }

    QUrl url(const QString &path) const { return QUrl(server_.origin() + path); }

    FixtureResponse answer(const FixtureRequest &request)
    {
        // Raised on every request, before it is answered, so traceRequests is read again as
        // requests arrive.
        emit observed();
        if (request.path == QLatin1String("/v4/cdn-cgi/trace")) {
            return FixtureResponse::text(200, "fl=1\nip=203.0.113.7\nloc=NL\n");
        }
        if (request.path == QLatin1String("/v6/cdn-cgi/trace")) {
            if (ipv6Mode_ == QLatin1String("drop")) {
                return FixtureResponse::dropConnection();
            }
            // The country comes from ipv6Country_, "NL" unless QML sets another.
            return FixtureResponse::text(200, "ip=2001:db8::7\nloc=" + ipv6Country_.toUtf8() + "\n");
        }
        if (request.path == QLatin1String("/__down")) {
            if (speedFails_) {
                return FixtureResponse::text(503, "busy");
            }
            // A missing or non-numeric bytes parameter gives 0 and an empty body. The cap means
            // the 10,000,000 bytes speed_ asks for arrive as 200,000.
            const int bytes = QUrlQuery(request.url).queryItemValue(QStringLiteral("bytes")).toInt();
            return FixtureResponse::text(200, QByteArray(std::min(bytes, 200'000), 'x'));
        }
        // Any other path gets 404 with an empty body.
        return FixtureResponse::text(404, "");
    }

    HttpFixture server_;
    // speed_ is declared after server_, so server_.origin() is ready when this initialiser runs.
    SpeedCheck speed_ {SpeedCheck::networkDownload(QtTimerSource::instance()), Clock::system(),
        QtTimerSource::instance(), QUrl(server_.origin() + QStringLiteral("/__down?bytes=10000000"))};
    AdDiagnostics reading_;
    std::unique_ptr<AdDiagnosticsViewModel> model_;
    int retries_ = 0;
    int sends_ = 0;
    QString sentEgress_;
    double sentSpeed_ = -1;
    bool sentWithSpeed_ = false;
    QString ipv6Mode_;
    QString ipv6Country_ = QStringLiteral("NL");
    bool holdTraces_ = false;
    bool speedFails_ = false;
    bool retryFails_ = false;
};

// The support screen over the real sender and a backend on loopback.
class ConsentFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *model READ model CONSTANT)
    Q_PROPERTY(QStringList sentBodies READ sentBodies NOTIFY observed)
    Q_PROPERTY(QString copied MEMBER copied_ NOTIFY observed)
    Q_PROPERTY(int status MEMBER status_)
    Q_PROPERTY(bool registered MEMBER registered_)
    Q_PROPERTY(bool holdSends MEMBER holdSends_)
public:
    explicit ConsentFixture(QObject *parent = nullptr)
        : QObject(parent)
        , backend_([this](const FixtureRequest &) {
            emit observed();
            return FixtureResponse::json(status_, "{}");
        })
    {
        DiagnosticReport report;
        report.version = "1.0.12";
        report.build = "40";
        report.os = "linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0-28-amd64";
        report.timeZone = "Europe/Berlin";
        report.locale = "en_US";
        report.profileId = "p1";
        report.region = "DE";
        // 3723 seconds is 1 h 2 min 3 s, which render writes as 01:02:03.
        report.connectedFor = std::chrono::seconds(3723);
        model_ = std::make_unique<SupportConsentViewModel>(SupportConsentViewModel::Inputs {
            .report = report,
            .send = [this](std::string body) -> QCoro::Task<SupportSendResult> {
                // Held sends wait for release; the request is only posted after that.
                if (holdSends_) {
                    co_await qCoro(this, &ConsentFixture::released);
                }
                co_return co_await api_.send(std::move(body));
            },
            .copy = [this](const QString &text) { copied_ = text, emit observed(); },
            .timers = clock_,
        });
    }

    QObject *model() const { return model_.get(); }
    QStringList sentBodies() const
    {
        QStringList bodies;
        for (const auto &request : backend_.requests()) {
            // With exceptions off, bad JSON yields a discarded value that is not an object, so
            // that request is listed as "<bad body>".
            const auto json = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
            bodies << (json.is_object() && json.contains("body")
                    ? QString::fromStdString(json["body"].get<std::string>())
                    : QStringLiteral("<bad body>"));
        }
        return bodies;
    }

    Q_INVOKABLE void release() { emit released(); }
    Q_INVOKABLE void advance(int ms) { clock_.advance(std::chrono::milliseconds(ms)); }

signals:
    void observed();
    void released();

private:
    // backend_ is declared first because client_ takes its origin and api_ takes client_.
    HttpFixture backend_;
    app::network::HttpRestClient client_ {
        QUrl(backend_.origin()), std::make_shared<app::network::QtHttpTransport>(QtTimerSource::instance()), {}, {}};
    // With registered_ false the provider gives no token.
    SupportReportApi api_ {client_, [this]() -> std::optional<std::string> {
                               if (!registered_) {
                                   return std::nullopt;
                               }
                               return "device-1";
                           }};
    kelvra::testing::ManualClock clock_;
    std::unique_ptr<SupportConsentViewModel> model_;
    QString copied_;
    int status_ = 200;
    bool registered_ = true;
    bool holdSends_ = false;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *)
    {
        // Registered when the engine is available, before the QML test files are loaded.
        qmlRegisterType<DiagnosticsFixture>("Kelvra.Testing", 1, 0, "DiagnosticsFixture");
        qmlRegisterType<ConsentFixture>("Kelvra.Testing", 1, 0, "ConsentFixture");
        app::theme::KelvraTheme::registerQmlTypes();
    }
};

} // namespace kelvra::support::testing

QUICK_TEST_MAIN_WITH_SETUP(support_screens, kelvra::support::testing::Setup)

#include "support_quick_setup.moc"
