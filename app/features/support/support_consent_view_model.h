#pragma once

// The support consent screen's state: the report exactly as it would be sent (recomputed with
// every change of the note), the send with its result, and the copy instead of sending. The text
// sent is always the text shown.

#include "features/support/diagnostic_report.h"
#include "features/support/support_report_api.h"
#include "kelvra/system/clock.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kelvra::support {

class SupportConsentViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool sent READ sent NOTIFY changed)
    Q_PROPERTY(QString result READ result NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(bool copiedNotice READ copiedNotice NOTIFY changed)
public:
    static constexpr int noteLimit = 500;
    static constexpr auto noticeTime = std::chrono::seconds(4);

    struct Inputs {
        DiagnosticReport report;
        std::function<QCoro::Task<SupportSendResult>(std::string)> send;
        std::function<void(const QString &)> copy;
        TimerSource &timers;
    };

    explicit SupportConsentViewModel(Inputs inputs, QObject *parent = nullptr);
    ~SupportConsentViewModel() override;

    QString body() const;
    QString note() const { return note_; }
    // Kept to its first 500 characters.
    void setNote(const QString &note);
    bool busy() const { return busy_; }
    bool sent() const { return result_ == SupportSendResult::sent; }
    // "", "sent", "notRegistered" or "failed".
    QString result() const;
    QString resultText() const;
    QString sendLabel() const;
    bool copiedNotice() const { return copiedNotice_; }

    Q_INVOKABLE void send();
    Q_INVOKABLE void copy();

signals:
    void changed();

private:
    QCoro::Task<> sendStep(std::string text);

    DiagnosticReport report_;
    std::function<QCoro::Task<SupportSendResult>(std::string)> send_;
    std::function<void(const QString &)> copy_;
    TimerSource &timers_;
    QString note_;
    bool busy_ = false;
    std::optional<SupportSendResult> result_;
    bool copiedNotice_ = false;
    std::unique_ptr<TimerSource::Timer> noticeTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::support
