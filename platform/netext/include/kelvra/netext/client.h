#pragma once

// The host's handle on the tunnel service: stored configurations (the VPN preferences), tunnel
// sessions, provider messages, status and configuration notifications, system-extension
// activation and application-group containers.
//
// Plain C++. The owner of the client drives its input: either hand fd() to an event loop and
// call processIncoming() when it is readable (QtClientDriver does this with a QSocketNotifier),
// or call pollOnce(). Completions and notifications run through the executor given at
// construction, by default right where processIncoming() runs. Requests may be sent from any
// thread; status() and connectedDate() read a cache kept current by pushed events and never block.

#include "kelvra/netext/types.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::netext {

class FrameChannel;

class NetextClient {
public:
    using Executor = std::function<void(std::function<void()>)>;
    using Done = std::function<void(std::optional<Error>)>;
    using ConfigurationsLoaded = std::function<void(std::optional<Error>, std::vector<TunnelConfiguration>)>;
    using ConfigurationLoaded = std::function<void(std::optional<Error>, std::optional<TunnelConfiguration>)>;
    using MessageAnswered = std::function<void(std::optional<Error>, std::optional<Bytes>)>;
    using ActivationAnswered = std::function<void(std::string answer)>;
    using ContainerFound = std::function<void(std::optional<std::string> path)>;
    using JsonAnswered = std::function<void(std::optional<Error>, nlohmann::json)>;
    using StatusObserver = std::function<void(const std::string &configuration, VpnStatus status)>;
    using ConfigurationObserver = std::function<void()>;

    // Errors the client makes itself have this domain. A request that could not reach the service
    // carries one of the two codes below: the service is not running (no socket, or nobody
    // listening), or the caller may not use its socket (not in the authorised group).
    static constexpr const char *errorDomain = "netext.client";
    static constexpr std::int64_t serviceNotRunningCode = 2;
    static constexpr std::int64_t serviceAccessDeniedCode = 3;

    explicit NetextClient(std::string socketPath, Executor executor = {});
    ~NetextClient();
    NetextClient(const NetextClient &) = delete;
    NetextClient &operator=(const NetextClient &) = delete;

    // Connects now; requests also connect on demand. False (with error) when the service is absent.
    // A connection made after the service was lost notifies the configuration observers, since
    // the service may have restarted and what was loaded may be stale.
    bool connect(std::string *error = nullptr);
    bool connected() const;
    // The socket to watch for input, or -1. Called again after every (re)connection.
    void setSocketWatcher(std::function<void(int fd)> watcher);
    int fd() const;
    void processIncoming();
    // Waits at most timeoutMs for input and processes it; false when nothing arrived.
    bool pollOnce(int timeoutMs);

    // Configurations, in creation order, each with its status and connection date.
    void loadAllConfigurations(ConfigurationsLoaded done);
    void loadConfiguration(const std::string &identifier, ConfigurationLoaded done);
    // Creates (empty identifier) or updates; answers the stored configuration. Refused for a
    // caller the service does not authorise: this is the permission step.
    void saveConfiguration(const TunnelConfiguration &configuration, ConfigurationLoaded done);
    void removeConfiguration(const std::string &identifier, Done done);

    // Starts the tunnel of a configuration; answered once the service accepted it (status
    // connecting) or refused it. A start while disconnecting is answered after the stop.
    void startTunnel(const std::string &identifier, const std::optional<PropertyMap> &options, Done done);
    void stopTunnel(const std::string &identifier, Done done = {});
    VpnStatus status(const std::string &identifier) const;
    std::optional<std::int64_t> connectedDateMillis(const std::string &identifier) const;
    // Why the extension ended the configuration's last session by itself, while its status is
    // disconnecting or disconnected; nothing for a session a host stopped or that still runs.
    std::optional<SessionEnd> sessionEnd(const std::string &identifier) const;

    // One provider message to the running extension: its reply, or nothing when no extension
    // runs, it gives no reply, or the service's time limit passed.
    void sendProviderMessage(const std::string &identifier, const Bytes &message, MessageAnswered done);

    // Notifications from any sender. Returns a token for removeObserver.
    int addStatusObserver(StatusObserver observer);
    int addConfigurationObserver(ConfigurationObserver observer);
    void removeObserver(int token);

    // "completed", "needsApproval" or "failed:<code>:<text>".
    void activateExtension(const std::string &identifier, ActivationAnswered done);
    // The application-group container, or nothing for a group the service does not serve.
    void containerPath(const std::string &groupIdentifier, ContainerFound done);

    // Administration (root only for register, unregister, approve, revoke and cleanup).
    void serviceStatus(JsonAnswered done);
    void listExtensions(JsonAnswered done);
    void registerExtension(const std::string &identifier, const std::string &executable, Done done);
    void unregisterExtension(const std::string &identifier, Done done);
    void approveExtension(const std::string &identifier, Done done);
    void revokeExtension(const std::string &identifier, Done done);
    void cleanup(Done done);

private:
    using Reply = std::function<void(std::optional<Error>, const nlohmann::json &result)>;

    void request(nlohmann::json body, Reply reply);
    void deliver(std::function<void()> task);
    void lostService();
    void updateStatus(const std::string &identifier, VpnStatus status, std::optional<std::int64_t> connectedDate,
        bool notify, std::optional<SessionEnd> ended = std::nullopt);

    std::string socketPath_;
    Executor executor_;
    mutable std::mutex mutex_;
    std::unique_ptr<FrameChannel> channel_;
    bool everConnected_ = false;
    std::function<void(int)> socketWatcher_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Reply> pending_;
    struct CachedStatus {
        VpnStatus status = VpnStatus::invalid;
        std::optional<std::int64_t> connectedDate;
        std::optional<SessionEnd> ended;
    };
    std::map<std::string, CachedStatus> cache_;
    int nextObserver_ = 1;
    std::map<int, StatusObserver> statusObservers_;
    std::map<int, ConfigurationObserver> configurationObservers_;
};

} // namespace kelvra::netext
