/*
 * Turns the host's entry call into a running start-up and gives that start-up this machine's
 * services. `LaunchSettings::fromDeployment` reads the compiled-in deployment values and the state
 * directory. `hostEnvironment` copies those settings and the host context into a
 * `StartupEnvironment` of callbacks, including the one that builds the root view once the start-up
 * has its object graph. `launch` builds the `Startup` and runs it as a detached coroutine, so the
 * caller must keep the returned pointer alive for as long as that run needs it.
 */
#include "app/app_launch.h"

#include "app/root_view.h"
#include "core/analytics/analytics_service.h"
#include "core/time/device_time_zone.h"
#include "features/consent/ump_consent_service.h"
#include "features/importserver/imported_servers.h"
#include "features/privateserver/private_server_api.h"
#include "features/vpn/presentation/vpn_home_controller.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/async/task.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/system/paths.h"

#include <QQmlEngine>
#include <QQmlError>
#include <QQuickView>

namespace kelvra::app {

namespace {

// Runs the start-up to its end and hands any exception it throws to the start-up's own
// uncaught-error report, so nothing escapes the detached task.
QCoro::Task<> guarded(Startup *startup)
{
    try {
        co_await startup->run();
    } catch (...) {
        startup->reportUncaught(std::current_exception());
    }
}

FrameworkErrorDetails detailsOf(const QQmlError &error)
{
    std::string where = error.url().toString().toStdString();
    if (error.line() > 0) {
        where += ":" + std::to_string(error.line());
    }
    return FrameworkErrorDetails {
        ReportedError::ofText(error.toString().toStdString(), "QQmlError"), where, "qml", std::nullopt};
}

// The screens' services from the object graph and the VPN controller.
ScreenServices screenServicesOf(const RootViewInputs &inputs)
{
    ScreenServices services;
    services.adService = inputs.adService;
    services.reload = inputs.reload;
    // The profile selection and ad-state callbacks exist only when the start-up has a VPN
    // controller; otherwise they stay empty and the screens must check them before calling.
    if (vpn::VpnController *controller = inputs.controller) {
        services.selectProfile = [controller](std::optional<std::string> id) { controller->selectProfile(id); };
        services.adState = [controller] { return controller->adState(); };
    }
    const ServiceLocator *locator = inputs.locator;
    // With no locator the screens get only the ad service, the reload callback and the controller
    // callbacks; every service below depends on a registration.
    if (locator == nullptr) {
        return services;
    }
    if (locator->isRegistered<AnalyticsService>()) {
        services.serverSelected = [analytics = locator->get<AnalyticsService>()](
                                      const std::string &region) { async::detach(analytics->serverSelected(region)); };
        // Screen views are reported only when the analytics service's `instance()` is truthy;
        // server selections are reported whenever the service is registered.
        if (auto analytics = locator->get<AnalyticsService>(); analytics->instance()) {
            services.screenView
                = [analytics](const std::string &routeName) { async::detach(analytics->screenView(routeName)); };
        }
    }
    if (locator->isRegistered<ads::AdGate>()) {
        services.adGate = locator->get<ads::AdGate>();
    }
    if (locator->isRegistered<privateserver::PrivateServerApi>()) {
        auto api = locator->get<privateserver::PrivateServerApi>();
        services.listPrivateServers = [api] { return api->list(); };
        services.addPrivateServer
            = [api](std::string code, std::string label) { return api->add(std::move(code), std::move(label)); };
        services.removePrivateServer = [api](std::string tag) { return api->remove(std::move(tag)); };
    }
    if (locator->isRegistered<importserver::ImportedServers>()) {
        services.importLink = [imported = locator->get<importserver::ImportedServers>()](
                                  std::string link) { return imported->add(link); };
    }
    return services;
}

} // namespace

LaunchSettings LaunchSettings::fromDeployment()
{
    LaunchSettings settings;
    settings.network = network::NetworkSettings::fromDeployment(QtTimerSource::instance());
    settings.remoteConfigUrl = std::string(deployment::remoteConfigUrl);
    settings.stateDir = paths::stateDir();
    // The preferences file is opened lazily, each time this callback is called; when it cannot be
    // opened, in-memory preferences are used instead, so the result is never null.
    settings.openPreferences = []() -> std::shared_ptr<Preferences> {
        std::shared_ptr<Preferences> preferences = FilePreferences::openDefault();
        return preferences ? preferences : std::make_shared<MemoryPreferences>();
    };
    settings.version = std::string(deployment::appVersion);
    settings.build = deployment::appBuild;
    return settings;
}

StartupEnvironment hostEnvironment(HostContext &context, LaunchSettings settings)
{
    StartupEnvironment env;
    env.clock = &Clock::system();
    env.timers = &QtTimerSource::instance();
    env.openPreferences = settings.openPreferences;
    // The state directory and URL are captured by value, so the callback does not depend on
    // `settings` after this function returns.
    env.initializeCloud = [stateDir = settings.stateDir, url = settings.remoteConfigUrl] {
        cloud::CloudSettings cloudSettings;
        cloudSettings.stateDir = stateDir;
        cloudSettings.remoteConfigUrl = url;
        return cloud::initializeCloudServices(cloud::CloudOptions {}, cloudSettings);
    };
    env.errorHooks.setUncaughtExceptionHandler = context.setUncaughtExceptionHandler;
    // The framework error hook is offered only when the host has a QML engine. Each batch of
    // engine warnings is split so that the handler sees one record per warning.
    if (QQmlEngine *engine = context.engine) {
        env.errorHooks.setFrameworkErrorHandler = [engine](std::function<void(FrameworkErrorDetails)> handler) {
            QObject::connect(engine, &QQmlEngine::warnings, engine, [handler](const QList<QQmlError> &warnings) {
                for (const auto &warning : warnings) {
                    handler(detailsOf(warning));
                }
            });
        };
    }
    // The network settings are moved out here; `settings.network` must not be read after this
    // line.
    env.network = std::move(settings.network);
    env.timeZoneReader = systemTimeZoneName;
    env.messenger = context.messenger;
    // The two reachability pages are listed in this order: resolver first, then the check page.
    // Both are built from sized views, so the deployment strings need no terminator.
    env.probePages = {QUrl(QString::fromUtf8(deployment::reachabilityResolverUrl.data(),
                          static_cast<qsizetype>(deployment::reachabilityResolverUrl.size()))),
        QUrl(QString::fromUtf8(
            deployment::reachabilityCheckUrl.data(), static_cast<qsizetype>(deployment::reachabilityCheckUrl.size())))};
    env.version = settings.version;
    env.build = settings.build;
    QQuickView *view = context.view;
    // The UI callback does nothing when the host has no view; the start-up can still run without a
    // window.
    env.startUi = [view, socket = context.tunnelServiceSocket](const RootViewInputs &inputs) {
        if (view == nullptr) {
            return;
        }
        // Types are registered before `RootView` is built, because its constructor may load the
        // shell's QML at once.
        RootView::registerQmlTypes();
        vpn::HomeController *home = nullptr;
        shell::ResumeHooks resumeHooks;
        if (vpn::VpnController *controller = inputs.controller) {
            // The home controller is parented to the view, so it lives as long as the window. The
            // resume hooks refresh the tunnel state and start a new ad session only when there is
            // a real controller.
            home = new vpn::VpnHomeController(*controller, view);
            resumeHooks.refreshTunnelState = [controller] { async::detach(controller->refreshTunnelState()); };
            resumeHooks.startNewAdSession = [controller] { controller->startNewAdSession(); };
        } else {
            home = new UnwiredHomeController(view);
        }
        if (inputs.locator != nullptr && inputs.locator->isRegistered<consent::AttService>()) {
            // The tracking-authorisation step (nothing to ask on this computer, but the step runs).
            resumeHooks.requestTrackingAuthorisation
                = [tracking = inputs.locator->get<consent::AttService>()] { async::detach(tracking->request()); };
        }
        // `RootView` makes the view its Qt parent in its constructor, so this `new` is owned by
        // the window and is not kept here.
        new RootView(*view, inputs,
            RootView::Services {
                Clock::system(), QtTimerSource::instance(), *home, resumeHooks, screenServicesOf(inputs), socket});
    };
    return env;
}

std::unique_ptr<Startup> launch(HostContext &context, LaunchSettings settings)
{
    // The detached task holds a raw pointer to the start-up, so the returned `unique_ptr` must
    // outlive that task.
    auto startup = std::make_unique<Startup>(hostEnvironment(context, std::move(settings)));
    async::detach(guarded(startup.get()));
    return startup;
}

} // namespace kelvra::app
