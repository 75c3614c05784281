/*
 * Declares the view model QML binds to. Every property except connected is notified by the single
 * changed signal, so each emit makes the page re-read all of them. connected is fixed at
 * construction. Check is a factory that is called once per run and returns the task that yields
 * the result.
 */
#pragma once

// The privacy check page's state: runs the exit-address check on demand (never by itself) and
// keeps the last result and the last error while the page is shown.

#include "features/support/egress_check.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kelvra::vpn {

class PrivacyCheckViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected CONSTANT)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
    Q_PROPERTY(QString ipv4Caption READ ipv4Caption NOTIFY changed)
    Q_PROPERTY(QString ipv4Line READ ipv4Line NOTIFY changed)
    Q_PROPERTY(QString ipv6Caption READ ipv6Caption NOTIFY changed)
    Q_PROPERTY(QString ipv6Line READ ipv6Line NOTIFY changed)
    Q_PROPERTY(QString verdict READ verdict NOTIFY changed)
    Q_PROPERTY(bool leaking READ leaking NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
public:
    using Check = std::function<QCoro::Task<support::EgressResult>()>;

    PrivacyCheckViewModel(bool connected, Check check, QObject *parent = nullptr);
    ~PrivacyCheckViewModel() override;

    bool connected() const { return connected_; }
    bool running() const { return running_; }
    bool hasResult() const { return result_.has_value(); }
    QString ipv4Caption() const;
    QString ipv4Line() const;
    QString ipv6Caption() const;
    QString ipv6Line() const;
    QString verdict() const;
    // This is false both before any result exists and when the result reports no leak.
    bool leaking() const { return result_ && result_->isLeaking(); }
    QString errorText() const;
    QString buttonLabel() const;

    // The caption and line of one leg.
    static QString captionOf(const support::EgressLeg &leg);
    static QString lineOf(const support::EgressLeg &leg);

    Q_INVOKABLE void run();

signals:
    void changed();

private:
    QCoro::Task<> runCheck();

    bool connected_;
    Check check_;
    bool running_ = false;
    std::optional<support::EgressResult> result_;
    std::optional<std::string> error_;
    // This is shared with every running check coroutine. It stays true until the destructor, so a
    // coroutine that resumes late can tell whether the model still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::vpn
