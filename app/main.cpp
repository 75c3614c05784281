#include "app/app_launch.h"
#include "kelvra/app/entry.h"

#include <QCoreApplication>

namespace {

// The start-up and everything it builds (its network clients included) live as long as the
// application: they end while the application object still exists, after the host's window
// has gone, never among the process's static destructors, when Qt is already torn down.
std::unique_ptr<kelvra::app::Startup> &runningStartup()
{
    static std::unique_ptr<kelvra::app::Startup> startup;
    return startup;
}

void endStartup()
{
    runningStartup().reset();
}

} // namespace

extern "C" __attribute__((visibility("default"))) void kelvra_app_main(kelvra::app::HostContext *context)
{
    if (context == nullptr || runningStartup() != nullptr) {
        return;
    }
    runningStartup() = kelvra::app::launch(*context, kelvra::app::LaunchSettings::fromDeployment());
    qAddPostRoutine(endStartup);
}
