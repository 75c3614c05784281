#pragma once

// How the host's entry call becomes a running start-up: the platform services of this machine
// (preferences file, report files, Qt timers, the host's error hooks and UI engine) and the
// deployment's backend settings, wired into the start-up.

#include "app/startup.h"
#include "kelvra/app/entry.h"

#include <filesystem>
#include <memory>

namespace kelvra::app {

struct LaunchSettings {
    network::NetworkSettings network;
    std::string remoteConfigUrl;
    std::filesystem::path stateDir; // analytics and error-report files, activated remote values
    std::function<std::shared_ptr<Preferences>()> openPreferences;
    std::string version;
    int build = 0;

    // The deployment's compiled-in settings and the user's XDG directories.
    static LaunchSettings fromDeployment();
};

StartupEnvironment hostEnvironment(HostContext &context, LaunchSettings settings);

// Builds the start-up and runs it; an error escaping it is recorded as fatal. The start-up must
// outlive everything it starts (in the product it lives for the whole process).
std::unique_ptr<Startup> launch(HostContext &context, LaunchSettings settings);

} // namespace kelvra::app
