#include "kelvra/app/entry.h"

#include <QGuiApplication>
#include <QLibrary>
#include <QQmlEngine>
#include <QQuickView>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] auto ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop so the program shuts down cleanly.
void quitOnTerminationSignals(QGuiApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] auto ignored = ::read(signalPipe[0], &byte, 1);
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

kelvra::app::EntryPoint loadUiLayer(QLibrary &library)
{
    const QStringList candidates = {QStringLiteral(KELVRA_APP_LIBRARY_DIR "/libkelvra_app.so"),
                                    QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/libkelvra_app.so"),
                                    QStringLiteral("libkelvra_app.so")};
    for (const QString &candidate : candidates) {
        library.setFileName(candidate);
        if (library.load()) {
            return reinterpret_cast<kelvra::app::EntryPoint>(library.resolve(kelvra::app::entryPointName));
        }
    }
    std::fprintf(stderr, "kelvra: cannot load the UI layer: %s\n", qPrintable(library.errorString()));
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kelvra"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("kelvravpn.com"));
    quitOnTerminationSignals(app);

    QQuickView view;
    view.setTitle(QStringLiteral("Kelvra"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(420, 760);

    QLibrary library;
    auto entry = loadUiLayer(library);
    if (entry == nullptr) {
        return 1;
    }
    kelvra::app::HostContext context{view.engine(), &view};
    entry(&context);
    view.show();
    const int code = QGuiApplication::exec();
    return code;
}
