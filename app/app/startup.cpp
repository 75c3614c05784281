#include "app/startup.h"

#include "core/analytics/analytics_service.h"
#include "core/config/remote_config_service.h"
#include "core/preference_keys.h"
#include "core/wiring.h"
#include "features/consent/ump_consent_service.h"
#include "features/consent/wiring.h"
#include "features/importserver/imported_servers.h"
#include "features/monetization/ad_source.h"
#include "features/monetization/wiring.h"
#include "features/notifications/wiring.h"
#include "features/privateserver/wiring.h"
#include "features/sharing/wiring.h"
#include "features/support/wiring.h"
#include "features/vpn/data/profile_service.h"
#include "features/vpn/data/tunnel_probe.h"
#include "features/vpn/wiring.h"
#include "kelvra/async/task.h"

namespace kelvra::app {

namespace {

QCoro::Task<> swallowing(QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

template <typename T> QCoro::Task<> swallowingValue(QCoro::Task<T> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
    }
}

// Holds the latch and the callback it needs for as long as it waits.
QCoro::Task<> callOnceResolved(std::shared_ptr<async::detail::Latch<bool>> latch, std::function<void()> then)
{
    co_await latch->wait();
    then();
}

vpn::TransportProfile placeholder(std::string id, vpn::TransportKind kind, std::string region, std::string host)
{
    vpn::TransportProfile profile;
    profile.id = std::move(id);
    profile.kind = kind;
    profile.region = std::move(region);
    profile.host = std::move(host);
    profile.sni = "www.example.com";
    return profile;
}

QCoro::Task<> reportProbe(
    std::shared_ptr<vpn::TunnelProbe> probe, std::shared_ptr<AnalyticsService> analytics, std::string region)
{
    try {
        const vpn::TunnelProbeResult result = co_await probe->run();
        switch (result.outcome) {
        case vpn::TunnelProbeOutcome::usable:
            co_await analytics->tunnelUsable(result.bestMillis(), region);
            break;
        case vpn::TunnelProbeOutcome::partial:
            co_await analytics->tunnelPartial(result.failureStage().value_or(""), region);
            break;
        case vpn::TunnelProbeOutcome::dead:
            co_await analytics->tunnelDead(result.failureStage().value_or(""), region);
            break;
        }
    } catch (...) {
        // The probe only informs; its failures are not reported.
    }
}

} // namespace

std::vector<vpn::TransportProfile> placeholderProfiles()
{
    // Documentation-only addresses: these entries can never be dialled (empty configurations).
    using vpn::TransportKind;
    return {
        placeholder("de-fra-1", TransportKind::vlessReality, "DE/Frankfurt", "192.0.2.10"),
        placeholder("nl-ams-1", TransportKind::wsTlsCdn, "NL/Amsterdam", "nl.example.net"),
        placeholder("us-ash-1", TransportKind::vlessReality, "US/Ashburn", "192.0.2.30"),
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
    if (!env_.adService) {
        env_.adService = std::make_shared<ads::NoHandlerAdService>();
    }
    if (!env_.consentPlatform) {
        env_.consentPlatform = std::make_shared<consent::NoHandlerConsentPlatform>();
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
    // The UI binding is the host's; the cloud services cannot fail to initialise here.
    cloud_ = env_.initializeCloud ? env_.initializeCloud() : cloud::CloudServices {};

    // Errors of everything that follows reach the crash-report sink.
    errorBootstrap_ = std::make_shared<ErrorBootstrap>(
        std::make_shared<CrashlyticsErrorSink>(cloud_.crashReporter), ErrorClassifier::standard(), ErrorRateLimiter(3));
    errorBootstrap_->install(env_.errorHooks);
    async::setErrorHook([this](std::exception_ptr error) { reportUncaught(std::move(error)); });

    co_await registerCoreDependencies();

    // The tunnel facade, its activation request and the VPN controller, over the complete graph.
    buildConnectRoad();

    // The push destination starts empty; an opened message fills it for the shell.
    pushDestination_.set(std::nullopt);
    locator_.get<notifications::PushService>()->onOpened = [this](notifications::PushDestination destination) {
        pushDestination_.set(PushDestination {notifications::routeName(destination), {}});
    };

    // The first profile list, waited for at most 8 seconds. An answer is taken as it is: an empty
    // one means the backend offers no server now, and the cache must not bring withdrawn servers
    // back. Only when none comes in time, the profiles known without the backend; else the
    // placeholders.
    auto profiles = locator_.get<vpn::ProfileService>();
    auto fetched = co_await async::withTimeLimit(*env_.timers, profileFetchLimit, profiles->fetchProfiles());
    const bool answered = fetched.has_value();
    initialProfiles_ = answered ? std::move(*fetched) : knownProfiles();
    if (initialProfiles_.empty()) {
        initialProfiles_ = placeholderProfiles();
    }

    // The UI.
    RootViewInputs inputs;
    inputs.controller = road_.controller.get();
    inputs.profiles = initialProfiles_;
    inputs.reload = [profiles] { return profiles->fetchProfiles(); };
    inputs.preferences = locator_.get<Preferences>();
    inputs.pushDestination = &pushDestination_;
    inputs.sharing = locator_.get<sharing::SharingController>().get();
    inputs.sharingApi = locator_.get<sharing::SharingApi>().get();
    inputs.locator = &locator_;
    inputs.adService = env_.adService;
    inputs.version = env_.version;
    inputs.build = env_.build;
    inputs.updateJson = &profiles->updateJson();
    auto consentService = locator_.get<consent::UmpConsentService>();
    auto supportApi = locator_.get<support::SupportReportApi>();
    inputs.screens = SecondaryScreenInputs {
        .collectAdDiagnostics = [this] { return collectAdDiagnostics(); },
        .retryAdBringUp = [this] { return retryAdBringUp(); },
        .isPrivacyOptionsRequired = [consentService] { return consentService->isPrivacyOptionsRequired(); },
        .showPrivacyOptions = [consentService] { return consentService->showPrivacyOptions(); },
        .sendSupportReport = [supportApi](std::string body) { return supportApi->send(std::move(body)); },
        .timeZone = [this] { return timeZone(); },
    };
    inputs.whenTunnelKnown = [known = tunnelKnown_](std::function<void()> then) {
        async::detach(callOnceResolved(known, std::move(then)));
    };
    if (env_.startUi) {
        env_.startUi(inputs);
    }
    // In the same step as the UI's start, before the first input can arrive.
    setControllerHooks();

    warmUpAsyncDependencies();

    async::detach(adoptRunningTunnel());
}

QCoro::Task<> Startup::adoptRunningTunnel()
{
    // A tunnel left running by an earlier run is adopted with what that run stored.
    auto preferences = locator_.get<Preferences>();
    std::optional<Clock::WallTime> since;
    if (const auto sinceMs = preferences->getInt(preference_keys::connectedSinceMs)) {
        since = Clock::WallTime(std::chrono::milliseconds(*sinceMs));
    }
    auto known = tunnelKnown_;
    try {
        co_await road_.controller->adoptRunningTunnel(
            preferences->getString(preference_keys::lastProfileId), initialProfiles_, since);
    } catch (...) {
        known->resolve(true);
        throw;
    }
    known->resolve(true);
}

QCoro::Task<> Startup::refreshSharingOnceTheTunnelIsKnown()
{
    auto sharing = locator_.get<sharing::SharingController>();
    co_await tunnelKnown_->wait();
    co_await sharing->refresh();
}

void Startup::buildConnectRoad()
{
    // The ad step asks the ad source; where no ads service exists there is no ad step at all.
    auto adSource = locator_.get<ads::AdMobAdSource>();
    road_ = vpn::buildConnectRoad(
        vpn::ConnectRoadParts {*locator_.get<ads::AdGate>(), *locator_.get<vpn::TransportSelector>(), env_.messenger,
            *env_.clock, *env_.timers, [adSource](ads::AdPlacement placement) { return adSource->load(placement); },
            [this](const std::string &profileId, Clock::WallTime since) { onConnected(profileId, since); }});
    road_.controller->hooks().reviveAdsIfConsentNeverLanded = [this] { return reviveAdsIfConsentNeverLanded(); };
    road_.controller->hooks().showAd = [this](ads::AdPlacement placement) { return showAd(placement); };
    road_.controller->hooks().adsAvailable = [adSource] { return adSource->canShowAds(); };
}

void Startup::setControllerHooks()
{
    auto &hooks = road_.controller->hooks();
    hooks.onConnectAttempt = [this] { onConnectAttempt(); };
    hooks.onConnectFailure = [this](const std::string &reason) { onConnectFailure(reason); };
    hooks.onDisconnected = [this](std::int64_t sessionSeconds) { onDisconnected(sessionSeconds); };
    // While this computer uses the VPN it may not lend its own connection.
    auto sharing = locator_.get<sharing::SharingController>();
    hooks.onConsumerChanged = [sharing](bool connected) { sharing->setConnectedAsConsumer(connected); };
}

QCoro::Task<> Startup::registerCoreDependencies()
{
    // The object graph, in its fixed order: each service is built over the ones before it.

    // The key-value preferences that every later service keeps its state in.
    registerPreferences(locator_, env_.openPreferences ? env_.openPreferences() : nullptr);
    // Analytics events, through the cloud analytics service.
    registerAnalytics(locator_, [this] { return cloud_.analytics; });
    // The store-review prompt, counting good connections.
    registerReviewPrompt(locator_, env_.storeReview, *env_.clock);
    // Relay resolution and the backend REST clients.
    network::registerNetwork(locator_, env_.network, *env_.clock);
    // The remote configuration, from the values an earlier fetch activated or the defaults.
    co_await registerRemoteConfig(locator_, cloud_.remoteConfig, ads::defaultPolicyText());
    // The ad policy the remote configuration holds now (fixed for this run) and the ad gate.
    ads::registerMonetization(locator_);
    // The consent service and the tracking-authorisation step.
    consent::registerConsent(locator_, env_.consentPlatform, *env_.timers);
    // The ad source for the interstitial after connecting, reporting its loads to analytics.
    ads::registerAdSource(locator_, env_.adService, *env_.clock);
    // The order in which the VPN controller dials the profiles.
    vpn::registerTransportSelector(locator_);
    // The device time zone for the backend calls, waited for at most 2 seconds.
    co_await registerDeviceTimeZone(locator_, env_.timeZoneReader, *env_.timers, timeZoneLimit);
    // The server profiles and the servers imported from links.
    vpn::registerProfiles(locator_);
    // Push registration, over the messaging service of the cloud services (none on this computer).
    notifications::registerPush(locator_,
        notifications::PushService::Providers {
            .deviceToken = [this] { return deviceToken(); },
            .timeZone = [this] { return timeZone(); },
            .platform = [] { return pushPlatform(); },
            .markOnce = [this](std::string key) { return markOnce(std::move(key)); },
        },
        std::make_shared<notifications::CloudPushMessaging>(cloud_.messaging));
    // The support report's sender.
    support::registerSupportReportApi(locator_, [this] { return deviceToken(); });
    // The private-server client.
    privateserver::registerPrivateServerApi(locator_);
    // The sharing client, the host's sharing mode and the sharing controller.
    sharing::registerSharing(locator_, env_.messenger, [this] { return deviceToken(); });
}

void Startup::warmUpAsyncDependencies()
{
    auto resolver = locator_.get<relay::RelayResolver>();
    async::detach(swallowing(resolver->refresh()));
    async::detach(locator_.get<RemoteConfigService>()->refresh());
    async::detach(bringUpAds());
    // Brings the sharing state in line with the backend (after a relaunch it may still be sharing).
    async::detach(swallowing(refreshSharingOnceTheTunnelIsKnown()));
    async::detach(swallowing(locator_.get<notifications::PushService>()->start()));
}

support::AdDiagnostics Startup::collectAdDiagnostics() const
{
    const auto consentService = locator_.get<consent::UmpConsentService>();
    support::AdDiagnostics diagnostics;
    diagnostics.consentStatus = std::string(consent::nameOf(consentService->status()));
    diagnostics.canRequestAds = consentService->canRequestAds();
    diagnostics.formShown = consentService->formShown();
    diagnostics.lastError = consentService->lastError();
    diagnostics.attempts = consentService->attempts();
    diagnostics.formAvailable = consentService->formAvailable();
    diagnostics.sdkInitialised = adsSdkInitialised_;
    return diagnostics;
}

QCoro::Task<> Startup::retryAdBringUp()
{
    auto consentService = locator_.get<consent::UmpConsentService>();
    if (consentService->canRequestAds()) {
        co_return;
    }
    try {
        co_await consentService->resolve();
    } catch (...) {
    }
}

QCoro::Task<> Startup::bringUpAds()
{
    auto tracking = locator_.get<consent::AttService>();
    auto asked = co_await async::withTimeLimit(*env_.timers, trackingStepLimit, swallowing(tracking->request()));
    (void)asked;
    auto source = locator_.get<ads::AdMobAdSource>();
    auto started = co_await async::withTimeLimit(*env_.timers, adsStartLimit, source->start());
    adsSdkInitialised_ = started.value_or(false);
}

QCoro::Task<> Startup::reviveAdsIfConsentNeverLanded()
{
    auto consent = locator_.get<consent::UmpConsentService>();
    if (consent->canRequestAds()) {
        co_return;
    }
    try {
        const auto status = co_await consent->resolve();
        (void)status;
    } catch (...) {
        // The consent service's failures leave the ads as they are.
    }
}

QCoro::Task<bool> Startup::showAd(ads::AdPlacement placement)
{
    co_await reviveAdsIfConsentNeverLanded();
    auto source = locator_.get<ads::AdMobAdSource>();
    const bool shown = co_await source->show(placement);
    co_return shown;
}

std::optional<std::string> Startup::deviceToken() const
{
    if (!locator_.isRegistered<vpn::ProfileService>()) {
        return std::nullopt;
    }
    return locator_.get<vpn::ProfileService>()->token();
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

std::vector<vpn::TransportProfile> Startup::knownProfiles() const
{
    auto profiles = locator_.get<vpn::ProfileService>()->cachedProfiles();
    for (auto &profile : locator_.get<importserver::ImportedServers>()->profiles()) {
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

std::optional<vpn::TransportProfile> Startup::profileById(const std::string &id) const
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

void Startup::onConnectAttempt()
{
    async::detach(locator_.get<AnalyticsService>()->connectAttempt());
}

void Startup::onConnectFailure(const std::string &reason)
{
    async::detach(locator_.get<AnalyticsService>()->connectFailure(reason));
}

void Startup::onDisconnected(std::int64_t sessionSeconds)
{
    async::detach(locator_.get<AnalyticsService>()->disconnect(sessionSeconds));
}

void Startup::onConnected(const std::string &profileId, Clock::WallTime since)
{
    auto preferences = locator_.get<Preferences>();
    preferences->setString(preference_keys::lastProfileId, profileId);
    const auto sinceMs = std::chrono::floor<std::chrono::milliseconds>(since.time_since_epoch()).count();
    preferences->setInt(preference_keys::connectedSinceMs, sinceMs);

    const auto profile = profileById(profileId);
    const std::string region = profile ? profile->region.value_or("") : std::string();
    const std::string kind = profile ? std::string(vpn::kindName(profile->kind)) : std::string();
    async::detach(locator_.get<AnalyticsService>()->connectSuccess(region, kind));
    async::detach(reportProbe(std::make_shared<vpn::TunnelProbe>(env_.probePages, *env_.clock, *env_.timers),
        locator_.get<AnalyticsService>(), region));
    async::detach(swallowingValue(locator_.get<notifications::PushService>()->requestPermissionOnce()));
    async::detach(locator_.get<ReviewPrompt>()->recordConnection());
}

} // namespace kelvra::app
