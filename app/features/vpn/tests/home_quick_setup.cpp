// The home screen's Quick tests: a fixture type that owns a fake controller, a manual clock and
// the screen's state, driven from QML.

#include "core/theme/kelvra_theme.h"
#include "fake_home_controller.h"
#include "features/vpn/presentation/home_view_model.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <memory>

namespace kelvra::vpn::testing {

// Created from QML as HomeFixture; every counter shares the observed signal, so each callback
// below bumps its counter and then emits observed, which makes QML re-read toggles,
// serverListOpened, settingsOpened, openedUrl and serviceGroupReads together.
class HomeFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *model READ model CONSTANT)
    Q_PROPERTY(int toggles READ toggles NOTIFY observed)
    Q_PROPERTY(int serverListOpened MEMBER serverListOpened_ NOTIFY observed)
    Q_PROPERTY(int settingsOpened MEMBER settingsOpened_ NOTIFY observed)
    Q_PROPERTY(QString openedUrl MEMBER openedUrl_ NOTIFY observed)
    Q_PROPERTY(int serviceGroupReads READ serviceGroupReads NOTIFY observed)
public:
    explicit HomeFixture(QObject *parent = nullptr)
        : QObject(parent)
    {
        TransportProfile amsterdam;
        amsterdam.id = "nl-1";
        amsterdam.region = "NL/Amsterdam";
        amsterdam.kind = TransportKind::vlessReality;
        profiles_.push_back(amsterdam);
        // model_ is declared after clock_, controller_ and profiles_, so those members already
        // exist when the view model is built here and outlive it on destruction; the one manual
        // clock is handed over as both clock and timers.
        model_ = std::make_unique<HomeViewModel>(HomeViewModel::Inputs {
            .controller = controller_,
            .profiles = profiles_,
            .onOpenServerList = [this] { ++serverListOpened_, emit observed(); },
            .onOpenSettings = [this] { ++settingsOpened_, emit observed(); },
            .beforeConnect = {},
            .openUrl = [this](const QUrl &url) { openedUrl_ = url.toString(), emit observed(); },
            .tunnelServiceHelpUrl = QUrl("file:///usr/share/doc/kelvra/README.md#tunnel-service"),
            .tunnelServiceGroup =
                [this] {
                    // Each group read the model starts gets its own latch, recorded in order, so
                    // the QML test can answer read n later with answerServiceGroup(n, ...); until
                    // then the returned task stays waiting on that latch.
                    auto read = GroupLatch::create();
                    serviceGroupReads_.push_back(read);
                    emit observed();
                    return awaitGroup(read);
                },
            .clock = clock_,
            .timers = clock_,
        });
    }

    QObject *model() const { return model_.get(); }
    int toggles() const { return controller_.toggles; }

    // phase: a phase name; region: the running profile's region ("" for none); sinceSeconds:
    // how long ago the connection started (negative for no start time).
    Q_INVOKABLE void setState(const QString &phase, const QString &region = {}, int sinceSeconds = -1, double down = -1,
        double up = -1, const QString &failure = {})
    {
        // Arguments left at their defaults leave the field unset: an empty region means no running
        // profile, and a negative seconds or speed value means none. For example
        // setState("connected", "NL/Amsterdam", 90) gives a profile with id "running" that started
        // 90 s before the manual clock's wall time.
        HomeConnection next;
        next.phase = phaseNamed(phase);
        if (!region.isEmpty()) {
            TransportProfile running;
            running.id = "running";
            running.region = region.toStdString();
            next.profile = running;
        }
        if (sinceSeconds >= 0) {
            next.connectedSince = clock_.wallNow() - std::chrono::seconds(sinceSeconds);
        }
        if (down >= 0) {
            next.downBytesPerSecond = down;
        }
        if (up >= 0) {
            next.upBytesPerSecond = up;
        }
        if (!failure.isEmpty()) {
            next.failureReason = failure.toStdString();
        }
        // Only disconnected, failed and connected allow a toggle; the passing phases
        // (awaitingPermission, connecting, disconnecting) are always set as not toggleable.
        next.canToggle = next.phase == HomePhase::disconnected || next.phase == HomePhase::failed
            || next.phase == HomePhase::connected;
        controller_.set(next);
    }
    // Emits the controller's changed signal after the assignment so the model can pick up the new
    // selection.
    Q_INVOKABLE void select(const QString &id) { controller_.selected = id.toStdString(), emit controller_.changed(); }
    Q_INVOKABLE void setAdPending(bool pending)
    {
        controller_.pendingAd = pending;
        emit controller_.changed();
    }
    // The fake checks this flag when a toggle starts, so only toggles begun after the call are
    // held; releaseToggle emits the fake's released signal, which resumes toggles waiting on it.
    Q_INVOKABLE void holdToggles(bool hold) { controller_.holdToggles = hold; }
    Q_INVOKABLE void releaseToggle() { controller_.release(); }
    Q_INVOKABLE void advance(int ms) { clock_.advance(std::chrono::milliseconds(ms)); }
    // Answers the service's group read number `read` (from 1); an empty name: no group.
    Q_INVOKABLE void answerServiceGroup(int read, const QString &name)
    {
        // read counts from 1 in the order the model asked; at() throws std::out_of_range for a
        // read not made yet. A non-empty name resolves with gid 4242, an empty one with no group.
        auto latch = serviceGroupReads_.at(static_cast<std::size_t>(read - 1));
        latch->resolve(name.isEmpty() ? std::nullopt : std::optional(home::ServiceGroup {name, 4242}));
    }
    // Answers it with a group known only by its number.
    Q_INVOKABLE void answerServiceGroupNumber(int read, int id)
    {
        auto latch = serviceGroupReads_.at(static_cast<std::size_t>(read - 1));
        latch->resolve(home::ServiceGroup {std::nullopt, static_cast<quint32>(id)});
    }
    int serviceGroupReads() const { return static_cast<int>(serviceGroupReads_.size()); }

