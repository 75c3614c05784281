// Saves PNGs of the sharing screens in both themes, over the scripted fixture:
//   sharing_screenshots <output directory>

#include "core/theme/kelvra_theme.h"
#include "features/sharing/tests/sharing_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>
#include <functional>

using namespace kelvra;

namespace {

// Spins the event loop for ms milliseconds in slices of at most 20 ms, so that animations and the
// fixture's detached tasks can finish before a grab.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    // A missing directory argument exits with 2, distinct from the 1 used for load and save
    // failures.
    if (argc < 2) {
        std::fprintf(stderr, "usage: sharing_screenshots <output directory>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // mkpath creates any missing parents and succeeds if the directory already exists. Its result
    // is not checked, so an unwritable path shows up later as save failures.
    QDir().mkpath(out.path());

    app::theme::KelvraTheme::registerQmlTypes();
    qmlRegisterType<sharing::testing::SharingFixture>("Kelvra.Testing", 1, 0, "SharingFixture");

    int failures = 0;
    for (const bool dark : {false, true}) {
        // A fresh scene per theme: nothing of the other round's state stays on screen.
        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(440, 860);
        // SHARING_SCENE is a path given at build time.
        view.setSource(QUrl::fromLocalFile(QStringLiteral(SHARING_SCENE)));
        if (view.status() != QQuickView::Ready) {
            for (const QQmlError &error : view.errors()) {
                std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
            }
            return 1;
        }
        view.show();
        QQuickItem *scene = view.rootObject();
        // The scene must expose its fixture as a property named fixture; otherwise the cast yields
        // null, which is caught below.
        auto *fixture = scene->property("fixture").value<sharing::testing::SharingFixture *>();
        const int themeType = qmlTypeId("Kelvra.Theme", 1, 0, "Theme");
        auto *theme = view.engine()->singletonInstance<app::theme::KelvraTheme *>(themeType);
        if (theme == nullptr || fixture == nullptr) {
            std::fprintf(stderr, "no theme or fixture\n");
            return 1;
        }
        theme->setDark(dark);
        // Calls a QML function on the scene's root by name, with no arguments.
        auto call = [scene](const char *method) { QMetaObject::invokeMethod(scene, method); };

        struct Shot {
            const char *name;
            std::function<void()> prepare;
        };
        // The shots run in order on one scene and build on each other. For example,
        // sharing-invites and sharing-code are taken from the state that sharing-on leaves behind,
        // so reordering them changes the images.
        const Shot shots[] = {
            {"sharing-off", [&] { call("share"); }},
            {"sharing-blocked",
                [&] {
                    fixture->setConnected(true);
                    call("share");
                }},
            {"sharing-consent",
                [&] {
                    fixture->setConnected(false);
                    call("share");
                    call("consent");
                }},
            {"sharing-on",
                [&] {
                    fixture->backendSharingWith(3);
                    call("share");
                }},
            {"sharing-invites", [&] { call("invites"); }},
            {"sharing-code", [&] { call("createInvitation"); }},
        };
        for (const Shot &shot : shots) {
            shot.prepare();
            // At 700 ms per shot, a full run of two themes with six shots each takes at least 8.4
            // seconds.
            settle(700);
            const QImage image = view.grabWindow();
            // For example, "sharing-on" in the dark round is saved as sharing-on-dark.png.
            const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(shot.name, dark ? "dark" : "light"));
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "could not save %s\n", qPrintable(file));
                // A failed shot is counted and the remaining shots still run; any failure makes
                // the exit code 1.
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
