#pragma once

// The UI layer's start-up: the error bootstrap, the object graph built in its fixed order from
// the features' registrations, the first profile list, the UI and the background warm-up.

#include "app/secondary_screens.h"
#include "core/di/service_locator.h"
#include "core/error/error_reporting.h"
#include "core/network/register_network.h"
#include "core/review/review_prompt.h"
#include "core/time/device_time_zone.h"
#include "features/consent/consent_platform.h"
#include "features/monetization/ad_service.h"
#include "features/sharing/sharing_controller.h"
#include "features/support/ad_diagnostics.h"
#include "features/vpn/data/change_notifier.h"
#include "features/vpn/domain/transport_profile.h"
#include "features/vpn/presentation/connect_road.h"
#include "kelvra/async/task.h"
#include "kelvra/cloud/cloud_services.h"
#include "kelvra/system/preferences.h"

#include <QObject>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::app {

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

// Three built-in locations with empty configurations: shown when nothing better is known, never
// dialled.
std::vector<vpn::TransportProfile> placeholderProfiles();

// What the root view receives.
struct RootViewInputs {
    // Lives as long as the start-up.
    vpn::VpnController *controller = nullptr;
    std::vector<vpn::TransportProfile> profiles;
    std::function<QCoro::Task<std::vector<vpn::TransportProfile>>()> reload;
    std::shared_ptr<Preferences> preferences;
    PushDestinationHolder *pushDestination = nullptr;
    // The sharing state and client the share route hands to the sharing screens; they live as
    // long as the start-up.
    sharing::SharingController *sharing = nullptr;
    sharing::SharingApi *sharingApi = nullptr;
    std::string version;
    int build = 0;
    // The profiles answer's "update" member; lives as long as the start-up.
    vpn::ChangeNotifier<std::optional<nlohmann::ordered_json>> *updateJson = nullptr;
    // The settings, diagnostics and support screens' entry points.
    SecondaryScreenInputs screens;
    // The object graph the screens' services come from; lives as long as the start-up.
    const ServiceLocator *locator = nullptr;
    std::shared_ptr<ads::AdService> adService;
    // Calls back once the start-up knows whether a tunnel an earlier run left up still runs
    // (adopted or not). Empty: nothing to wait for.
    std::function<void(std::function<void()>)> whenTunnelKnown;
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
    std::function<void(const RootViewInputs &)> startUi;
    // The host's named channels (the tunnel host, the system-extension installer); none: no host
    // answers.
    channels::Messenger *messenger = nullptr;
    // The post-connect probe's pages: the resolver's home page, then the connectivity check.
    std::vector<QUrl> probePages;
    // The mobile ads service and its consent service; none answers on this platform.
    std::shared_ptr<ads::AdService> adService;
    std::shared_ptr<consent::ConsentPlatform> consentPlatform;
    std::string version;
    int build = 0;
};

class Startup {
public:
    static constexpr auto profileFetchLimit = std::chrono::seconds(8);
    static constexpr auto timeZoneLimit = std::chrono::seconds(2);
    static constexpr auto trackingStepLimit = std::chrono::seconds(60);
    static constexpr auto adsStartLimit = std::chrono::seconds(30);

    explicit Startup(StartupEnvironment environment);
    ~Startup();

    // The start-up body. An error escaping it is recorded as fatal by run()'s caller.
    QCoro::Task<> run();
    // Builds and registers the object graph.
    QCoro::Task<> registerCoreDependencies();
    // Starts the background warm-up and returns at once.
    void warmUpAsyncDependencies();
    // The tracking-authorisation step, then the ads service's start-up, each within its limit.
    QCoro::Task<> bringUpAds();
    bool adsSdkInitialised() const { return adsSdkInitialised_; }
    // The ad chain as it stands now, for the diagnostics screen.
    support::AdDiagnostics collectAdDiagnostics() const;
    // Resolves consent again when ads may not be requested yet; the ads service's start-up is not
    // repeated.
    QCoro::Task<> retryAdBringUp();

    // Records an error that escaped the start-up or detached work: fatal, no information.
    void reportUncaught(std::exception_ptr error);

    ServiceLocator &locator() { return locator_; }
    const std::vector<vpn::TransportProfile> &initialProfiles() const { return initialProfiles_; }
    PushDestinationHolder &pushDestination() { return pushDestination_; }
    // Built after the object graph; none before.
    vpn::VpnController *controller() { return road_.controller.get(); }

    // Providers handed to the backend clients.
    std::optional<std::string> deviceToken() const;
    std::string timeZone() const;
    static std::string pushPlatform() { return "android"; }

    // The ad entry points: the consent service asked again when ads may not be requested yet;
    // the kept ad of a placement shown (false when none was kept or the service refused).
    QCoro::Task<> reviveAdsIfConsentNeverLanded();
    QCoro::Task<bool> showAd(ads::AdPlacement placement);

    // A test-and-set of a boolean preference: true when it was already set.
    QCoro::Task<bool> markOnce(std::string key);

    // The hooks the VPN controller calls.
    void onConnectAttempt();
    void onConnectFailure(const std::string &reason);
    void onDisconnected(std::int64_t sessionSeconds);
    void onConnected(const std::string &profileId, Clock::WallTime since);

private:
    void buildConnectRoad();
    void setControllerHooks();
    // The adoption of a tunnel an earlier run left up; marks the tunnel's state known however it
    // ends.
    QCoro::Task<> adoptRunningTunnel();
    // The warm-up's sharing refresh, once the tunnel's state is known: a refresh may start the
    // host's sharing mode, which must never happen while this computer is connected.
    QCoro::Task<> refreshSharingOnceTheTunnelIsKnown();
    std::vector<vpn::TransportProfile> knownProfiles() const;
    std::optional<vpn::TransportProfile> profileById(const std::string &id) const;

    StartupEnvironment env_;
    ServiceLocator locator_;
    cloud::CloudServices cloud_;
    std::shared_ptr<ErrorBootstrap> errorBootstrap_;
    std::vector<vpn::TransportProfile> initialProfiles_;
    PushDestinationHolder pushDestination_;
    bool adsSdkInitialised_ = false;
    std::shared_ptr<async::detail::Latch<bool>> tunnelKnown_ = async::detail::Latch<bool>::create();
    // Last: its controller calls back into the members above.
    vpn::ConnectRoad road_;
};

} // namespace kelvra::app
