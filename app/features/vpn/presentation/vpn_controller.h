#pragma once

// The UI layer's one connection state and the only driver of the tunnel: a toggle asks for the
// VPN permission, dials the profiles in order until one's tunnel comes up, and disconnects; the
// tunnel's status keeps the totals and speeds and tells of a tunnel that went down or came up
// outside the controller; a tunnel left running by an earlier run is adopted; after a connect the
// ad gate allowed, the connect interstitial is shown over the running tunnel.

#include "features/monetization/ad_gate.h"
#include "features/vpn/domain/failure_reasons.h"
#include "features/vpn/domain/transport_selector.h"
#include "features/vpn/domain/tunnel.h"
#include "features/vpn/domain/vpn_connection_state.h"
#include "kelvra/system/clock.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::vpn {

// A dial attempt whose tunnel did not come up: it went down while connecting, or it did not
// report itself connected in time.
class TunnelNotEstablished : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The hooks given after construction; each may stay empty.
struct VpnControllerHooks {
    std::function<void()> onConnectAttempt;
    // "extensionNeedsApproval" or "dialFailed".
    std::function<void(const std::string &reason)> onConnectFailure;
    std::function<void(std::int64_t sessionSeconds)> onDisconnected;
    std::function<void(bool connected)> onConsumerChanged;
    // The ad step's entry points; empty: nothing to revive, nothing shown.
    std::function<QCoro::Task<>()> reviveAdsIfConsentNeverLanded;
    std::function<QCoro::Task<bool>(app::ads::AdPlacement)> showAd;
    // Whether the application is in the foreground now; empty: it is.
    std::function<bool()> isAppResumed;
    // Whether the ad source can show a full-screen ad on this platform at all; empty: it can.
    std::function<bool()> adsAvailable;
};

class VpnController : public QObject {
    Q_OBJECT
public:
    using LoadAd = std::function<QCoro::Task<bool>(app::ads::AdPlacement)>;
    using OnConnected = std::function<void(const std::string &profileId, Clock::WallTime since)>;

    // How long a started profile has to report its tunnel connected.
    static constexpr std::chrono::seconds tunnelUpLimit {30};
    static constexpr std::chrono::seconds adSettleDelay {4};
    static constexpr std::chrono::seconds adLoadLimit {12};
    // Speeds need samples at least this far apart.
    static constexpr std::int64_t minSampleGapMs = 200;

    struct Collaborators {
        const app::ads::AdGate &adGate;
        LoadAd loadAd;
        OnConnected onConnected;
        const TransportSelector &selector;
        Tunnel &tunnel;
        const Clock &clock;
        TimerSource &timers;
    };

    explicit VpnController(Collaborators collaborators, QObject *parent = nullptr);
    ~VpnController() override;

    VpnControllerHooks &hooks() { return hooks_; }

    // Connects when disconnected or failed, disconnects when connected, does nothing while busy.
    QCoro::Task<> toggle(std::vector<TransportProfile> profiles);
    // The profile to dial first at the next connect; nothing for automatic.
    void selectProfile(std::optional<std::string> id);
    QCoro::Task<> adoptRunningTunnel(std::optional<std::string> id, std::vector<TransportProfile> profiles,
        std::optional<Clock::WallTime> since = std::nullopt);
    // When disconnected: adopts a running tunnel with the selection and the last profiles.
    QCoro::Task<> refreshTunnelState();
    // Disconnects only when connected.
    QCoro::Task<> disconnectNow();
    void startNewAdSession();

    const VpnConnectionState &state() const { return state_; }
    const std::optional<std::string> &selectedProfileId() const { return selectedProfileId_; }
    const std::vector<TransportProfile> &lastProfiles() const { return lastProfiles_; }
    bool adPending() const { return adPending_; }
    const app::ads::AdState &adState() const { return adState_; }
    const HealthTable &transportHealth() const { return transportHealth_; }

signals:
    // Every state change, and every change of the selection, adPending or the ad state.
    void changed();

private:
    enum class AttemptOutcome { connected, droppedWhileConnecting, timedOut };

    void emitState(VpnConnectionState next);
    QCoro::Task<> connect(std::vector<TransportProfile> profiles);
    QCoro::Task<> dial(std::vector<TransportProfile> profiles);
    std::vector<TransportProfile> dialOrder(const std::vector<TransportProfile> &usable);
    QCoro::Task<AttemptOutcome> attempt(const TransportProfile &profile);
    QCoro::Task<> stopTunnelQuietly();
    QCoro::Task<> runAdStep();
    QCoro::Task<> disconnect();
    void onTraffic(const TunnelTraffic &sample);
    void onUpChange(bool up);
    bool isConnected() const { return state_.phase == VpnPhase::connected; }

    const app::ads::AdGate &adGate_;
    LoadAd loadAd_;
    OnConnected onConnected_;
    const TransportSelector &selector_;
    Tunnel &tunnel_;
    const Clock &clock_;
    TimerSource &timers_;
    VpnControllerHooks hooks_;

    VpnConnectionState state_;
    std::optional<std::string> selectedProfileId_;
    std::vector<TransportProfile> lastProfiles_;
    HealthTable transportHealth_;
    std::optional<std::int64_t> lastReprobeAtMs_;
    std::optional<TunnelTraffic> lastTraffic_;
    bool adPending_ = false;
    // Adoptions waiting for the tunnel's answer; an up change meanwhile is theirs to see.
    int adoptionsWaiting_ = 0;
    // The connection's profile is the one that really runs: dialled here, or adopted by the
    // identifier it was stored under (not merely the first of the list).
    bool profileKnownToRun_ = false;
    app::ads::AdState adState_;

    Broadcast<bool>::Subscription upSubscription_;
    Broadcast<TunnelTraffic>::Subscription trafficSubscription_;
};

} // namespace kelvra::vpn
