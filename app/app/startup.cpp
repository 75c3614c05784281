#include "startup.h"

#include "kelvra/async/task.h"
#include "vpn/domain/transport_selector.h"

namespace kelvra::app {

namespace {

// Until the profile service is wired in: no backend list, no cache, the stored token.
class StandInProfileSource final : public ProfileSource {
public:
    explicit StandInProfileSource(std::shared_ptr<Preferences> preferences)
        : preferences_(std::move(preferences))
    {
    }
    QCoro::Task<std::vector<ServerProfile>> fetchProfiles() override { co_return std::vector<ServerProfile> {}; }
    std::vector<ServerProfile> cachedProfiles() const override { return {}; }
    std::optional<std::string> deviceToken() const override { return preferences_->getString(deviceTokenKey); }

private:
    std::shared_ptr<Preferences> preferences_;
};

class NoImportedServers final : public ImportedServerSource {
public:
    std::vector<ServerProfile> profiles() const override { return {}; }
};

// Until the VPN controller is wired in: keeps the hooks, adopts nothing.
class StandInController final : public VpnControllerSlot {
public:
    ControllerHooks &hooks() override { return hooks_; }
    QCoro::Task<> adoptRunningTunnel(
        std::optional<std::string>, std::vector<ServerProfile>, std::optional<Clock::WallTime>) override
    {
        co_return;
    }

private:
    ControllerHooks hooks_;
};

QCoro::Task<> swallowing(QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

// A step waited for within a time limit: true when it finished without error. The failure is the
// step's own outcome, so one that comes after the limit has passed is ignored like one in time.
QCoro::Task<bool> succeeded(std::function<QCoro::Task<>()> start)
{
    try {
        co_await start();
    } catch (...) {
        co_return false;
    }
    co_return true;
}

} // namespace

std::vector<ServerProfile> placeholderProfiles()
{
    // Documentation-only addresses: these entries can never be dialled (empty configurations).
    return {
        ServerProfile {"de-fra-1", "vlessReality", "DE/Frankfurt", false, "", "192.0.2.10", "www.example.com"},
        ServerProfile {"nl-ams-1", "wsTlsCdn", "NL/Amsterdam", false, "", "nl.example.net", "www.example.com"},
        ServerProfile {"us-ash-1", "vlessReality", "US/Ashburn", false, "", "192.0.2.30", "www.example.com"},
    };
}

Startup::Startup(StartupEnvironment environment)
    : env_(std::move(environment))
{
    if (!env_.clock) {
        env_.clock = &Clock::system();
    }
    if (!env_.storeReview) {
        env_.storeReview = std::make_shared<NoStoreReview>();
    }
}

Startup::~Startup()
{
    async::setErrorHook({});
}

void Startup::reportUncaught(std::exception_ptr error)
{
    if (errorBootstrap_) {
        errorBootstrap_->handleUncaught(std::move(error));
        return;
    }
    // Before the bootstrap exists: straight to the crash-report sink.
    async::detach(CrashlyticsErrorSink(cloud_.crashReporter).record(ReportedError::ofException(error), {}, true));
}

QCoro::Task<> Startup::run()
{
    // 1-2: the UI binding is the host's; the cloud services cannot fail to initialise here.
    cloud_ = env_.initializeCloud ? env_.initializeCloud() : cloud::CloudServices {};

    // 3: errors of everything that follows reach the crash-report sink.
    errorBootstrap_ = std::make_shared<ErrorBootstrap>(
        std::make_shared<CrashlyticsErrorSink>(cloud_.crashReporter), ErrorClassifier::standard(), ErrorRateLimiter(3));
    errorBootstrap_->install(env_.errorHooks);
    async::setErrorHook([this](std::exception_ptr error) { reportUncaught(std::move(error)); });

    // 4: the object graph.
    co_await registerCoreDependencies();

    // 5-7: the VPN controller (with its tunnel facade) and its hooks.
    controller_ = env_.later.vpnController ? env_.later.vpnController() : nullptr;
    if (!controller_) {
        controller_ = std::make_shared<StandInController>();
    }
    auto &hooks = controller_->hooks();
    hooks.loadAd
        = env_.later.loadAd ? env_.later.loadAd : [](ads::AdPlacement) -> QCoro::Task<bool> { co_return false; };
    hooks.onConnected = [this](const std::string &id, Clock::WallTime since) { onConnected(id, since); };
    hooks.onConsumerChanged = [](bool) {};

    // 8: the push destination starts empty.
    pushDestination_.set(std::nullopt);

    // 9: the first profile list, waited for at most 8 seconds.
    auto profiles = locator_.get<ProfileSource>();
    // An answer is taken as it is: an empty one means the backend offers no server now, and the
    // cache must not bring withdrawn servers back. The cache stands in only for a fetch that ran
    // out of time.
    auto fetched = co_await async::withTimeLimit(*env_.timers, profileFetchLimit, profiles->fetchProfiles());
    const bool answered = fetched.has_value();
    initialProfiles_ = answered ? std::move(*fetched) : knownProfiles();
    if (initialProfiles_.empty()) {
        initialProfiles_ = placeholderProfiles();
    }

    // 10-11: the UI, and in the same step the controller's analytics hooks, before any input.
    RootViewInputs inputs;
    inputs.controller = controller_.get();
    inputs.profiles = initialProfiles_;
    inputs.reload = [profiles] { return profiles->fetchProfiles(); };
    inputs.preferences = locator_.get<Preferences>();
    inputs.pushDestination = &pushDestination_;
    inputs.version = env_.version;
    inputs.build = env_.build;
    if (env_.startUi) {
        env_.startUi(inputs);
    }
    auto analytics = locator_.get<AnalyticsService>();
    hooks.onConnectAttempt = [analytics] { async::detach(analytics->connectAttempt()); };
    hooks.onConnectFailure
        = [analytics](const std::string &reason) { async::detach(analytics->connectFailure(reason)); };
    hooks.onDisconnected = [analytics](std::int64_t seconds) { async::detach(analytics->disconnect(seconds)); };

    // 12: the warm-up, before the adoption.
    warmUpAsyncDependencies();

    // 13: take over a tunnel left running by an earlier run.
    auto preferences = locator_.get<Preferences>();
    std::optional<Clock::WallTime> since;
    if (auto ms = preferences->getInt(connectedSinceKey)) {
        since = Clock::WallTime(std::chrono::milliseconds(*ms));
    }
    async::detach(controller_->adoptRunningTunnel(preferences->getString(lastProfileIdKey), initialProfiles_, since));
}

QCoro::Task<> Startup::registerCoreDependencies()
{
    const Clock &clock = *env_.clock;

    // 1. Preferences.
    std::shared_ptr<Preferences> preferences = env_.openPreferences ? env_.openPreferences() : nullptr;
    if (!preferences) {
        preferences = std::make_shared<MemoryPreferences>();
    }
    locator_.registerSingleton<Preferences>(preferences);

    // 2. Analytics.
    locator_.registerSingleton<AnalyticsService>(AnalyticsService::create([this] { return cloud_.analytics; }));

    // 3. Review prompt.
    locator_.registerSingleton<ReviewPrompt>(std::make_shared<ReviewPrompt>(preferences, env_.storeReview, clock));

    // 4. Relay resolver and the backend REST clients.
    network::registerNetwork(locator_, env_.network, clock);

    // 5. Remote configuration, and the ad policy it holds now (fixed for this run).
    auto remoteConfig = std::make_shared<RemoteConfigService>(cloud_.remoteConfig);
    co_await remoteConfig->loadCachedOrDefaults();
    locator_.registerSingleton<RemoteConfigService>(remoteConfig);
    auto policy = std::make_shared<ads::AdPolicy>(remoteConfig->adPolicy());
    locator_.registerSingleton<ads::AdPolicy>(policy);

    // 6. The ad gate.
    locator_.registerSingleton<ads::AdGate>(std::make_shared<ads::AdGate>(*policy));

    // 7-9. Consent, tracking authorisation and the ad source register here.

    // 10. The transport selector (12 h sticky window, 6 h re-probe, 2 failures, 15 min to 24 h back-off).
    locator_.registerSingleton<vpn::TransportSelector>(std::make_shared<vpn::TransportSelector>());

    // 11. The device time zone, waited for at most 2 seconds.
    auto timeZone = std::make_shared<DeviceTimeZone>(preferences, env_.timeZoneReader);
    locator_.registerSingleton<DeviceTimeZone>(timeZone);
    co_await async::withTimeLimit(*env_.timers, timeZoneLimit, timeZone->refresh());

    // 12-13. Server profiles and imported servers.
    std::shared_ptr<ProfileSource> profiles
        = env_.later.profiles ? env_.later.profiles(locator_, [timeZone] { return timeZone->value(); }) : nullptr;
    if (!profiles) {
        profiles = std::make_shared<StandInProfileSource>(preferences);
    }
    locator_.registerSingleton<ProfileSource>(profiles);
    std::shared_ptr<ImportedServerSource> imported
        = env_.later.importedServers ? env_.later.importedServers(profiles) : nullptr;
    if (!imported) {
        imported = std::make_shared<NoImportedServers>();
    }
    locator_.registerSingleton<ImportedServerSource>(imported);

    // 14-16. Push, support, private-server and sharing clients and the sharing controller register here.
}

void Startup::warmUpAsyncDependencies()
{
    auto resolver = locator_.get<relay::RelayResolver>();
    async::detach(swallowing(resolver->refresh()));
    async::detach(locator_.get<RemoteConfigService>()->refresh());
    if (env_.later.requestTracking || env_.later.startAdsService) {
        async::detach(bringUpAds());
    }
    if (env_.later.startPush) {
        async::detach(swallowing(env_.later.startPush()));
    }
}

QCoro::Task<> Startup::bringUpAds()
{
    // A failure or time-out of the tracking-authorisation step is ignored.
    if (env_.later.requestTracking) {
        co_await async::withTimeLimit(*env_.timers, trackingLimit, succeeded(env_.later.requestTracking));
    }
    if (!env_.later.startAdsService) {
        co_return;
    }
    // Only a start-up that succeeds within its limit counts; a late one changes nothing.
    const auto started
        = co_await async::withTimeLimit(*env_.timers, adsStartLimit, succeeded(env_.later.startAdsService));
    adsSdkInitialised_ = started.value_or(false);
}

std::optional<std::string> Startup::deviceToken() const
{
    if (!locator_.isRegistered<ProfileSource>()) {
        return std::nullopt;
    }
    return locator_.get<ProfileSource>()->deviceToken();
}

std::string Startup::timeZone() const
{
    return locator_.isRegistered<DeviceTimeZone>() ? locator_.get<DeviceTimeZone>()->value() : std::string();
}

QCoro::Task<bool> Startup::markOnce(std::string key)
{
    auto preferences = locator_.get<Preferences>();
    if (preferences->getBool(key).value_or(false)) {
        co_return true;
    }
    preferences->setBool(key, true);
    co_return false;
}

std::vector<ServerProfile> Startup::knownProfiles() const
{
    auto profiles = locator_.get<ProfileSource>()->cachedProfiles();
    for (auto &profile : locator_.get<ImportedServerSource>()->profiles()) {
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

std::optional<ServerProfile> Startup::profileById(const std::string &id) const
{
    for (const auto &list : {initialProfiles_, knownProfiles()}) {
        for (const auto &profile : list) {
            if (profile.id == id) {
                return profile;
            }
        }
    }
    return std::nullopt;
}

void Startup::onConnected(const std::string &profileId, Clock::WallTime since)
{
    auto preferences = locator_.get<Preferences>();
    preferences->setString(lastProfileIdKey, profileId);
    const auto sinceMs = std::chrono::floor<std::chrono::milliseconds>(since.time_since_epoch()).count();
    preferences->setInt(connectedSinceKey, sinceMs);

    const auto profile = profileById(profileId);
    const std::string region = profile ? profile->region : std::string();
    const std::string kind = profile ? profile->kind : std::string();
    async::detach(locator_.get<AnalyticsService>()->connectSuccess(region, kind));
    if (env_.later.tunnelProbe) {
        async::detach(reportProbe(region));
    }
    if (env_.later.requestPushPermissionOnce) {
        async::detach(swallowing(env_.later.requestPushPermissionOnce()));
    }
    async::detach(locator_.get<ReviewPrompt>()->recordConnection());
}

QCoro::Task<> Startup::reportProbe(std::string region)
{
    try {
        auto analytics = locator_.get<AnalyticsService>();
        const auto outcome = co_await env_.later.tunnelProbe();
        switch (outcome.kind) {
        case TunnelProbeOutcome::Kind::usable:
            co_await analytics->tunnelUsable(outcome.fastestMillis, region);
            break;
        case TunnelProbeOutcome::Kind::partial:
            co_await analytics->tunnelPartial(outcome.failedStage, region);
            break;
        case TunnelProbeOutcome::Kind::dead:
            co_await analytics->tunnelDead(outcome.failedStage, region);
            break;
        }
    } catch (...) {
        // The probe's failures are ignored without an event.
    }
}

} // namespace kelvra::app
