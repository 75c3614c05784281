#pragma once

// The state of the screens pushed over the shell from the settings screen: a fresh view model
// for each page as it opens (owned by the page), and the road from the diagnostics screen to the
// support report.

#include "features/settings/settings_view_model.h"
#include "features/support/ad_diagnostics.h"
#include "features/support/diagnostic_report.h"
#include "features/support/egress_check.h"
#include "features/support/speed_check.h"
#include "features/support/support_report_api.h"
#include "features/vpn/presentation/home_controller.h"
#include "kelvra/system/clock.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::app {

// What the settings, diagnostics and support screens are given by the start-up.
struct SecondaryScreenInputs {
    std::function<support::AdDiagnostics()> collectAdDiagnostics;
    std::function<QCoro::Task<>()> retryAdBringUp;
    std::function<QCoro::Task<bool>()> isPrivacyOptionsRequired;
    std::function<QCoro::Task<>()> showPrivacyOptions;
    std::function<QCoro::Task<support::SupportSendResult>(std::string)> sendSupportReport;
    std::function<std::string()> timeZone;
};

class SecondaryScreens : public QObject {
    Q_OBJECT
public:
    struct Services {
        SecondaryScreenInputs inputs;
        const vpn::HomeController *controller = nullptr;
        const Clock &clock;
        TimerSource &timers;
        std::string version;
        std::string build;
        // Asks the root view to push the named screen.
        std::function<void(const QString &)> open;
        std::function<void(const QUrl &)> openUrl;
        std::function<void(const QString &)> copy;
        // A fresh exit-address check per run, and the process's one speed check; the network's
        // when not given.
        std::function<QCoro::Task<support::EgressResult>()> egressCheck;
        std::function<QCoro::Task<support::SpeedResult>()> speedCheck;
        std::function<std::string()> osText;
        std::function<std::string()> locale;
    };

    explicit SecondaryScreens(Services services, QObject *parent = nullptr);
    ~SecondaryScreens() override;

    // Each answers a new view model that the calling page owns.
    Q_INVOKABLE QObject *newSettings();
    Q_INVOKABLE QObject *newDiagnostics();
    Q_INVOKABLE QObject *newSupportReport();

    // The report as the support screen opens it: the connection now, the checks' results.
    support::DiagnosticReport report(
        const std::optional<support::EgressResult> &egress, std::optional<double> tunnelMbps) const;

private:
    QCoro::Task<> openSupport(std::optional<support::EgressResult> egress, std::optional<double> tunnelMbps);

    Services services_;
    std::unique_ptr<support::SpeedCheck> speedCheck_;
    support::DiagnosticReport pendingReport_;
};

} // namespace kelvra::app
