// A stand-in UI layer that tells which file the host loaded: its entry point writes its own path
// to the file KELVRA_TEST_UI_LAYER_MARKER names, then ends the host's event loop.

#include "kelvra/app/entry.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>

namespace {

const int anchor = 0;

} // namespace

extern "C" __attribute__((visibility("default"))) void kelvra_app_main(kelvra::app::HostContext *)
{
    Dl_info info {};
    const char *self = ::dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "unknown";
    if (const char *marker = std::getenv("KELVRA_TEST_UI_LAYER_MARKER"); marker != nullptr) {
        std::ofstream(marker) << self << '\n';
    }
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
}
