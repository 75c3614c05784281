/*
 * Creates the view models for the screens opened from settings: settings, ad diagnostics and the
 * support report. Each is created on request and handed to QML to own. The constructor fills in
 * the network checks, OS text and locale when the caller leaves them empty, and it keeps a single
 * speed check for the life of this object. Diagnostics reach the support screen in two steps:
 * `openSupport` stores a report built from the check results and asks for the `supportReport`
 * screen, then `newSupportReport` takes that stored report once and resets it.
 */
#include "app/secondary_screens.h"

#include "features/support/ad_diagnostics_view_model.h"
#include "features/support/support_consent_view_model.h"
#include "kelvra/deployment_settings.h"

#include <QLocale>
#include <QQmlEngine>

namespace kelvra::app {

namespace {

// Builds the URL from a sized UTF-8 view, so a deployment string needs no terminator.
QUrl urlOf(std::string_view text)
{
    return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// Gives the object to the QML engine's garbage collector: the page that receives it decides its
// lifetime, not this class.
QObject *ownedByQml(QObject *object)
{
    QQmlEngine::setObjectOwnership(object, QQmlEngine::JavaScriptOwnership);
    return object;
}

} // namespace

SecondaryScreens::SecondaryScreens(Services services, QObject *parent)
    : QObject(parent)
    , services_(std::move(services))
{
    // With no egress check given, each call builds a new network check and runs it.
    if (!services_.egressCheck) {
        // The run holds what it needs: it may outlive the screen that started it.
        services_.egressCheck = [&timers = services_.timers] {
            return support::EgressCheck(support::EgressCheck::networkFetch(timers), timers).run();
        };
    }
    // With no speed check given, a single `SpeedCheck` is created and reused by every diagnostics
    // page. The callable holds a raw pointer to it, so it is valid only while this object lives.
    if (!services_.speedCheck) {
        speedCheck_ = std::make_unique<support::SpeedCheck>(
            support::SpeedCheck::networkDownload(services_.timers), services_.clock, services_.timers);
        services_.speedCheck = [check = speedCheck_.get()] { return check->run(); };
    }
    if (!services_.osText) {
        services_.osText = support::currentOsText;
    }
    if (!services_.locale) {
        services_.locale = [] { return QLocale::system().name().toStdString(); };
    }
}

SecondaryScreens::~SecondaryScreens() = default;

QObject *SecondaryScreens::newSettings()
{
    auto open = services_.open;
    // Makes a callback that asks for the named screen and does nothing when no `open` is set. The
    // code entry and the link import both lead to the `addPrivateServer` screen.
    auto route = [open](const char *name) {
        return [open, name] {
            if (open) {
                open(QString::fromLatin1(name));
            }
        };
    };
    return ownedByQml(new settings::SettingsViewModel(settings::SettingsViewModel::Inputs {
        .onEnterCode = route("addPrivateServer"),
        .onImportLink = route("addPrivateServer"),
        .onShareMyInternet = route("sharing"),
        .onPrivacyCheck = route("privacyCheck"),
        .onOpenDiagnostics = route("diagnostics"),
        .openUrl = services_.openUrl,
        .privacyPolicyUrl = urlOf(deployment::privacyPolicyUrl),
        .termsOfServiceUrl = urlOf(deployment::termsOfServiceUrl),
        .isPrivacyOptionsRequired = services_.inputs.isPrivacyOptionsRequired,
        .showPrivacyOptions = services_.inputs.showPrivacyOptions,
        .version = services_.version,
    }));
}

QObject *SecondaryScreens::newDiagnostics()
{
    return ownedByQml(new support::AdDiagnosticsViewModel(support::AdDiagnosticsViewModel::Inputs {
        .collect = services_.inputs.collectAdDiagnostics,
        .retry = services_.inputs.retryAdBringUp,
        .egressCheck = services_.egressCheck,
        .speedCheck = services_.speedCheck,
        .onSendToSupport = [this](std::optional<support::EgressResult> egress,
                               std::optional<double> tunnelMbps) { return openSupport(std::move(egress), tunnelMbps); },
    }));
}

// Stores the report before pushing the screen, so that `newSupportReport`, called when the page
// builds, finds it.
QCoro::Task<> SecondaryScreens::openSupport(
    std::optional<support::EgressResult> egress, std::optional<double> tunnelMbps)
{
    pendingReport_ = report(egress, tunnelMbps);
    if (services_.open) {
        services_.open(QStringLiteral("supportReport"));
    }
    co_return;
}

QObject *SecondaryScreens::newSupportReport()
{
    // Opened from the settings screen directly, the report holds no check results.
    support::DiagnosticReport shown
        = pendingReport_.version.empty() ? report(std::nullopt, std::nullopt) : pendingReport_;
    // The pending report is used only once; the next opening starts fresh.
    pendingReport_ = {};
    return ownedByQml(new support::SupportConsentViewModel(support::SupportConsentViewModel::Inputs {
        .report = std::move(shown),
        .send = services_.inputs.sendSupportReport,
        .copy = services_.copy,
        .timers = services_.timers,
    }));
}

support::DiagnosticReport SecondaryScreens::report(
    const std::optional<support::EgressResult> &egress, std::optional<double> tunnelMbps) const
{
    support::DiagnosticReport report;
    report.version = services_.version;
    report.build = services_.build;
    report.os = services_.osText();
    // The time zone is empty when the start-up gave no reader.
    report.timeZone = services_.inputs.timeZone ? services_.inputs.timeZone() : std::string();
    report.locale = services_.locale();
    if (services_.controller != nullptr) {
        const vpn::HomeConnection connection = services_.controller->connection();
        // The profile and region appear only when the controller reports a current profile.
        if (connection.profile) {
            report.profileId = connection.profile->id;
            report.region = connection.profile->region;
        }
        if (connection.connectedSince) {
            // The connection time is rounded down to whole seconds, so a connection that began
            // 90.7 s ago is reported as 90 s.
            report.connectedFor
                = std::chrono::floor<std::chrono::seconds>(services_.clock.wallNow() - *connection.connectedSince);
        }
    }
    report.tunnelMbps = tunnelMbps;
    // The egress fields are filled only when an exit-address check ran.
    if (egress) {
        report.setEgress(*egress);
    }
    return report;
}

} // namespace kelvra::app
