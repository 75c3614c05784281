#pragma once

// The host's start-up: plug-ins, then the system-extension installer, then the UI layer. The UI
// layer's entry point runs only once every channel handler exists.

#include "application.h"
#include "kelvra/app/entry.h"
#include "kelvra/channels/messenger.h"
#include "main_window.h"
#include "plugin_registration.h"
#include "system_extension_installer.h"
#include "ui_layer_loader.h"

#include <vector>

namespace kelvra::host {

struct HostParts {
    Application &application;
    MainWindow &window;
    channels::Messenger &messenger;
    SystemExtensionInstaller &installer;
    UiLayerLoader &loader;
    std::vector<PluginRegistration> plugins;
};

// Registers every handler, loads the UI layer and calls its entry point with `context`, which must
// outlive the UI layer's run. False, with the reason logged, when the UI layer cannot be loaded.
bool startHost(HostParts &parts, app::HostContext &context);

} // namespace kelvra::host
