#pragma once

// The UI layer's start-up: the error bootstrap, the object graph built in its fixed order, the
// VPN controller and its hooks, the first profile list, the UI, the background warm-up and the
// adoption of a tunnel that is already running.

#include "app/service_slots.h"
#include "core/analytics/analytics_service.h"
#include "core/config/remote_config_service.h"
#include "core/di/service_locator.h"
#include "core/error/error_reporting.h"
#include "core/network/register_network.h"
#include "core/review/review_prompt.h"
#include "core/time/device_time_zone.h"
#include "features/monetization/ad_gate.h"
#include "kelvra/cloud/cloud_services.h"
#include "kelvra/system/preferences.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace kelvra::app {

inline constexpr const char *lastProfileIdKey = "kelvra.vpn.last_profile_id";
inline constexpr const char *connectedSinceKey = "kelvra.vpn.connected_since_ms";
inline constexpr const char *deviceTokenKey = "kelvra.device.token";

// The destination of an opened push message, until the shell's push router takes it.
struct PushDestination {
    std::string route;
    nlohmann::ordered_json data;
};

class PushDestinationHolder : public QObject {
    Q_OBJECT
public:
    const std::optional<PushDestination> &value() const { return value_; }
    void set(std::optional<PushDestination> destination)
    {
        value_ = std::move(destination);
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<PushDestination> value_;
};

// What the root view receives.
struct RootViewInputs {
    VpnControllerSlot *controller = nullptr;
    std::vector<ServerProfile> profiles;
    std::function<QCoro::Task<std::vector<ServerProfile>>()> reload;
    std::shared_ptr<Preferences> preferences;
    PushDestinationHolder *pushDestination = nullptr;
    std::string version;
    int build = 0;
};

struct StartupEnvironment {
    const Clock *clock = nullptr;
    TimerSource *timers = nullptr;
    std::function<std::shared_ptr<Preferences>()> openPreferences;
    std::function<cloud::CloudServices()> initializeCloud;
    ErrorHookTargets errorHooks;
    network::NetworkSettings network;
    DeviceTimeZone::Reader timeZoneReader;
    std::shared_ptr<StoreReview> storeReview;
    LaterServices later;
    std::function<void(const RootViewInputs &)> startUi;
    std::string version;
    int build = 0;
};

class Startup {
public:
    static constexpr auto profileFetchLimit = std::chrono::seconds(8);
    static constexpr auto timeZoneLimit = std::chrono::seconds(2);
    static constexpr auto trackingLimit = std::chrono::seconds(60);
    static constexpr auto adsStartLimit = std::chrono::seconds(30);

    explicit Startup(StartupEnvironment environment);
    ~Startup();

    // The start-up body. An error escaping it is recorded as fatal by run()'s caller.
    QCoro::Task<> run();
    // Builds and registers the object graph.
    QCoro::Task<> registerCoreDependencies();
    // Starts the background warm-up and returns at once.
    void warmUpAsyncDependencies();

    // Records an error that escaped the start-up or detached work: fatal, no information.
    void reportUncaught(std::exception_ptr error);

    ServiceLocator &locator() { return locator_; }
    VpnControllerSlot *controller() const { return controller_.get(); }
    const std::vector<ServerProfile> &initialProfiles() const { return initialProfiles_; }
    PushDestinationHolder &pushDestination() { return pushDestination_; }
    bool adsSdkInitialised() const { return adsSdkInitialised_; }

    // Providers handed to the backend clients.
    std::optional<std::string> deviceToken() const;
    std::string timeZone() const;
    static std::string pushPlatform() { return "android"; }

    // A test-and-set of a boolean preference: true when it was already set.
    QCoro::Task<bool> markOnce(std::string key);

    // The controller's hooks.
    void onConnected(const std::string &profileId, Clock::WallTime since);

private:
    std::vector<ServerProfile> knownProfiles() const;
    std::optional<ServerProfile> profileById(const std::string &id) const;
    QCoro::Task<> bringUpAds();
    QCoro::Task<> reportProbe(std::string region);

    StartupEnvironment env_;
    ServiceLocator locator_;
    cloud::CloudServices cloud_;
    std::shared_ptr<ErrorBootstrap> errorBootstrap_;
    std::shared_ptr<VpnControllerSlot> controller_;
    std::vector<ServerProfile> initialProfiles_;
    PushDestinationHolder pushDestination_;
    bool adsSdkInitialised_ = false;
};

} // namespace kelvra::app
