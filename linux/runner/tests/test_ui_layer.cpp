// A stand-in UI layer: when the host calls its entry point, it notes what the host context holds
// and which channels already have handlers.

#include "kelvra/app/entry.h"
#include "kelvra/channels/messenger.h"

#include <string>

namespace {

std::string observed = "entry point not called";

} // namespace

extern "C" __attribute__((visibility("default"))) void kelvra_app_main(kelvra::app::HostContext *context)
{
    observed.clear();
    auto note = [](const std::string &what, bool present) { observed += what + (present ? "=yes " : "=no "); };
    note("engine", context->engine != nullptr);
    note("view", context->view != nullptr);
    note("messenger", context->messenger != nullptr);
    note("exceptionHook", static_cast<bool>(context->setUncaughtExceptionHandler));
    if (context->messenger == nullptr) {
        return;
    }
    note("kelvra/systemextension", context->messenger->hasMethodHandler("kelvra/systemextension"));
    note("morvane_vless", context->messenger->hasMethodHandler("morvane_vless"));
    note("morvane_vless/status", context->messenger->hasStreamHandler("morvane_vless/status"));
}

extern "C" __attribute__((visibility("default"))) const char *kelvra_test_ui_layer_observed()
{
    return observed.c_str();
}
