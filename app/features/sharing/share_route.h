#pragma once

// The start-up's way into the sharing screens: opening the share screen refreshes the controller
// (not awaited) and hands the screen the controller's state after every change; the screen's role
// changes go to the controller; the invitations screen gets the registered api.

#include "features/sharing/invites_view_model.h"
#include "features/sharing/share_my_internet_view_model.h"
#include "features/sharing/sharing_api.h"
#include "features/sharing/sharing_controller.h"

#include <QObject>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::sharing {

class ShareRoute : public QObject {
    Q_OBJECT
public:
    // The controller and the api must outlive the route. `region` gives the country sent when
    // sharing starts.
    ShareRoute(SharingController &controller, SharingApi &api, std::function<std::string()> region = deviceCountry,
        QObject *parent = nullptr);

    // A new share screen's state, owned by the QML that asked for it.
    Q_INVOKABLE QObject *newShareScreen();
    // A new invitations screen's state, owned by the QML that asked for it.
    Q_INVOKABLE QObject *newInvitesScreen();

    // The share screen's role change: nothing when it went through, else the problem text.
    QCoro::Task<std::optional<std::string>> setRole(SharingRole role);

private:
    SharingController &controller_;
    SharingApi &api_;
    std::function<std::string()> region_;
};

} // namespace kelvra::sharing
