#pragma once

// What the home screen reads from the VPN controller and the one call it makes. The
// controller's adapter implements it; tests drive a fake.

#include "features/vpn/domain/transport_profile.h"
#include "kelvra/system/clock.h"

#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::vpn {

enum class HomePhase { disconnected, awaitingPermission, showingAd, connecting, connected, disconnecting, failed };

struct HomeConnection {
    HomePhase phase = HomePhase::disconnected;
    std::optional<TransportProfile> profile;
    std::optional<Clock::WallTime> connectedSince;
    std::optional<double> downBytesPerSecond;
    std::optional<double> upBytesPerSecond;
    std::optional<std::string> failureReason;
    // False while an attempt or a disconnect runs.
    bool canToggle = true;
};

class HomeController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual HomeConnection connection() const = 0;
    virtual std::optional<std::string> selectedProfileId() const = 0;
    // The post-connect ad step runs.
    virtual bool adPending() const = 0;
    // Connects when disconnected or failed, disconnects when connected, nothing while busy.
    virtual QCoro::Task<> toggle(std::vector<TransportProfile> profiles) = 0;

signals:
    void changed();
};

} // namespace kelvra::vpn
