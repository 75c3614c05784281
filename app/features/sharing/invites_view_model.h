#pragma once

// The invitations screen's state: this device's invitations and emergency links as the backend
// lists them, creating them (the new code or address is handed to the screen once, for its
// dialog) and withdrawing them. Backend failures end as a message; nothing throws.

#include "features/sharing/sharing_api.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace kelvra::sharing {

class InvitesViewModel : public QObject {
    Q_OBJECT
    // True until the first load has answered.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QVariantList invites READ invites NOTIFY changed)
    Q_PROPERTY(QVariantList links READ links NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
public:
    // The api must outlive the view model.
    explicit InvitesViewModel(SharingApi &api, QObject *parent = nullptr);

    bool loading() const { return !invites_.has_value(); }
    QVariantList invites() const;
    QVariantList links() const;
    bool busy() const { return busy_; }
    QString message() const { return message_; }

    Q_INVOKABLE void load();
    Q_INVOKABLE void createInvite();
    Q_INVOKABLE void createLink();
    // After the confirmation dialog answered "Withdraw".
    Q_INVOKABLE void withdrawInvite(const QString &id);
    Q_INVOKABLE void withdrawLink(const QString &id);
    // The code or link dialog closed.
    Q_INVOKABLE void dialogClosed() { load(); }

signals:
    void changed();
    void codeCreated(const QString &code);
    void linkCreated(const QString &url);

private:
    QCoro::Task<> loadLists();
    QCoro::Task<> create(bool invitation);
    QCoro::Task<> withdraw(std::string id, bool invitation);

    SharingApi &api_;
    std::optional<std::vector<Invite>> invites_;
    std::vector<ShareLink> links_;
    bool busy_ = false;
    QString message_;
};

} // namespace kelvra::sharing
