#pragma once

// The sharing screens over the real route and controller, a backend scripted from QML (or a
// screenshot program) and a host whose sharing mode starts unless told to refuse.

#include "features/sharing/share_route.h"
#include "features/sharing/sharing_controller.h"
#include "kelvra/system/preferences.h"
#include "tests/support/fake_backend.h"

#include <QObject>
#include <QString>
#include <memory>

namespace kelvra::sharing::testing {

class SharingFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *route READ route CONSTANT)
    // "ok", "okWithoutConfig", "alreadySharing", "noCapacity", "notRegistered", "unreachable".
    Q_PROPERTY(QString startAnswer MEMBER startAnswer_ NOTIFY observed)
    Q_PROPERTY(bool hostRefuses MEMBER hostRefuses_ NOTIFY observed)
    // "list", "empty", "unreachable".
    Q_PROPERTY(QString invitesAnswer MEMBER invitesAnswer_ NOTIFY observed)
    // "list", "empty".
    Q_PROPERTY(QString linksAnswer MEMBER linksAnswer_ NOTIFY observed)
    Q_PROPERTY(bool createdWithCode MEMBER createdWithCode_ NOTIFY observed)
    Q_PROPERTY(bool revokeSucceeds MEMBER revokeSucceeds_ NOTIFY observed)
    Q_PROPERTY(int startCalls MEMBER startCalls_ NOTIFY observed)
    Q_PROPERTY(int stopCalls MEMBER stopCalls_ NOTIFY observed)
    Q_PROPERTY(int invitesCalls MEMBER invitesCalls_ NOTIFY observed)
    Q_PROPERTY(QString revoked MEMBER revoked_ NOTIFY observed)
    Q_PROPERTY(bool sharing READ sharing NOTIFY observed)
public:
    explicit SharingFixture(QObject *parent = nullptr);
    ~SharingFixture() override;

    QObject *route() const { return route_.get(); }
    bool sharing() const { return controller_->state().role == SharingRole::provider; }

    // The VPN connected or not.
    Q_INVOKABLE void setConnected(bool connected) { controller_->setConnectedAsConsumer(connected); }
    // The backend reports this device sharing with that many people, and the controller refreshes.
    Q_INVOKABLE void backendSharingWith(int people);

signals:
    void observed();

private:
    class Api;
    class Engine;
    testing_support::FakeBackend unusedClient_;
    MemoryPreferences preferences_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<SharingController> controller_;
    std::unique_ptr<ShareRoute> route_;

    QString startAnswer_ = QStringLiteral("ok");
    bool hostRefuses_ = false;
    QString invitesAnswer_ = QStringLiteral("list");
    QString linksAnswer_ = QStringLiteral("list");
    bool createdWithCode_ = true;
    bool revokeSucceeds_ = true;
    int startCalls_ = 0;
    int stopCalls_ = 0;
    int invitesCalls_ = 0;
    QString revoked_;
    int backendPeople_ = -1;
};

} // namespace kelvra::sharing::testing
