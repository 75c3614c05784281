#include "app/startup.h"
#include "core/time/device_time_zone.h"
#include "kelvra/app/entry.h"
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/async/task.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/system/paths.h"

#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

namespace {

using namespace kelvra;

app::StartupEnvironment productionEnvironment(app::HostContext &context)
{
    app::StartupEnvironment env;
    env.clock = &Clock::system();
    env.timers = &QtTimerSource::instance();
    env.openPreferences = []() -> std::shared_ptr<Preferences> {
        std::shared_ptr<Preferences> preferences = FilePreferences::openDefault();
        return preferences ? preferences : std::make_shared<MemoryPreferences>();
    };
    env.initializeCloud = [] {
        cloud::CloudSettings settings;
        settings.stateDir = paths::stateDir();
        settings.remoteConfigUrl = std::string(deployment::remoteConfigUrl);
        return cloud::initializeCloudServices(cloud::CloudOptions {}, settings);
    };
    env.errorHooks.setUncaughtExceptionHandler = context.setUncaughtExceptionHandler;
    if (QQmlEngine *engine = context.engine) {
        env.errorHooks.setFrameworkErrorHandler = [engine](std::function<void(app::FrameworkErrorDetails)> handler) {
            QObject::connect(engine, &QQmlEngine::warnings, engine, [handler](const QList<QQmlError> &warnings) {
                for (const auto &warning : warnings) {
                    handler(app::FrameworkErrorDetails {
                        app::ReportedError::ofText(warning.toString().toStdString(), "QQmlError"),
                        warning.url().toString().toStdString() + ":" + std::to_string(warning.line()), "qml",
                        std::nullopt});
                }
            });
        };
    }
    env.network = app::network::NetworkSettings::fromDeployment(QtTimerSource::instance());
    env.timeZoneReader = app::systemTimeZoneName;
    env.version = std::string(deployment::appVersion);
    env.build = deployment::appBuild;
    QQuickView *view = context.view;
    env.startUi = [view](const app::RootViewInputs &) {
        if (view) {
            view->setSource(QUrl(QStringLiteral("qrc:/kelvra/qml/KelvraApp.qml")));
        }
    };
    return env;
}

QCoro::Task<> guardedStartup(app::Startup *startup)
{
    try {
        co_await startup->run();
    } catch (...) {
        startup->reportUncaught(std::current_exception());
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) void kelvra_app_main(kelvra::app::HostContext *context)
{
    if (context == nullptr) {
        return;
    }
    // Lives for the whole process; nothing of the UI layer is ever torn down.
    static auto *startup = new kelvra::app::Startup(productionEnvironment(*context));
    guardedStartup(startup);
}
