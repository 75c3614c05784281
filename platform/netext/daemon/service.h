#pragma once

// The tunnel service: the control socket for hosts and administrators, the stored
// configurations, the extension registry, sessions with their extensions, and the application
// group containers.

#include "configuration_store.h"
#include "event_loop.h"
#include "extension_launcher.h"
#include "extension_registry.h"
#include "kelvra/netext/network_applier.h"
#include "kelvra/netext/types.h"
#include "kelvra/netext/wire.h"
#include "kelvra/system/clock.h"
#include "kelvra/system/log.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvra::netext {

struct ServiceOptions {
    std::filesystem::path socketPath;
    std::filesystem::path stateDir;
    uid_t extensionUid = 0;
    gid_t extensionGid = 0;
    gid_t authorisedGroup = 0;
    std::vector<std::string> applicationGroups; // group identifiers that get a container
    std::chrono::milliseconds startDeadline {60'000};
    std::chrono::milliseconds stopDeadline {6'000};
    std::chrono::milliseconds providerMessageLimit {10'000};
    std::chrono::milliseconds killGrace {2'000};
};

// Who may send a request.
enum class Privilege {
    authorisedPeer, // root, or a member of the authorised group (never the extension user)
    rootOnly, // administrators
    extensionOnly, // the extension, over its private socketpair
};

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;
};

// Reads SO_PEERCRED and SO_PEERGROUPS of a connected socket.
std::optional<PeerCredentials> peerCredentials(int socket);

class Service {
public:
    using ApplierFactory = std::function<std::unique_ptr<NetworkApplier>()>;

    Service(ServiceOptions options, EventLoop &loop, const Clock &clock, TimerSource &timers,
        ApplierFactory applierFactory);
    ~Service();

    // Reverts what a crashed run left applied, loads the stores and opens the control socket.
    bool start(std::string &error);

    // Sleep and wake of the machine, relayed to running extensions.
    void systemWillSleep();
    void systemDidWake();

    // Every request name with the privilege it needs (the access-control table).
    static const std::vector<std::pair<std::string, Privilege>> &requestTable();

private:
    struct HostConnection;
    struct Session;
    struct Request;
    struct Handler {
        Privilege privilege;
        void (Service::*run)(Request &request);
    };

    static const std::map<std::string, Handler> &handlers();

    void acceptHost();
    void readHost(int fd);
    void dropHost(int fd);
    void readExtension(const std::string &configuration);
    void dispatch(Request &request);
    bool permitted(Privilege privilege, const Request &request) const;

    void reply(std::uint64_t connection, const nlohmann::json &id, nlohmann::json result);
    void replyError(std::uint64_t connection, const nlohmann::json &id, int code, const std::string &message);
    void broadcast(const nlohmann::json &event);

    // Host requests.
    void handleList(Request &request);
    void handleLoad(Request &request);
    void handleSave(Request &request);
    void handleRemove(Request &request);
    void handleStart(Request &request);
    void handleStop(Request &request);
    void handleProviderMessage(Request &request);
    void handleActivate(Request &request);
    void handleContainer(Request &request);
    void handleStatus(Request &request);
    void handleListExtensions(Request &request);
    void handleRegister(Request &request);
    void handleUnregister(Request &request);
    void handleApprove(Request &request);
    void handleRevoke(Request &request);
    void handleCleanup(Request &request);
    // Extension requests.
    void handleStartDone(Request &request);
    void handleStopDone(Request &request);
    void handleMessageReply(Request &request);
    void handleSleepDone(Request &request);
    void handleSetNetworkSettings(Request &request);
    void handleCancel(Request &request);

    nlohmann::json describe(const TunnelConfiguration &configuration) const;
    Session &session(const std::string &configuration);
    Session *runningSession(const std::string &configuration);
    void launch(Session &session, const nlohmann::json &options, std::uint64_t connection, const nlohmann::json &id);
    void beginStop(Session &session, StopReason reason);
    void finishStop(Session &session);
    void endSession(Session &session, const std::string &why);
    void retire(ExtensionProcess process);
    void reap(pid_t pid);
    void setStatus(Session &session, VpnStatus status);
    bool sendToExtension(Session &session, const nlohmann::json &frame, int passFd = -1);

    ServiceOptions options_;
    EventLoop &loop_;
    const Clock &clock_;
    TimerSource &timers_;
    ApplierFactory applierFactory_;
    log::Logger logger_;
    ConfigurationStore configurations_;
    ExtensionRegistry registry_;
    UniqueFd listener_;
    std::uint64_t nextConnection_ = 1;
    std::map<int, std::uint64_t> hostByFd_;
    std::map<std::uint64_t, std::unique_ptr<HostConnection>> hosts_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
    struct Retired {
        ExtensionProcess process;
        std::unique_ptr<TimerSource::Timer> killTimer;
    };
    std::map<pid_t, Retired> retired_;
    std::uint64_t nextCall_ = 1;
};

} // namespace kelvra::netext
