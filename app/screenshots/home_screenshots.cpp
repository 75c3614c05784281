// Saves PNGs of the screens in both themes: the real root view, shell, home screen and the
// screens pushed over it (server list, privacy check, add-private-server, disclosure, settings,
// diagnostics, support report, update banner), over a scripted controller and local fixtures, in a
// window of its own. The diagnostics screen reads the ad chain of the window's own start-up.
//   home_screenshots <output directory>

#include "app/app_launch.h"
#include "app/root_view.h"
#include "core/theme/kelvra_theme.h"
#include "features/vpn/domain/failure_reasons.h"
#include "features/vpn/tests/fake_home_controller.h"
#include "kelvra/app/window_geometry.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/async/task.h"
#include "kelvra/system/preferences.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using namespace kelvra;

namespace {

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

vpn::TransportProfile profileOf(
    std::string id, std::optional<std::string> region, bool isPrivate = false, std::string label = {})
{
    vpn::TransportProfile profile;
    profile.id = std::move(id);
    profile.region = std::move(region);
    profile.kind = vpn::TransportKind::vlessReality;
    profile.isPrivate = isPrivate;
    profile.label = std::move(label);
    return profile;
}

vpn::TransportProfile amsterdam()
{
    return profileOf("nl-ams-1", "NL/Amsterdam");
}

// Ours, a server someone shares with this device, and an imported link.
std::vector<vpn::TransportProfile> serverList()
{
    return {profileOf("de-fra-1", "DE/Frankfurt"), amsterdam(), profileOf("us-ash-1", "US/Ashburn"),
        profileOf("fi-hel-1", "Finland/Helsinki"), profileOf("se-sto-1", "SE/Stockholm"),
        profileOf("private-1", "Germany/Munich", true, "Mum's flat"), profileOf("imported-1", std::nullopt, true)};
}

// The local stand-ins for the screens' services: the backend's private servers and the two
// trace pages (IPv4 answers from the Netherlands, IPv6 does not leave the device).
app::ScreenServices fixtureServices()
{
    app::ScreenServices services;
    services.listPrivateServers = []() -> QCoro::Task<std::vector<privateserver::PrivateServer>> {
        co_return std::vector<privateserver::PrivateServer> {{"tag-a", "Mum's flat"}, {"tag-b", "Office"}};
    };
    services.egressFetch = [](QUrl url) -> QCoro::Task<std::string> {
        if (url.host() == QStringLiteral("v6.screenshots.test")) {
            throw std::runtime_error("Network unreachable");
        }
        co_return std::string("fl=1\nip=198.51.100.7\nloc=NL\n");
    };
    services.egressIpv4 = QUrl(QStringLiteral("https://v4.screenshots.test/cdn-cgi/trace"));
    services.egressIpv6 = QUrl(QStringLiteral("https://v6.screenshots.test/cdn-cgi/trace"));
    return services;
}

bool save(const QQuickView &view, const QDir &out, const QString &name, bool dark)
{
    const QImage image = const_cast<QQuickView &>(view).grabWindow();
    const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(name, dark ? "dark" : "light"));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

QQuickItem *findItem(QQuickItem *from, const QString &name)
{
    if (from == nullptr || from->objectName() == name) {
        return from;
    }
    for (QQuickItem *child : from->childItems()) {
        if (QQuickItem *found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// The glass of the location card, away from its text, is drawn in the current theme: dark in
// the dark theme, also when the theme changed while the card was shown.
bool glassFollowsTheTheme(QQuickView &view, bool dark)
{
    QQuickItem *card = findItem(view.rootObject(), QStringLiteral("locationCard"));
    if (card == nullptr || !card->isVisible()) {
        return true;
    }
    const QPointF spot = card->mapToScene(QPointF(card->width() * 0.75, card->height() / 2));
    const QImage image = view.grabWindow();
    const int lightness = image.pixelColor(spot.toPoint()).lightness();
    if (dark == (lightness < 128)) {
        return true;
    }
    std::fprintf(
        stderr, "the location card's glass has lightness %d in the %s theme\n", lightness, dark ? "dark" : "light");
    return false;
}

QCoro::Task<> bringUpTheAdChain(app::Startup &startup, std::shared_ptr<bool> done)
{
    co_await startup.registerCoreDependencies();
    co_await startup.bringUpAds();
    *done = true;
}

// The ad chain as the window's start-up builds it on this computer: the host's start-up
// environment (which brings no ads or consent service: this computer has none), its object graph
// and the warm-up's ads bring-up. Nothing is fetched, and the preferences stay in memory. Nothing
// when the bring-up did not end.
std::unique_ptr<app::Startup> hostAdChain()
{
    app::HostContext context;
    app::LaunchSettings settings = app::LaunchSettings::fromDeployment();
    settings.openPreferences = [] { return std::make_shared<MemoryPreferences>(); };
    auto startup = std::make_unique<app::Startup>(app::hostEnvironment(context, std::move(settings)));
    auto done = std::make_shared<bool>(false);
    async::detach(bringUpTheAdChain(*startup, done));
    QElapsedTimer waited;
    waited.start();
    while (!*done && waited.elapsed() < 20'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (!*done) {
        // The bring-up still uses it: it is left to the process's end.
        (void)startup.release();
        return nullptr;
    }
    return startup;
}

QQuickItem *topPage(QQuickView &view)
{
    QObject *stack = view.rootObject()->findChild<QObject *>(QStringLiteral("stack"));
    return stack ? stack->property("currentItem").value<QQuickItem *>() : nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: home_screenshots <output directory>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    // Outlives the view, whose diagnostics screen reads it.
    const std::unique_ptr<app::Startup> adChain = hostAdChain();
    if (!adChain) {
        std::fprintf(stderr, "the start-up's ads bring-up did not end\n");
        return 1;
    }
    // Outlives the view, whose root view listens to it.
    vpn::ChangeNotifier<std::optional<nlohmann::ordered_json>> update;
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    // The window's own size, or the one given after the directory (the smallest, say).
    QSize size(app::windowWidth, app::windowHeight);
    if (argc >= 4) {
        size = QSize(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    view.resize(size);
    app::RootView::registerQmlTypes();

    vpn::testing::FakeHomeController controller;
    app::RootViewInputs inputs;
    inputs.profiles = serverList();
    inputs.version = "1.0.12";
    inputs.build = 40;
    // The diagnostics screen reads and retries the start-up's own ad chain.
    inputs.screens.collectAdDiagnostics = [&adChain] { return adChain->collectAdDiagnostics(); };
    inputs.screens.retryAdBringUp = [&adChain] { return adChain->retryAdBringUp(); };
    inputs.screens.timeZone = [] { return std::string("Europe/Amsterdam"); };
    inputs.updateJson = &update;
    auto *root = new app::RootView(view, inputs,
        app::RootView::Services {
            Clock::system(), QtTimerSource::instance(), controller, app::shell::ResumeHooks {}, fixtureServices()});
    if (view.status() != QQuickView::Ready) {
        for (const QQmlError &error : view.errors()) {
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        }
        return 1;
    }
    view.show();

    const int themeType = qmlTypeId("Kelvra.Theme", 1, 0, "Theme");
    auto *theme = view.engine()->singletonInstance<app::theme::KelvraTheme *>(themeType);
    if (theme == nullptr) {
        std::fprintf(stderr, "no theme\n");
        return 1;
    }

    struct Shot {
        const char *name;
        vpn::HomeConnection state;
        std::optional<std::string> selected;
    };
    vpn::HomeConnection connected;
    connected.phase = vpn::HomePhase::connected;
    connected.profile = amsterdam();
    connected.connectedSince = Clock::system().wallNow() - std::chrono::seconds(3725);
    connected.downBytesPerSecond = 2'480'000;
    connected.upBytesPerSecond = 312'000;
    vpn::HomeConnection approval;
    approval.phase = vpn::HomePhase::failed;
    approval.failureReason = vpn::failure_reason::extensionNeedsApproval;
    vpn::HomeConnection lost;
    lost.failureReason = vpn::failure_reason::connectionLost;
    vpn::HomeConnection noAccess;
    noAccess.phase = vpn::HomePhase::failed;
    noAccess.failureReason = vpn::failure_reason::tunnelServiceAccessDenied;
    vpn::HomeConnection closed;
    closed.failureReason = vpn::failure_reason::tunnelClosed;
    const Shot shots[] = {
        {"home-disconnected", vpn::HomeConnection {}, "nl-ams-1"},
        {"home-connection-lost", lost, std::nullopt},
        {"home-tunnel-closed", closed, std::nullopt},
        {"home-connected", connected, std::nullopt},
        {"approval-help", approval, std::nullopt},
        {"tunnel-service-no-access", noAccess, "nl-ams-1"},
    };
    vpn::HomeConnection connecting;
    connecting.phase = vpn::HomePhase::connecting;
    connecting.profile = amsterdam();
    connecting.canToggle = false;

    int failures = 0;
    for (const bool dark : {false, true}) {
        theme->setDark(dark);
        for (const Shot &shot : shots) {
            controller.selected = shot.selected;
            controller.set(shot.state);
            settle(700);
            failures += save(view, out, QString::fromLatin1(shot.name), dark) ? 0 : 1;
            failures += glassFollowsTheTheme(view, dark) ? 0 : 1;
        }

        // The connecting screen at its first stage and at its fourth, whose caption runs a line
        // longer: the control stays where it is.
        controller.selected = std::nullopt;
        controller.set(connecting);
        settle(400);
        failures += save(view, out, QStringLiteral("connecting-first-stage"), dark) ? 0 : 1;
        settle(2400);
        failures += save(view, out, QStringLiteral("connecting-fourth-stage"), dark) ? 0 : 1;
        controller.set(vpn::HomeConnection {});
        settle(300);

        // The screens pushed over the home screen, while connected to Amsterdam.
        controller.selected = "nl-ams-1";
        controller.set(connected);
        root->navigation().openServerList();
        settle(900);
        failures += save(view, out, QStringLiteral("server-list"), dark) ? 0 : 1;
        QMetaObject::invokeMethod(view.rootObject(), "close");
        settle(500);

        root->navigation().openPrivacyCheck();
        settle(600);
        if (QQuickItem *page = topPage(view)) {
            QMetaObject::invokeMethod(page->property("check").value<QObject *>(), "run");
        }
        settle(700);
        failures += save(view, out, QStringLiteral("privacy-check"), dark) ? 0 : 1;
        QMetaObject::invokeMethod(view.rootObject(), "close");
        settle(500);

        root->navigation().openAddPrivateServer();
        settle(900);
        failures += save(view, out, QStringLiteral("add-private-server"), dark) ? 0 : 1;
        QMetaObject::invokeMethod(view.rootObject(), "close");
        settle(500);

        // The disclosure before the first connect.
        controller.set(vpn::HomeConnection {});
        QMetaObject::invokeMethod(&root->home(), "tap");
        settle(700);
        failures += save(view, out, QStringLiteral("vpn-disclosure"), dark) ? 0 : 1;
        root->screens().vpnDisclosure().decline();
        settle(300);
    }

    // The screens pushed over the shell, each in both themes, opened as the settings screen
    // opens them.
    const auto grab = [&](const QString &name) {
        for (const bool dark : {false, true}) {
            theme->setDark(dark);
            settle(700);
            failures += save(view, out, name, dark) ? 0 : 1;
        }
    };
    controller.selected.reset();
    controller.set(vpn::HomeConnection {});
    update.set(nlohmann::ordered_json {{"latestBuild", 41}, {"url", "https://kelvravpn.com/download/linux"}});
    grab(QStringLiteral("update-banner"));
    update.set(std::nullopt);

    controller.set(connected);
    for (const char *page : {"settings", "diagnostics", "supportReport"}) {
        emit root->navigation().openRequested(QString::fromLatin1(page));
        grab(QString::fromLatin1(page));
    }
    return failures == 0 ? 0 : 1;
}
