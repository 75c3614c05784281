#pragma once

// The host's launch settings with the backend at a loopback HTTP fixture and the state files in
// a directory of the test's own; the preferences are the test's to set.

#include "app/app_launch.h"
#include "kelvra/testing/http_fixture.h"

#include <filesystem>

namespace testing_support {

inline kelvra::app::LaunchSettings localLaunchSettings(
    const kelvra::testing::HttpFixture &backend, const std::filesystem::path &dir)
{
    kelvra::app::LaunchSettings settings = kelvra::app::LaunchSettings::fromDeployment();
    settings.network.apiHost = "127.0.0.1";
    settings.network.addressing = kelvra::app::network::HostAddressing {"http", backend.port()};
    settings.network.discoveryNames = {"_relays.test"};
    settings.network.publicDohResolvers = {};
    settings.remoteConfigUrl = (backend.origin() + "/remote-config.json").toStdString();
    settings.stateDir = dir / "state";
    return settings;
}

} // namespace testing_support
