#pragma once

// The state behind the screens the shell opens over the home screen: the server list, the
// privacy check, the add-private-server screen and the VPN disclosure, each built with the
// services of the object graph, plus the root view's profile list and the ad slots.

#include "features/monetization/ad_gate.h"
#include "features/monetization/ad_service.h"
#include "features/monetization/ad_slot.h"
#include "features/privateserver/private_server_api.h"
#include "features/support/egress_check.h"
#include "features/vpn/presentation/home_controller.h"
#include "features/vpn/presentation/vpn_disclosure.h"
#include "kelvra/system/clock.h"
#include "kelvra/system/preferences.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::app {

// What the screens need beyond the home screen's controller. Every member may stay empty: the
// screen then does without it (no selection, slots that never load, no private servers).
struct ScreenServices {
    // The profile the controller dials first at the next connect.
    std::function<void(std::optional<std::string>)> selectProfile;
    // The controller's current ad state.
    std::function<ads::AdState()> adState;
    // The analytics event "server_selected" with the region.
    std::function<void(const std::string &region)> serverSelected;
    // A screen view for a named route; empty where there is no analytics instance.
    std::function<void(const std::string &routeName)> screenView;
    std::shared_ptr<const ads::AdGate> adGate;
    std::shared_ptr<ads::AdService> adService;
    std::function<QCoro::Task<std::vector<privateserver::PrivateServer>>()> listPrivateServers;
    std::function<QCoro::Task<privateserver::PrivateAddOutcome>(std::string code, std::string label)> addPrivateServer;
    std::function<QCoro::Task<bool>(std::string tag)> removePrivateServer;
    // Stores a vless:// link; nothing when it is not usable.
    std::function<std::optional<vpn::TransportProfile>(std::string link)> importLink;
    // The profile list again; empty: the list never changes.
    std::function<QCoro::Task<std::vector<vpn::TransportProfile>>()> reload;
    // The exit-address check's fetch and trace pages; empty: the network fetch and the
    // deployment's pages.
    support::EgressCheck::Fetch egressFetch;
    QUrl egressIpv4;
    QUrl egressIpv6;
};

class ShellScreens : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *disclosure READ disclosure CONSTANT)
    Q_PROPERTY(QObject *homeBanner READ homeBanner CONSTANT)
public:
    ShellScreens(vpn::HomeController &controller, std::vector<vpn::TransportProfile> profiles,
        std::shared_ptr<Preferences> preferences, ScreenServices services, const Clock &clock, TimerSource &timers,
        double bannerWidth, QObject *parent = nullptr);
    ~ShellScreens() override;

    const std::vector<vpn::TransportProfile> &profiles() const { return profiles_; }
    vpn::VpnDisclosure &vpnDisclosure() { return disclosure_; }
    QObject *disclosure() { return &disclosure_; }
    // The home screen's banner slot; it follows the connection.
    QObject *homeBanner() { return banner_.get(); }

    // Reloads the profile list; a non-empty answer replaces it. Answers the current list, which
    // a failing or empty reload leaves unchanged.
    QCoro::Task<std::vector<vpn::TransportProfile>> reloadProfiles();
    // After a server was added: reloads, selects the new server and toggles the connection with
    // the new list.
    QCoro::Task<> useTheServerJustAdded(std::vector<vpn::TransportProfile> before, std::string addedTag);

    // Each screen's state, owned by `owner` (the screen's view), so it goes with the view.
    Q_INVOKABLE QObject *newServerList(QObject *owner);
    Q_INVOKABLE QObject *newNativeAdSlot(QObject *owner);
    Q_INVOKABLE QObject *newPrivacyCheck(QObject *owner);
    Q_INVOKABLE QObject *newAddPrivateServer(QObject *owner);

    // A route became current by a push or a pop: a screen view for it when it has a name. Only
    // the root route is named ("/"); the screens pushed over it are not.
    Q_INVOKABLE void routeBecameCurrent(const QString &name) const;

signals:
    void profilesChanged();
    // The screen on top closes (a server was chosen).
    void closeRequested();

private:
    bool connected() const;
    ads::AdSlotDependencies slotDependencies() const;
    void onServerChosen(const vpn::TransportProfile &profile);

    vpn::HomeController &controller_;
    std::vector<vpn::TransportProfile> profiles_;
    std::shared_ptr<Preferences> preferences_;
    ScreenServices services_;
    const Clock &clock_;
    TimerSource &timers_;
    vpn::VpnDisclosure disclosure_;
    std::unique_ptr<ads::AdSlot> banner_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::app
