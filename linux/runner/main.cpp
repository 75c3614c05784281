#include "application.h"
#include "frame_log.h"
#include "host_startup.h"
#include "kelvra/app/window_geometry.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/netext/client.h"
#include "kelvra/netext/qt_client_driver.h"
#include "main_window.h"
#include "plugin_registration.h"
#include "proxy_settings_guard.h"
#include "scene_graph_backend.h"
#include "single_instance.h"
#include "system_extension_installer.h"
#include "termination_signals.h"
#include "tunnel_service_activator.h"
#include "ui_layer_loader.h"
#include "vpn_bridge_registration.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

// The tunnel service's socket: the deployment's, unless KELVRA_NETEXT_SOCKET names another
// absolute path (a service instance of its own, as the demo environment runs).
std::string tunnelServiceSocket()
{
    const char *named = std::getenv("KELVRA_NETEXT_SOCKET");
    if (named != nullptr && named[0] == '/') {
        return named;
    }
    return std::string(kelvra::deployment::netextSocket);
}

bool asksForHelp(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

void printUsage()
{
    using namespace kelvra::deployment;
    std::cout << "usage: kelvra [-h | --help] [Qt options, e.g. -platform NAME]\n"
                 "       kelvra --restore-proxy-settings\n"
                 "Opens the Kelvra window. Connecting needs the tunnel service (netextd) running and your\n"
                 "account in the group "
              << netextGroup
              << ".\n"
                 "--restore-proxy-settings gives back your own desktop proxy settings when a proxy-only run\n"
                 "of a client that no longer runs left them pointing at its ports, and exits (run at login).\n"
                 "Environment:\n"
                 "  KELVRA_NETEXT_SOCKET=PATH  the tunnel service's socket (default "
              << netextSocket
              << ")\n"
                 "  KELVRA_XRAY_ENGINE=PATH    the proxy engine for sharing and delay checks (default: xray\n"
                 "                             on PATH, else /usr/bin/v2ray)\n"
                 "  KELVRA_LOG_STDERR=1        the log on standard error as well\n";
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace kelvra;
    // The desktop proxy settings' guard that a host started: before any Qt object or thread.
    if (const auto guardExit = morvane_vless_linux::runProxySettingsGuardIfAsked(argc, argv)) {
        return *guardExit;
    }
    // At the user's login (the autostart entry): the desktop's proxy settings a killed session left.
    if (const auto restoreExit = morvane_vless_linux::runProxySettingsRestoreIfAsked(argc, argv)) {
        return *restoreExit;
    }
    if (asksForHelp(argc, argv)) {
        printUsage();
        return 0;
    }
    // Before any thread starts, so that only the signal thread takes SIGTERM and SIGINT.
    host::blockTerminationSignals();
    host::startTerminationSignalThread();
    host::Application app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kelvra"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("kelvravpn.com"));
    // A second start on this display brings the running window forward instead: two hosts would
    // share one tunnel configuration and one set of desktop proxy settings.
    const host::RuntimeDirectory runtime = host::SingleInstance::defaultDirectory();
    if (!runtime.path) {
        std::cerr << "kelvra: " << runtime.problem << " Not starting." << std::endl;
        return 1;
    }
    host::SingleInstance instance(*runtime.path, host::SingleInstance::currentDisplay());
    const host::SingleInstance::Claim claimed = instance.claim();
    if (claimed == host::SingleInstance::Claim::unusable) {
        std::cerr << "kelvra: " << instance.problem() << ". Not starting." << std::endl;
        return 1;
    }
    if (claimed == host::SingleInstance::Claim::running && instance.activateRunning()) {
        return 0; // the running host answered; without one start anyway
    }

    channels::Messenger messenger;
    netext::NetextClient tunnelService(tunnelServiceSocket(), netext::qtExecutor(&app));
    netext::QtClientDriver tunnelServiceDriver(tunnelService);
    host::TunnelServiceActivator activator(tunnelService);
    host::SystemExtensionInstaller installer(activator, QCoreApplication::applicationFilePath().toStdString());
    host::chooseSceneGraphBackend();
    host::MainWindow window(QRect(0, 0, app::windowWidth, app::windowHeight));
    host::logFramesWhenAsked(window.view());
    instance.onActivationRequested = [&window] {
        window.view().show();
        window.view().raise();
        window.view().requestActivate();
    };
    host::UiLayerLoader loader(host::UiLayerLoader::defaultCandidates());
    host::VpnBridgeRegistration vpnBridge(tunnelService);
    host::HostParts parts {app, window, messenger, installer, loader, host::hostPlugins(vpnBridge.registration())};
    app::HostContext context;
    context.tunnelServiceSocket = tunnelServiceSocket();
    if (!host::startHost(parts, context)) {
        return 1;
    }
    window.view().show();
    return QGuiApplication::exec();
}
