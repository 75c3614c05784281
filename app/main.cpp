#include "app/app_launch.h"
#include "kelvra/app/entry.h"

extern "C" __attribute__((visibility("default"))) void kelvra_app_main(kelvra::app::HostContext *context)
{
    if (context == nullptr) {
        return;
    }
    // The start-up and everything it builds live for the whole process.
    static std::unique_ptr<kelvra::app::Startup> startup
        = kelvra::app::launch(*context, kelvra::app::LaunchSettings::fromDeployment());
}
