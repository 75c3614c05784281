/*
 * Backs the diagnostics screen. The constructor takes one ad-chain reading through the collect
 * input. Each Q_INVOKABLE action starts a detached coroutine that sets its running flag, emits
 * changed, awaits one input, then stores the outcome and emits changed again. Each coroutine
 * copies the shared alive_ flag, which the destructor clears, so a step that finishes after the
 * screen is gone returns without touching members. The property getters only turn the stored state
 * into strings and row maps for QML.
 */
#include "features/support/ad_diagnostics_view_model.h"

#include "kelvra/async/task.h"

#include <QVariantMap>
#include <exception>

namespace kelvra::support {

namespace {

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

QVariantMap row(const QString &label, const QString &value, bool error = false)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("error"), error}};
}

// Rethrows the captured exception to read its message; anything not derived from std::exception
// becomes "unknown error".
QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

AdDiagnosticsViewModel::AdDiagnosticsViewModel(Inputs inputs, QObject *parent)
    : QObject(parent)
    , inputs_(std::move(inputs))
{
    // Without a collect input the reading keeps its defaults, so the screen names the SDK as the
    // broken link.
    if (inputs_.collect) {
        reading_ = inputs_.collect();
    }
}

AdDiagnosticsViewModel::~AdDiagnosticsViewModel()
{
    *alive_ = false;
}

QString AdDiagnosticsViewModel::brokenLink() const
{
    // A reading with no broken link shows as an empty string.
    return text(reading_.firstBrokenLink().value_or(""));
}

QVariantList AdDiagnosticsViewModel::chainRows() const
{
    QVariantList rows;
    // The error flag puts a false SDK or can-request value in the error colour; the other rows
    // leave it false.
    rows << row(QStringLiteral("SDK initialised"), yesNo(reading_.sdkInitialised), !reading_.sdkInitialised);
    rows << row(QStringLiteral("Consent status"), text(reading_.consentStatus));
    rows << row(QStringLiteral("Can request ads"), yesNo(reading_.canRequestAds), !reading_.canRequestAds);
    rows << row(QStringLiteral("Consent form shown"), yesNo(reading_.formShown));
    rows << row(QStringLiteral("Resolve attempts"), QString::number(reading_.attempts));
    rows << row(QStringLiteral("Form available"),
        reading_.formAvailable ? yesNo(*reading_.formAvailable) : QStringLiteral("never asked"));
    if (reading_.lastError) {
        rows << row(QStringLiteral("Last error"), text(*reading_.lastError));
    }
    return rows;
}

QString AdDiagnosticsViewModel::legValue(const EgressLeg &leg)
{
    if (!leg.ip) {
        return QStringLiteral("no route out");
    }
    QString value = text(*leg.ip);
    if (leg.loc) {
        value += QStringLiteral("  ·  ") + text(*leg.loc);
    }
    return value;
}

QVariantList AdDiagnosticsViewModel::egressRows() const
{
    QVariantList rows;
    if (egress_) {
        // Once a result exists there is always an IPv4 row and then an IPv6 row; before any check
        // the list is empty.
        for (const EgressLeg *leg : {&egress_->ipv4Leg, &egress_->ipv6Leg}) {
            rows << row(text(leg->label), legValue(*leg));
        }
    }
    return rows;
}

QString AdDiagnosticsViewModel::egressVerdict() const
{
    return egress_ ? text(egress_->verdict()) : QString();
}

void AdDiagnosticsViewModel::runEgressCheck()
{
    if (egressRunning_) {
        return;
    }
    async::detach(egressStep());
}

QCoro::Task<> AdDiagnosticsViewModel::egressStep()
{
    // This copy is taken before the first await, so the coroutine keeps the flag alive even after
    // the view model is deleted.
    auto alive = alive_;
    egressRunning_ = true;
    egressError_.clear();
    emit changed();
    std::optional<EgressResult> result;
    QString failure;
    try {
        result = co_await inputs_.egressCheck();
    } catch (...) {
        failure = QStringLiteral("Check failed: ") + errorText(std::current_exception());
    }
    if (!*alive) {
        co_return;
    }
    egressRunning_ = false;
    if (result) {
        // A failed check keeps the previous result on screen, with the error text shown beside it.
        egress_ = std::move(result);
    }
    egressError_ = failure;
    emit changed();
}

void AdDiagnosticsViewModel::runSpeedCheck()
{
    if (speedRunning_) {
        return;
    }
    async::detach(speedStep());
}

QCoro::Task<> AdDiagnosticsViewModel::speedStep()
{
    auto alive = alive_;
    speedRunning_ = true;
    emit changed();
    SpeedResult result;
    try {
        result = co_await inputs_.speedCheck();
    } catch (...) {
        // A thrown check is folded into the result's error, so the summary reports it like any
        // other failed measurement.
        result.error = errorText(std::current_exception()).toStdString();
    }
    if (!*alive) {
        co_return;
    }
    speedRunning_ = false;
    tunnelMbps_ = result.ok() ? result.mbps() : 0.0;
    speedOk_ = result.ok();
    speedSummary_ = text(result.summary());
    emit changed();
}

void AdDiagnosticsViewModel::retryConsent()
{
    if (retryRunning_) {
        return;
    }
    async::detach(retryStep());
}

QCoro::Task<> AdDiagnosticsViewModel::retryStep()
{
    auto alive = alive_;
    retryRunning_ = true;
    retryMessage_.clear();
    emit changed();
    QString failure;
    try {
        if (inputs_.retry) {
            co_await inputs_.retry();
        }
    } catch (...) {
        failure = QStringLiteral("Retry failed: ") + errorText(std::current_exception());
    }
    if (!*alive) {
        co_return;
    }
    // The reading is refreshed only after a retry that did not throw; a missing retry input counts
    // as success.
    if (failure.isEmpty() && inputs_.collect) {
        reading_ = inputs_.collect();
    }
    retryRunning_ = false;
    retryMessage_ = failure.isEmpty() ? QStringLiteral("Done. The figures above have been refreshed.") : failure;
    emit changed();
}

void AdDiagnosticsViewModel::sendToSupport()
{
    if (busy_) {
        return;
    }
    async::detach(sendStep());
}

QCoro::Task<> AdDiagnosticsViewModel::sendStep()
{
    auto alive = alive_;
    // A report without an egress result fetches one first, with busy set; an earlier result is
    // reused as it is.
    if (!egress_) {
        busy_ = true;
        emit changed();
        std::optional<EgressResult> result;
        try {
            result = co_await inputs_.egressCheck();
        } catch (...) {
            // Without a result the report simply has no egress line.
        }
        if (!*alive) {
            co_return;
        }
        if (result) {
            egress_ = std::move(result);
        }
        busy_ = false;
        emit changed();
    }
    // Passes whatever egress result exists (absent if the fetch failed) and the last stored speed.
    if (inputs_.onSendToSupport) {
        co_await inputs_.onSendToSupport(egress_, tunnelMbps_);
    }
}

} // namespace kelvra::support
