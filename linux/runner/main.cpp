#include "application.h"
#include "host_startup.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/netext/client.h"
#include "kelvra/netext/qt_client_driver.h"
#include "main_window.h"
#include "plugin_registration.h"
#include "system_extension_installer.h"
#include "tunnel_service_activator.h"
#include "ui_layer_loader.h"

#include <QSocketNotifier>
#include <csignal>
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
    struct sigaction action { };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace kelvra;
    host::Application app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kelvra"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("kelvravpn.com"));
    quitOnTerminationSignals(app);

    channels::Messenger messenger;
    netext::NetextClient tunnelService(std::string(deployment::netextSocket), netext::qtExecutor(&app));
    netext::QtClientDriver tunnelServiceDriver(tunnelService);
    host::TunnelServiceActivator activator(tunnelService);
    host::SystemExtensionInstaller installer(activator, QCoreApplication::applicationFilePath().toStdString());
    host::MainWindow window(QRect(0, 0, 420, 760));
    host::UiLayerLoader loader(host::UiLayerLoader::defaultCandidates());
    host::HostParts parts {app, window, messenger, installer, loader, host::hostPlugins()};
    app::HostContext context;
    if (!host::startHost(parts, context)) {
        return 1;
    }
    window.view().show();
    return QGuiApplication::exec();
}
