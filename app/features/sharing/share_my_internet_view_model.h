#pragma once

// The share screen's state: the sharing state it was given, shown until a start or stop of its
// own says otherwise, its busy flag and its problem text. It never talks to the controller: it
// is handed the state and asks for a role change through a callback.

#include "features/sharing/sharing_models.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::sharing {

class ShareMyInternetViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)
    Q_PROPERTY(QString peopleText READ peopleText NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
public:
    // Nothing: the change went through; else the problem text.
    using SetRole = std::function<QCoro::Task<std::optional<std::string>>(SharingRole)>;

    ShareMyInternetViewModel(SharingState state, SetRole onSetRole, QObject *parent = nullptr);

    bool sharing() const { return shown_.role == SharingRole::provider; }
    bool blocked() const { return shown_.blocked.has_value(); }
    bool busy() const { return busy_; }
    QString problem() const { return problem_; }
    QString peopleText() const;
    bool startEnabled() const { return !busy_ && !blocked(); }

    // The screen rebuilt with the controller's current state.
    void setState(const SharingState &state);

    // The consent screen's answer; only true starts sharing.
    Q_INVOKABLE void consentAnswered(bool turnOn);
    Q_INVOKABLE void stopSharing();
    Q_INVOKABLE void openInvites() { emit invitesRequested(); }

signals:
    void changed();
    void invitesRequested();

private:
    QCoro::Task<> startAfterConsent();
    QCoro::Task<> stopNow();

    SharingState given_;
    SharingState shown_;
    SetRole onSetRole_;
    bool busy_ = false;
    QString problem_;
};

// "Nobody has access yet", "One person has access", "3 people have access".
QString peopleWithAccess(int count);

} // namespace kelvra::sharing
