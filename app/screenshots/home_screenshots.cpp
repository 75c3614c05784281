// Saves PNGs of the home screen, the settings screen, the diagnostics screen and the support report
// in both themes: the real root view, shell and screens over a scripted controller, in a window of
// its own.
//   home_screenshots <output directory>

#include "app/root_view.h"
#include "core/theme/kelvra_theme.h"
#include "features/vpn/tests/fake_home_controller.h"
#include "kelvra/async/qt_timer_source.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickView>
#include <cstdio>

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

vpn::TransportProfile amsterdam()
{
    vpn::TransportProfile profile;
    profile.id = "nl-ams-1";
    profile.region = "NL/Amsterdam";
    profile.kind = vpn::TransportKind::vlessReality;
    return profile;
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

    // Outlives the view, whose root view listens to it.
    vpn::ChangeNotifier<std::optional<nlohmann::ordered_json>> update;
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(440, 860);
    app::RootView::registerQmlTypes();

    vpn::testing::FakeHomeController controller;
    app::RootViewInputs inputs;
    inputs.profiles = {amsterdam()};
    // The settings, diagnostics and support screens as on this computer: no ads service, consent
    // not required.
    inputs.version = "1.0.12";
    inputs.build = 40;
    inputs.screens.collectAdDiagnostics = [] {
        support::AdDiagnostics reading;
        reading.consentStatus = "notRequired";
        reading.canRequestAds = true;
        return reading;
    };
    inputs.screens.timeZone = [] { return std::string("Europe/Amsterdam"); };
    inputs.updateJson = &update;
    auto *root = new app::RootView(view, inputs,
        app::RootView::Services {Clock::system(), QtTimerSource::instance(), controller, app::shell::ResumeHooks {}});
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
    approval.failureReason = "extensionNeedsApproval";
    const Shot shots[] = {
        {"home-disconnected", vpn::HomeConnection {}, "nl-ams-1"},
        {"home-connected", connected, std::nullopt},
        {"approval-help", approval, std::nullopt},
    };

    int failures = 0;
    for (const bool dark : {false, true}) {
        theme->setDark(dark);
        for (const Shot &shot : shots) {
            controller.selected = shot.selected;
            controller.set(shot.state);
            settle(700);
            const QImage image = view.grabWindow();
            const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(shot.name, dark ? "dark" : "light"));
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "could not save %s\n", qPrintable(file));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
        }
    }

    // The screens pushed over the shell, each in both themes, opened as the settings screen
    // opens them.
    const auto grab = [&](const QString &name) {
        for (const bool dark : {false, true}) {
            theme->setDark(dark);
            settle(700);
            const QImage image = view.grabWindow();
            const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(name, dark ? "dark" : "light"));
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "could not save %s\n", qPrintable(file));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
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
