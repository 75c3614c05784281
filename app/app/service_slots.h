#pragma once

// The services that the start-up wires in but that live elsewhere (server profiles, imported
// servers, the VPN controller, the post-connect probe, push, ads). Each is a slot: the start-up
// takes what is there and runs with a small stand-in where a slot is still empty.

#include "features/monetization/ad_policy.h"
#include "kelvra/system/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::app {

// What the start-up needs to know of a server profile.
struct ServerProfile {
    std::string id;
    std::string kind; // the transport kind's name
    std::string region;
    bool isPrivate = false;
    std::string label;
    std::string host;
    std::string serverName;
    nlohmann::ordered_json configuration = nlohmann::ordered_json::object();

    friend bool operator==(const ServerProfile &, const ServerProfile &) = default;
};

// Three built-in locations with empty configurations: shown when nothing better is known, never
// dialled.
std::vector<ServerProfile> placeholderProfiles();

class ProfileSource {
public:
    virtual ~ProfileSource() = default;
    // The backend's profile list (the service falls back to its cache itself).
    virtual QCoro::Task<std::vector<ServerProfile>> fetchProfiles() = 0;
    // The profiles the service would restore from its cache, without asking the backend.
    virtual std::vector<ServerProfile> cachedProfiles() const = 0;
    // The stored device token; nothing when the device is not registered.
    virtual std::optional<std::string> deviceToken() const = 0;
};

class ImportedServerSource {
public:
    virtual ~ImportedServerSource() = default;
    virtual std::vector<ServerProfile> profiles() const = 0;
};

// The hooks the start-up hands to the VPN controller.
struct ControllerHooks {
    std::function<void()> onConnectAttempt;
    std::function<void(const std::string &reason)> onConnectFailure;
    std::function<void(std::int64_t sessionSeconds)> onDisconnected;
    std::function<void(const std::string &profileId, Clock::WallTime since)> onConnected;
    std::function<QCoro::Task<bool>(ads::AdPlacement)> loadAd;
    std::function<void(bool connectedAsConsumer)> onConsumerChanged;
};

class VpnControllerSlot {
public:
    virtual ~VpnControllerSlot() = default;
    virtual ControllerHooks &hooks() = 0;
    // Takes over a tunnel that is already running (started by an earlier run).
    virtual QCoro::Task<> adoptRunningTunnel(std::optional<std::string> lastProfileId,
        std::vector<ServerProfile> profiles, std::optional<Clock::WallTime> since)
        = 0;
};

// The outcome of the post-connect reachability probe.
struct TunnelProbeOutcome {
    enum class Kind { usable, partial, dead };
    Kind kind = Kind::dead;
    std::optional<std::int64_t> fastestMillis; // usable
    std::string failedStage; // partial, dead
};

class ServiceLocator;

struct LaterServices {
    // Built over the registered services (the default REST client, the preferences) and the
    // device's time-zone name.
    std::function<std::shared_ptr<ProfileSource>(ServiceLocator &, std::function<std::string()> timeZone)> profiles;
    // The profile service's own imported servers.
    std::function<std::shared_ptr<ImportedServerSource>(const std::shared_ptr<ProfileSource> &)> importedServers;
    // Built over the registered ad gate and transport selector.
    std::function<std::shared_ptr<VpnControllerSlot>(ServiceLocator &)> vpnController;
    // The post-connect probe: initial delay 3 s, 8 s per address.
    std::function<QCoro::Task<TunnelProbeOutcome>()> tunnelProbe;
    std::function<QCoro::Task<>()> requestPushPermissionOnce;
    std::function<QCoro::Task<>()> startPush;
    // The tracking-authorisation step and the ads service's start-up.
    std::function<QCoro::Task<>()> requestTracking;
    std::function<QCoro::Task<>()> startAdsService;
    std::function<QCoro::Task<bool>(ads::AdPlacement)> loadAd;
};

} // namespace kelvra::app