signals:
    void observed();

private:
    using GroupLatch = async::detail::Latch<std::optional<home::ServiceGroup>>;
    // Taking the shared_ptr by value keeps the latch alive for as long as the coroutine waits on
    // it.
    static QCoro::Task<std::optional<home::ServiceGroup>> awaitGroup(std::shared_ptr<GroupLatch> read)
    {
        std::optional<home::ServiceGroup> group = co_await read->wait();
        co_return group;
    }

    // Matching is exact and case-sensitive; any unknown name falls back to disconnected instead of
    // failing.
    static HomePhase phaseNamed(const QString &name)
    {
        const std::pair<const char *, HomePhase> names[]
            = {{"disconnected", HomePhase::disconnected}, {"awaitingPermission", HomePhase::awaitingPermission},
                {"connecting", HomePhase::connecting}, {"connected", HomePhase::connected},
                {"disconnecting", HomePhase::disconnecting}, {"failed", HomePhase::failed}};
        for (const auto &[text, phase] : names) {
            if (name == QLatin1String(text)) {
                return phase;
            }
        }
        return HomePhase::disconnected;
    }

    kelvra::testing::ManualClock clock_;
    FakeHomeController controller_;
    std::vector<TransportProfile> profiles_;
    std::unique_ptr<HomeViewModel> model_;
    int serverListOpened_ = 0;
    int settingsOpened_ = 0;
    QString openedUrl_;
    // One latch per group read, in request order; serviceGroupReads reports how many there are.
    std::vector<std::shared_ptr<GroupLatch>> serviceGroupReads_;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *)
    {
        // Runs when the test engine is ready, before the QML test files load, registering the
        // fixture under Kelvra.Testing 1.0 together with the theme's types.
        qmlRegisterType<HomeFixture>("Kelvra.Testing", 1, 0, "HomeFixture");
        app::theme::KelvraTheme::registerQmlTypes();
    }
};

} // namespace kelvra::vpn::testing

// Builds the Qt Quick Test executable named vpn_home, which calls Setup's qmlEngineAvailable slot
// for the engine it creates.
QUICK_TEST_MAIN_WITH_SETUP(vpn_home, kelvra::vpn::testing::Setup)

#include "home_quick_setup.moc"
