/*
 * Registers every plug-in channel and the installer's channel on the messenger before loading the
 * UI layer. It then fills the context with the window's engine, view and messenger, and calls the
 * UI layer's entry point.
 */
#include "host_startup.h"

#include "kelvra/system/log.h"

namespace kelvra::host {

bool startHost(HostParts &parts, app::HostContext &context)
{
    const log::Logger log("com.kelvravpn.app", "host");
    registerPlugins(parts.plugins, parts.messenger);
    parts.installer.registerChannel(parts.messenger);

    const app::EntryPoint entry = parts.loader.load();
    if (entry == nullptr) {
        log.error("cannot load the UI layer: " + parts.loader.errorString().toStdString());
        return false;
    }
    log.info("UI layer loaded from " + parts.loader.loadedFile().toStdString());
    context.engine = &parts.window.engine();
    context.view = &parts.window.view();
    context.messenger = &parts.messenger;
    // The lambda captures the application by reference, so calling it needs the application still
    // alive.
    context.setUncaughtExceptionHandler = [&application = parts.application](auto handler) {
        application.setUncaughtExceptionHandler(std::move(handler));
    };
    entry(&context);
    return true;
}

} // namespace kelvra::host
