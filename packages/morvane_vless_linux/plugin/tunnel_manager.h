#pragma once

// What the bridge plug-in needs of its handle on the stored packet-tunnel configuration: the
// status and connection date (read from a cache, never blocking), the configuration fields it
// writes before a save, and the asynchronous operations. PacketTunnelManager is the real one over
// the tunnel service; tests give their own.

#include "kelvra/netext/types.h"
#include "kelvra/system/clock.h"

#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane_vless_linux {

using kelvra::netext::Bytes;
using kelvra::netext::VpnStatus;

// A failed operation; what() is the description the bridge passes on.
class TunnelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tunnel service could not be reached: it is not running, or (denied) this user may not use
// its socket.
class TunnelServiceUnreachable : public TunnelError {
public:
    TunnelServiceUnreachable(const std::string &what, bool denied)
        : TunnelError(what)
        , denied_(denied)
    {
    }
    bool denied() const { return denied_; }

private:
    bool denied_;
};

// The status number as the debug lines print it: -1 for none.
int statusNumber(std::optional<VpnStatus> status);
// Connecting, connected or reasserting.
bool isActive(std::optional<VpnStatus> status);

class TunnelManager {
public:
    using StatusCallback = std::function<void(std::optional<VpnStatus>)>;

    // Written by the bridge before each save.
    struct Fields {
        std::string remark = "Xray";
        Bytes xrayConfig;
        std::vector<std::string> bypassSubnets;
        bool proxyOnly = false;
    };

    virtual ~TunnelManager() = default;

    Fields fields;

    // Nothing while no stored configuration is loaded.
    virtual std::optional<VpnStatus> status() const = 0;
    virtual std::optional<kelvra::Clock::WallTime> connectedDate() const = 0;
    // Why the extension ended the last session by itself, while the status is disconnecting or
    // disconnected; nothing when a client stopped it, or nobody knows.
    virtual std::optional<kelvra::netext::SessionEnd> sessionEnd() const { return std::nullopt; }
    // Called with the status after each load and status change, on the main loop.
    virtual void setStatusCallback(StatusCallback callback) = 0;

    // Returns once every load, save, start and stop asked for before it has ended: a decision on
    // the status or the stored configuration made right after it sees their outcome.
    virtual QCoro::Task<> settled() = 0;
    virtual bool storedConfigurationMatches(
        const Bytes &xrayConfig, const std::vector<std::string> &bypassSubnets, bool proxyOnly) const = 0;
    // Asks the service to stop the tunnel, once the loads and operations asked for before have
    // ended; neither waits nor reports errors.
    virtual void stop() = 0;
    // Returns once the tunnel is not connecting, connected or reasserting, or when the time runs out.
    virtual QCoro::Task<> waitUntilInactive(std::chrono::milliseconds limit) = 0;
    // Each throws TunnelError.
    virtual QCoro::Task<> saveToPreferences() = 0;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<bool> testSaveAndLoadProfile() = 0;
    // The extension's answer or nothing (none running, no answer, the time limit passed); throws
    // TunnelError when the message cannot be sent.
    virtual QCoro::Task<std::optional<Bytes>> sendProviderMessage(Bytes message) = 0;
    virtual std::optional<std::string> readSharedDebugLog() const = 0;
};

} // namespace morvane_vless_linux
