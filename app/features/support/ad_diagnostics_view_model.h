#pragma once

// The hidden diagnostics screen's state: the ad chain's reading (taken when the screen opens and
// refreshed by the retry), the exit-address and speed checks, and the step to the support report.
// Every await ends with a check that the screen is still shown.

#include "features/support/ad_diagnostics.h"
#include "features/support/egress_check.h"
#include "features/support/speed_check.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kelvra::support {

class AdDiagnosticsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString brokenLink READ brokenLink NOTIFY changed)
    Q_PROPERTY(QVariantList chainRows READ chainRows NOTIFY changed)
    Q_PROPERTY(bool egressRunning READ egressRunning NOTIFY changed)
    Q_PROPERTY(QVariantList egressRows READ egressRows NOTIFY changed)
    Q_PROPERTY(QString egressVerdict READ egressVerdict NOTIFY changed)
    Q_PROPERTY(bool egressLeaking READ egressLeaking NOTIFY changed)
    Q_PROPERTY(QString egressError READ egressError NOTIFY changed)
    Q_PROPERTY(bool speedRunning READ speedRunning NOTIFY changed)
    Q_PROPERTY(QString speedSummary READ speedSummary NOTIFY changed)
    Q_PROPERTY(bool speedOk READ speedOk NOTIFY changed)
    Q_PROPERTY(bool retryRunning READ retryRunning NOTIFY changed)
    Q_PROPERTY(QString retryMessage READ retryMessage NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    struct Inputs {
        std::function<AdDiagnostics()> collect;
        std::function<QCoro::Task<>()> retry;
        // A fresh exit-address check each run.
        std::function<QCoro::Task<EgressResult>()> egressCheck;
        // The process's one speed check.
        std::function<QCoro::Task<SpeedResult>()> speedCheck;
        std::function<QCoro::Task<>(std::optional<EgressResult>, std::optional<double>)> onSendToSupport;
    };

    explicit AdDiagnosticsViewModel(Inputs inputs, QObject *parent = nullptr);
    ~AdDiagnosticsViewModel() override;

    QString brokenLink() const;
    // Each row: {label, value, error (bool: the value in the error colour)}.
    QVariantList chainRows() const;
    bool egressRunning() const { return egressRunning_; }
    // Each row: {label, value}.
    QVariantList egressRows() const;
    QString egressVerdict() const;
    bool egressLeaking() const { return egress_ && egress_->isLeaking(); }
    QString egressError() const { return egressError_; }
    bool speedRunning() const { return speedRunning_; }
    QString speedSummary() const { return speedSummary_; }
    bool speedOk() const { return speedOk_; }
    bool retryRunning() const { return retryRunning_; }
    QString retryMessage() const { return retryMessage_; }
    bool busy() const { return busy_; }

    // The value of one exit leg: the address, then "  ·  " and the country; "no route out".
    static QString legValue(const EgressLeg &leg);

    Q_INVOKABLE void runEgressCheck();
    Q_INVOKABLE void runSpeedCheck();
    Q_INVOKABLE void retryConsent();
    Q_INVOKABLE void sendToSupport();

signals:
    void changed();

private:
    QCoro::Task<> egressStep();
    QCoro::Task<> speedStep();
    QCoro::Task<> retryStep();
    QCoro::Task<> sendStep();

    Inputs inputs_;
    AdDiagnostics reading_;
    std::optional<EgressResult> egress_;
    std::optional<double> tunnelMbps_;
    bool egressRunning_ = false;
    QString egressError_;
    bool speedRunning_ = false;
    QString speedSummary_;
    bool speedOk_ = false;
    bool retryRunning_ = false;
    QString retryMessage_;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::support
