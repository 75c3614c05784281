/*
 * Builds the connect road: a VLESS platform over the messenger when there is one, a
 * system-extension handle, the tunnel over both, and the controller over the tunnel. The tunnel
 * and the controller keep the clock and timers by address or reference, so those must outlive the
 * road. One activation is started and left running.
 */
#include "features/vpn/presentation/connect_road.h"

#include "kelvra/async/task.h"

#include <QGuiApplication>

namespace kelvra::vpn {

namespace {

// Swallows the answer and every exception, so the detached task cannot end in an error.
QCoro::Task<> activateOnce(std::shared_ptr<SystemExtension> extension)
{
    try {
        const std::string answer = co_await extension->activate();
        (void)answer;
    } catch (...) {
        // Every dial asks again and reports what matters.
    }
}

// Without a GUI application (tests, headless runs) nothing is in the background.
bool applicationInForeground()
{
    // A plain or missing core application yields null here.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
        return true;
    }
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

} // namespace

ConnectRoad buildConnectRoad(ConnectRoadParts parts)
{
    ConnectRoad road;
    if (parts.messenger != nullptr) {
        road.platform = std::make_shared<morvane_vless::MethodChannelVlessPlatform>(*parts.messenger);
    }
    auto systemExtension = std::make_shared<SystemExtension>(parts.messenger);
    road.tunnel = std::make_unique<XrayTunnel>(std::string(applicationGroup),
        XrayTunnel::Dependencies {systemExtension, road.platform.get(), &parts.clock, &parts.timers});
    // Runs detached; the task's own share keeps the extension alive until it answers.
    async::detach(activateOnce(systemExtension));
    road.controller
        = std::make_unique<VpnController>(VpnController::Collaborators {parts.adGate, std::move(parts.loadAd),
            std::move(parts.onConnected), parts.selector, *road.tunnel, parts.clock, parts.timers});
    road.controller->hooks().isAppResumed = applicationInForeground;
    return road;
}

} // namespace kelvra::vpn
