#pragma once

// The boundary between the host program and the UI layer library.

#include <exception>
#include <functional>
#include <string>

class QQmlEngine;
class QQuickView;

namespace kelvra::channels {
class Messenger;
}

namespace kelvra::app {

// What the host hands to the UI layer. Everything in it outlives the UI layer's run.
struct HostContext {
    QQmlEngine *engine = nullptr; // the UI engine
    QQuickView *view = nullptr; // the main window, whose content the UI layer sets
    kelvra::channels::Messenger *messenger = nullptr; // the named method and event channels
    std::string tunnelServiceSocket; // the socket of the tunnel service the host talks to

    // The UI layer installs its handler here; the host's application object hands it every
    // exception that escapes Qt's event delivery.
    std::function<void(std::function<void(std::exception_ptr)>)> setUncaughtExceptionHandler;
};

// The UI layer's entry point, looked up by name in libkelvra_app.so.
using EntryPoint = void (*)(HostContext *context);
inline constexpr const char *entryPointName = "kelvra_app_main";

} // namespace kelvra::app
