#pragma once

// The tunnel service: the control socket for hosts and administrators, the stored
// configurations, the extension registry, sessions with their extensions, and the application
// group containers.

#include "configuration_store.h"
#include "control_server.h"
#include "event_loop.h"
#include "extension_launcher.h"
#include "extension_registry.h"
#include "kelvra/netext/network_applier.h"
#include "kelvra/netext/protocol.h"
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
    // Where the extension makes its temporary directory (see extension_temporary_files.h).
    std::filesystem::path extensionTemporaryRoot = "/tmp";
    std::chrono::milliseconds startDeadline {60'000};
    std::chrono::milliseconds stopDeadline {6'000};
    std::chrono::milliseconds providerMessageLimit {10'000};
    std::chrono::milliseconds killGrace {2'000};
    ConnectionLimits connections;
    StoreLimits store;
};

// Who may send a request.
enum class Privilege {
    authorisedPeer, // root, or a member of the authorised group (never the extension user)
    rootOnly, // administrators
    extensionOnly, // the extension, over its private socketpair
};

// Checks that the state directory and the files and directories the service keeps in it are
// owned by root and writable by nobody else; the application-group containers below it are
// the authorised group's by design and are not looked into.
bool checkStateDirectory(const std::filesystem::path &dir, std::string &error);

class Service {
public:
    using ApplierFactory = std::function<std::unique_ptr<NetworkApplier>()>;

    Service(ServiceOptions options, EventLoop &loop, const Clock &clock, TimerSource &timers,
        ApplierFactory applierFactory);
    ~Service();

    // Reverts what a crashed run left applied, loads the stores and opens the control socket.
    bool start(std::string &error);

    // Ends every session the way a stop request does (the extension is asked to stop and has
    // the stop deadline to answer; once its channel is closed it has the kill grace to leave)
    // and calls done once no extension runs. Starts are refused from then on.
    void shutDown(std::function<void()> done);
    // After shutDown, for a stop that must not wait: every session still running ends at once,
    // as its extension's death ends it (its network settings reverted), and every extension
    // still running is killed without its grace. shutDown's done follows once they are gone.
    void stopNow();

    // Sleep and wake of the machine, relayed to running extensions.
    void systemWillSleep();
    void systemDidWake();

    // Every request name with the privilege it needs (the access-control table).
    static const std::vector<std::pair<std::string, Privilege>> &requestTable();

    // How many starts wait for a tunnel's stop, every user's together.
    std::size_t startsWaitingForAStop() const;

private:
    struct Session;
    struct Request;
    struct Handler {
        Privilege privilege;
        void (Service::*run)(Request &request);
    };

    static const std::map<std::string, Handler, std::less<>> &handlers();

    void readExtension(const std::string &configuration);
    void dispatch(Request &request);
    bool permitted(Privilege privilege, const Request &request) const;
    // Whether the peer may load, overwrite, remove, start or stop the configuration, message its
    // extension or see its session (its owner, or root).
    bool mayUse(const Request &request, const std::string &configuration) const;

    void reply(std::uint64_t connection, const nlohmann::json &id, nlohmann::json result);
    void replyError(std::uint64_t connection, const nlohmann::json &id, ServiceError code, const std::string &message);
    // The answer to a request naming a configuration the peer may not use: the same whether it
    // is another user's or does not exist, so nobody learns which identifiers exist.
    void replyNoSuchConfiguration(const Request &request);
    // Tells every host that the stored configurations changed.
    void announceConfigurationChange();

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
    // The configuration's session slot, made when it has none. It lasts as long as the
    // configuration, or as its session when that ends later.
    Session &session(const std::string &configuration);
    void forgetEndedSessionsSoon();
    void forgetEndedSessions();
    void finishShutDownWhenIdle();
    Session *runningSession(const std::string &configuration);
    // Keeps the start request of configuration until stopping has stopped, in place of an
    // earlier waiting start of the same user; true when it replaced one.
    bool waitForStop(
        Session &stopping, const Request &request, const std::string &configuration, nlohmann::json options);
    void launch(Session &session, const nlohmann::json &options, std::uint64_t connection, const nlohmann::json &id);
    void beginStop(Session &session, StopReason reason);
    void finishStop(Session &session);
    void endSession(Session &session, const std::string &why);
    void retire(ExtensionProcess process);
    void reap(pid_t pid);
    // Once no extension runs, removes the temporary directories ended extensions left.
    void removeEndedExtensionsFiles();
    void setStatus(Session &session, VpnStatus status);
    bool sendToExtension(Session &session, const nlohmann::json &frame, const std::vector<int> &passFds = {});

    ServiceOptions options_;
    EventLoop &loop_;
    const Clock &clock_;
    TimerSource &timers_;
    ApplierFactory applierFactory_;
    log::Logger logger_;
    ConfigurationStore configurations_;
    ExtensionRegistry registry_;
    ControlServer control_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
    struct Retired {
        ExtensionProcess process;
        std::unique_ptr<TimerSource::Timer> killTimer;
    };
    std::map<pid_t, Retired> retired_;
    std::uint64_t nextCall_ = 1;
    bool forgetting_ = false; // forgetEndedSessions is posted
    bool shuttingDown_ = false;
    std::function<void()> shutDownDone_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0); // tasks posted to the loop check it
};

} // namespace kelvra::netext
