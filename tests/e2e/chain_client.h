#pragma once

// One run of the client as the host program makes it, headless and in this process: the host's
// channels with its real plug-ins (the VPN bridge over the tunnel service's client, the
// system-extension installer) and the UI layer's real start-up over them, with the deployment's
// settings. Meant to run inside the demo environment (tests/e2e/demo_env.sh), which points the
// deployment's names at its own hosts and runs a tunnel service of its own.

#include "app/app_launch.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/netext/client.h"
#include "kelvra/netext/qt_client_driver.h"
#include "plugin_registration.h"
#include "system_extension_installer.h"
#include "tunnel_service_activator.h"
#include "vpn_bridge_registration.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelvra::e2e {

// The demo environment's settings (DIR/env), read through KELVRA_DEMO_ENV; empty outside it.
inline std::map<std::string, std::string> demoEnvironment()
{
    std::map<std::string, std::string> values;
    const char *file = std::getenv("KELVRA_DEMO_ENV");
    if (file == nullptr) {
        return values;
    }
    FILE *in = std::fopen(file, "r");
    if (in == nullptr) {
        return values;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            values[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    std::fclose(in);
    return values;
}

// Runs the event loop until `done` holds; false when it did not within `limit`.
inline bool runLoopUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit.count());
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class ChainClient {
public:
    // `configDir`: the run's preferences (a second run over the same directory finds what the
    // first one stored).
    ChainClient(
        const std::string &socketPath, const std::filesystem::path &configDir, const std::filesystem::path &stateDir)
        : service_(socketPath, netext::qtExecutor(QCoreApplication::instance()))
        , driver_(service_)
        , activator_(service_)
        , installer_(activator_, "/usr/bin/kelvra")
        , bridge_(service_)
    {
        host::registerPlugins(host::hostPlugins(bridge_.registration()), messenger_);
        installer_.registerChannel(messenger_);
        context_.messenger = &messenger_;
        context_.setUncaughtExceptionHandler = [](auto) {};
        app::LaunchSettings settings = app::LaunchSettings::fromDeployment();
        settings.stateDir = stateDir;
        settings.openPreferences
            = [configDir]() -> std::shared_ptr<Preferences> { return FilePreferences::open(configDir); };
        startup_ = app::launch(context_, std::move(settings));
    }

    app::Startup &startup() { return *startup_; }
    // Built once the start-up has its object graph.
    vpn::VpnController *controller() { return startup_->controller(); }

    // Waits until the start-up has fetched its first profile list.
    bool waitUntilStarted(std::chrono::milliseconds limit)
    {
        return runLoopUntil([this] { return controller() != nullptr && !startup_->initialProfiles().empty(); }, limit);
    }

private:
    channels::Messenger messenger_;
    netext::NetextClient service_;
    netext::QtClientDriver driver_;
    host::TunnelServiceActivator activator_;
    host::SystemExtensionInstaller installer_;
    host::VpnBridgeRegistration bridge_;
    app::HostContext context_;
    std::unique_ptr<app::Startup> startup_; // last: it uses everything above
};

} // namespace kelvra::e2e
