#pragma once

// The VPN controller's view of the tunnel: ask for the VPN permission, start a profile, stop,
// tell whether the tunnel is up now, and three streams fed by the host's status events.

#include "features/vpn/domain/broadcast.h"
#include "features/vpn/domain/transport_profile.h"
#include "morvane_vless/vless_status.h"

#include <cstdint>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>

namespace kelvra::vpn {

// One traffic reading: the totals since the tunnel started, and when the reading arrived.
struct TunnelTraffic {
    std::int64_t downloadBytes = 0;
    std::int64_t uploadBytes = 0;
    std::int64_t atEpochMs = 0; // local clock

    bool operator==(const TunnelTraffic &) const = default;
};

using TunnelConnectionState = morvane_vless::VlessConnectionState;

// The packet-tunnel extension waits for an administrator's approval, or an earlier activation
// request has not been answered yet. No other profile can start either.
class SystemExtensionNotApproved : public std::runtime_error {
public:
    SystemExtensionNotApproved()
        : std::runtime_error("SystemExtensionNotApproved")
    {
    }
};

// The activation gave any other answer than approval pending or completed.
class SystemExtensionUnavailable : public std::runtime_error {
public:
    explicit SystemExtensionUnavailable(std::string answer)
        : std::runtime_error("SystemExtensionUnavailable(" + answer + ")")
        , answer_(std::move(answer))
    {
    }
    const std::string &answer() const { return answer_; }

private:
    std::string answer_;
};

// The host could not reach the tunnel service: it is not running, or this user may not use it.
// No other profile can start either.
class TunnelServiceUnavailable : public std::runtime_error {
public:
    enum class Reason { notRunning, accessDenied };
    explicit TunnelServiceUnavailable(Reason reason)
        : std::runtime_error(reason == Reason::notRunning ? "TunnelServiceUnavailable(notRunning)"
                                                          : "TunnelServiceUnavailable(accessDenied)")
        , reason_(reason)
    {
    }
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// The profile carries no proxy configuration, so it cannot be started.
class MissingTunnelConfig : public std::logic_error {
public:
    explicit MissingTunnelConfig(const std::string &profileId)
        : std::logic_error("no Xray config for " + profileId + ": the server issued a profile without one")
    {
    }
};

class Tunnel {
public:
    virtual ~Tunnel() = default;

    // True only when the host granted it.
    virtual QCoro::Task<bool> requestPermission() = 0;
    // Returns when the host accepted the start; the tunnel itself comes up (or not) afterwards,
    // as the connection states tell.
    virtual QCoro::Task<> connect(const TransportProfile &profile) = 0;
    virtual QCoro::Task<> disconnect() = 0;
    virtual QCoro::Task<bool> isUpNow() = 0;

    // Each change of the up flag.
    Broadcast<bool> &upChanges() { return upChanges_; }
    // One reading per status event.
    Broadcast<TunnelTraffic> &traffic() { return traffic_; }
    // The state word of each status event, unchanged ones included.
    Broadcast<TunnelConnectionState> &connectionStates() { return connectionStates_; }
    // Whether the latest status event told that the tunnel ended because traffic stopped crossing
    // it; set before the event's up change is published.
    bool endedBecauseTrafficStopped() const { return endedBecauseTrafficStopped_; }

protected:
    bool endedBecauseTrafficStopped_ = false;
    Broadcast<bool> upChanges_;
    Broadcast<TunnelTraffic> traffic_;
    Broadcast<TunnelConnectionState> connectionStates_;
};

} // namespace kelvra::vpn
