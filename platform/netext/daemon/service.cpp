/*
 * Implements the tunnel service's startup, request dispatch, authorisation, replies and teardown.
 * Requests reach dispatch from two paths: the control socket's callback builds a Request carrying
 * a connection and the peer's credentials, and readExtension builds one carrying the extension's
 * Session. dispatch finds the handler in a static table, checks its Privilege through permitted,
 * enforces the frame limit on socket requests and runs the handler, turning an exception into an
 * error reply. sessions_ and retired_ hold the running extensions and decide when temporary files
 * may be cleaned up and what the destructor and stopNow must kill.
 */
#include "service.h"

#include "extension_temporary_files.h"
#include "private_file.h"
#include "service_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvra::netext {

using Json = nlohmann::json;

namespace service_detail {

// Any value outside the enumerators yields "?".
const char *statusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::invalid:
        return "invalid";
    case VpnStatus::disconnected:
        return "disconnected";
    case VpnStatus::connecting:
        return "connecting";
    case VpnStatus::connected:
        return "connected";
    case VpnStatus::reasserting:
        return "reasserting";
    case VpnStatus::disconnecting:
        return "disconnecting";
    }
    return "?";
}

// Disconnected, disconnecting and invalid are not active.
bool isActive(VpnStatus status)
{
    return status == VpnStatus::connecting || status == VpnStatus::connected || status == VpnStatus::reasserting;
}

// The pointer refers into body, so it is valid only while body is unchanged; null means the key is
// absent or holds something other than a string.
const std::string *textField(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return nullptr;
    }
    return &it->get_ref<const std::string &>();
}

} // namespace service_detail

namespace {

// The largest frame each host request may come in: only a saved configuration is large.
std::size_t frameLimitOf(std::string_view request)
{
    // Only save and providerMessage get larger limits; every other request, including unknown
    // names, falls to smallRequestFrame.
    if (request == requests::save) {
        return limits::hostFrame;
    }
    if (request == requests::providerMessage) {
        return limits::providerMessageFrame;
    }
    return limits::smallRequestFrame;
}

} // namespace

const std::map<std::string, Service::Handler, std::less<>> &Service::handlers()
{
    // Built once on first use. Requests marked extensionOnly are accepted only on an extension's
    // channel, while the others are accepted only from socket peers (see permitted); std::less<>
    // makes the comparator transparent.
    static const std::map<std::string, Handler, std::less<>> table {
        {std::string(requests::list), {Privilege::authorisedPeer, &Service::handleList}},
        {std::string(requests::load), {Privilege::authorisedPeer, &Service::handleLoad}},
        {std::string(requests::save), {Privilege::authorisedPeer, &Service::handleSave}},
        {std::string(requests::remove), {Privilege::authorisedPeer, &Service::handleRemove}},
        {std::string(requests::start), {Privilege::authorisedPeer, &Service::handleStart}},
        {std::string(requests::stop), {Privilege::authorisedPeer, &Service::handleStop}},
        {std::string(requests::providerMessage), {Privilege::authorisedPeer, &Service::handleProviderMessage}},
        {std::string(requests::activate), {Privilege::authorisedPeer, &Service::handleActivate}},
        {std::string(requests::container), {Privilege::authorisedPeer, &Service::handleContainer}},
        {std::string(requests::status), {Privilege::authorisedPeer, &Service::handleStatus}},
        {std::string(requests::listExtensions), {Privilege::authorisedPeer, &Service::handleListExtensions}},
        {std::string(requests::registerExtension), {Privilege::rootOnly, &Service::handleRegister}},
        {std::string(requests::unregisterExtension), {Privilege::rootOnly, &Service::handleUnregister}},
        {std::string(requests::approve), {Privilege::rootOnly, &Service::handleApprove}},
        {std::string(requests::revoke), {Privilege::rootOnly, &Service::handleRevoke}},
        {std::string(requests::cleanup), {Privilege::rootOnly, &Service::handleCleanup}},
        {std::string(requests::startDone), {Privilege::extensionOnly, &Service::handleStartDone}},
        {std::string(requests::stopDone), {Privilege::extensionOnly, &Service::handleStopDone}},
        {std::string(requests::messageReply), {Privilege::extensionOnly, &Service::handleMessageReply}},
        {std::string(requests::sleepDone), {Privilege::extensionOnly, &Service::handleSleepDone}},
        {std::string(requests::setNetworkSettings), {Privilege::extensionOnly, &Service::handleSetNetworkSettings}},
        {std::string(requests::cancel), {Privilege::extensionOnly, &Service::handleCancel}},
    };
    return table;
}

const std::vector<std::pair<std::string, Privilege>> &Service::requestTable()
{
    // Derived from handlers once, so it follows the map's order, which is sorted by request name.
    static const std::vector<std::pair<std::string, Privilege>> table = [] {
        std::vector<std::pair<std::string, Privilege>> out;
        for (const auto &[name, handler] : handlers())
            out.emplace_back(name, handler.privilege);
        return out;
    }();
    return table;
}

// options_ is initialised first from the parameter, and configurations_, registry_ and control_
// then read options_, never the moved-from parameter, which relies on options_ being declared
// before them.
Service::Service(
    ServiceOptions options, EventLoop &loop, const Clock &clock, TimerSource &timers, ApplierFactory applierFactory)
    : options_(std::move(options))
    , loop_(loop)
    , clock_(clock)
    , timers_(timers)
    , applierFactory_(std::move(applierFactory))
    , logger_("netextd", "service")
    , configurations_(options_.stateDir / "configurations", options_.store)
    , registry_(options_.stateDir / "extensions.json")
    , control_(loop, options_.connections, options_.extensionUid,
          [this](std::uint64_t connection, const PeerCredentials &peer, Frame &frame) {
              // Socket requests carry a connection and a peer but no session, and that is what
              // permitted uses to tell them apart from extension requests.
              Request request;
              request.connection = connection;
              request.peer = peer;
              request.size = frame.size;
              request.body = std::move(frame.json);
              dispatch(request);
          })
{
}

// Each session's process is killed and then reaped with waitpid so no zombie remains, and each
// applier is cleared to undo its network changes; descriptors are unwatched first so the loop
// never polls a closed one.
Service::~Service()
{
    for (auto &[name, session] : sessions_) {
        if (session->channel) {
            loop_.unwatch(session->channel->fd());
        }
        if (session->process) {
            loop_.unwatch(session->process->pidfd.get());
            ::kill(session->process->pid, SIGKILL);
            ::waitpid(session->process->pid, nullptr, 0);
        }
        if (session->applier) {
            session->applier->clear();
        }
    }
    for (auto &[pid, retired] : retired_) {
        loop_.unwatch(retired.process.pidfd.get());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Checks the directory, each of its direct entries and each entry of "configurations": none may be
// a symbolic link, the top must be a directory, and each must be owned by uid 0 with no group or
// other write bit. Deeper levels are not checked, and a listing error is reported through ec once
// the loop ends.
bool checkStateDirectory(const std::filesystem::path &dir, std::string &error)
{
    auto trusted = [&](const std::filesystem::path &path, bool mustBeDirectory) {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0) {
            error = "cannot examine " + path.string() + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode) || (mustBeDirectory && !S_ISDIR(st.st_mode))) {
            error = path.string() + (mustBeDirectory ? " is not a directory" : " is a symbolic link");
            return false;
        }
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            error = path.string() + " must be owned by root and writable by root only";
            return false;
        }
        return true;
    };
    if (!trusted(dir, true)) {
        return false;
    }
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!trusted(entry.path(), false)) {
            return false;
        }
        if (entry.path().filename() == "configurations" && entry.is_directory()) {
            for (const auto &inner : std::filesystem::directory_iterator(entry.path(), ec)) {
                if (!trusted(inner.path(), false)) {
                    return false;
                }
            }
        }
    }
    if (ec) {
        error = "cannot read " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Cleans up only when no session has a process and no retired process remains, so the directory of
// an extension that is still running is never removed.
void Service::removeEndedExtensionsFiles()
{
    const bool oneRuns = !retired_.empty() || std::any_of(sessions_.begin(), sessions_.end(), [](const auto &entry) {
        return entry.second->process.has_value();
    });
    if (oneRuns) {
        return;
    }
    const TemporaryCleanup cleanup = removeExtensionTemporaryDirectories(
        options_.extensionTemporaryRoot, options_.extensionUid, options_.extensionGid);
    if (cleanup.removed > 0) {
        logger_.info("removed " + std::to_string(cleanup.removed) + " temporary directories of ended extensions");
    }
    if (!cleanup.problems.empty()) {
        logger_.notice("temporary files of ended extensions: " + cleanup.problems);
    }
}

// The order matters: the state directory is checked before anything in it is used, leftovers are
// reverted and old temporary files removed, configurations and the registry are loaded, and the
// socket is opened last, so no request arrives before the state is ready.
bool Service::start(std::string &error)
{
    // Nothing in the state directory is read, and nothing is reverted, before it is known to
    // be root's alone. The directory is made here only when it does not exist yet.
    struct stat st { };
    if (::lstat(options_.stateDir.c_str(), &st) != 0) {
        // Created with mode 0711, less whatever the umask removes; checkStateDirectory below then
        // checks the result like any existing directory.
        if (errno != ENOENT || ::mkdir(options_.stateDir.c_str(), 0711) != 0) {
            error = "cannot create the state directory " + options_.stateDir.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!checkStateDirectory(options_.stateDir, error)) {
        error = "refusing to start: " + error;
        return false;
    }
    // The factory may return null, and then nothing is reverted; the applier here exists only for
    // the revert and is destroyed at the end of the if.
    if (auto applier = applierFactory_()) {
        logger_.info("reverting network changes left by an earlier run, if any");
        applier->revertLeftovers();
    }
    removeEndedExtensionsFiles();
    std::string problems;
    // A non-empty problems string only reports entries that were skipped and is logged, while a
    // false return stops the start.
    if (!configurations_.load(error, problems)) {
        return false;
    }
    if (!problems.empty()) {
        logger_.error(problems);
    }
    if (!registry_.load(error)) {
        logger_.error(error);
        return false;
    }
    if (!control_.listen(options_.socketPath, options_.authorisedGroup, error)) {
        return false;
    }
    logger_.info("listening on " + options_.socketPath.string());
    return true;
}

void Service::readExtension(const std::string &configuration)
{
    auto it = sessions_.find(configuration);
    if (it == sessions_.end() || !it->second->channel) {
        return;
    }
    Session &session = *it->second;
    // The channel pointer is kept because a handler may end the session or replace its channel
    // while a frame is dispatched; later frames of the old channel are then dropped.
    FrameChannel *channel = session.channel.get();
    std::vector<Frame> frames;
    const auto result = channel->receive(frames);
    for (Frame &frame : frames) {
        if (session.channel.get() != channel) {
            return;
        }
        Request request;
        request.session = &session;
        request.size = frame.size;
        request.body = std::move(frame.json);
        dispatch(request);
    }
    // The session is ended only if the channel that failed is still the one attached; a closed
    // channel and a malformed frame get different reasons.
    if (result != FrameChannel::ReadResult::ok && session.channel.get() == channel) {
        endSession(session,
            result == FrameChannel::ReadResult::closed ? "the extension hung up"
                                                       : "the extension sent a malformed frame");
    }
}

// Does nothing unless a shutdown is already under way. Names are collected first and looked up
// again because endSession may change sessions_, and each retired process loses its kill timer and
// is sent SIGKILL at once.
void Service::stopNow()
{
    if (!shuttingDown_) {
        return;
    }
    logger_.info("stopping at once: ending every session without waiting for its extension");
    std::vector<std::string> running;
    for (const auto &[name, s] : sessions_) {
        if (s->status != VpnStatus::disconnected || s->process || s->applier) {
            running.push_back(name);
        }
    }
    for (const std::string &name : running) {
        auto it = sessions_.find(name);
        if (it != sessions_.end()) {
            endSession(*it->second, "the service stops at once");
        }
    }
    for (auto &[pid, retired] : retired_) {
        retired.killTimer.reset();
        ::kill(pid, SIGKILL);
    }
    finishShutDownWhenIdle();
}

// Example: a peer with uid 1000, gid 1000 and groups {27, authorisedGroup} passes an
// authorisedPeer request but not a rootOnly one, and the extension's uid is refused even when it
// belongs to the group.
bool Service::permitted(Privilege privilege, const Request &request) const
{
    if (privilege == Privilege::extensionOnly) {
        return request.session != nullptr;
    }
    // Requests that are not extensionOnly must come from the socket: any request carrying a
    // session, or lacking peer credentials, is refused.
    if (request.session != nullptr || !request.peer) {
        return false;
    }
    const PeerCredentials &peer = *request.peer;
    if (peer.uid == 0) {
        return true;
    }
    if (privilege == Privilege::rootOnly || peer.uid == options_.extensionUid) {
        return false;
    }
    return peer.gid == options_.authorisedGroup
        || std::find(peer.groups.begin(), peer.groups.end(), options_.authorisedGroup) != peer.groups.end();
}

// Root may use every configuration; any other peer only the ones whose owner uid matches its own,
// and no peer at all is refused.
bool Service::mayUse(const Request &request, const std::string &configuration) const
{
    if (!request.peer) {
        return false;
    }
    if (request.peer->uid == 0) {
        return true;
    }
    auto owner = configurations_.ownerOf(configuration);
    if (!owner) {
        // A configuration removed while its tunnel still stops stays its owner's.
        auto it = sessions_.find(configuration);
        owner = it != sessions_.end() ? it->second->owner : std::nullopt;
    }
    return owner && *owner == request.peer->uid;
}

void Service::dispatch(Request &request)
{
    auto id = request.body.find("id");
    // Only an integer id is echoed back; any other id leaves request.id as it was.
    if (id != request.body.end() && (id->is_number_unsigned() || id->is_number_integer())) {
        request.id = *id;
    }
    const std::string *name = service_detail::textField(request.body, "request");
    auto handler = name ? handlers().find(*name) : handlers().end();
    if (handler == handlers().end()) {
        // Errors are sent back only when the request carries a nonzero connection.
        if (request.connection != 0) {
            replyError(request.connection, request.id, ServiceError::invalidRequest, "unknown request");
        }
        return;
    }
    if (!permitted(handler->second.privilege, request)) {
        if (request.connection != 0) {
            logger_.notice("refused " + *name + " from uid "
                + (request.peer ? std::to_string(request.peer->uid) : std::string("?")));
            replyError(request.connection, request.id, ServiceError::notAuthorised, "not authorised");
        }
        return;
    }
    // The size is checked after authorisation, so an unauthorised peer learns only "not
    // authorised"; extension frames are not subject to this limit.
    if (request.connection != 0 && request.size > frameLimitOf(*name)) {
        replyError(request.connection, request.id, ServiceError::limitReached,
            "the request is larger than " + std::to_string(frameLimitOf(*name)) + " bytes");
        return;
    }
    // An exception from a handler is logged and answered as internalError, so one bad request
    // never reaches the event loop.
    try {
        (this->*handler->second.run)(request);
    } catch (const std::exception &e) {
        logger_.error(std::string("request ") + *name + " failed: " + e.what());
        if (request.connection != 0) {
            replyError(request.connection, request.id, ServiceError::internalError, e.what());
        }
    }
}

// The result of send is discarded, so a reply to a peer that has gone is simply lost.
void Service::reply(std::uint64_t connection, const Json &id, Json result)
{
    (void)control_.send(connection, Json {{"reply", id}, {"result", std::move(result)}});
}

void Service::replyError(std::uint64_t connection, const Json &id, ServiceError code, const std::string &message)
{
    (void)control_.send(connection, Json {{"reply", id}, {"error", toJson(serviceError(code, message))}});
}

void Service::replyNoSuchConfiguration(const Request &request)
{
    replyError(request.connection, request.id, ServiceError::notFound, "no such configuration");
}

// The same event goes to every listener control_ chooses, with the event name passed separately as
// the key for broadcastChange.
void Service::announceConfigurationChange()
{
    control_.broadcastChange(Json {{"event", events::configurationChanged}}, std::string(events::configurationChanged));
}

Json Service::describe(const TunnelConfiguration &configuration) const
{
    // Works on a copy so the stored configuration keeps its own status and date; a configuration
    // without a session is reported disconnected and keeps the date stored with it.
    TunnelConfiguration copy = configuration;
    auto it = sessions_.find(configuration.identifier);
    if (it != sessions_.end()) {
        copy.status = it->second->status;
        copy.connectedDateMillis = it->second->connectedDate;
    } else {
        copy.status = VpnStatus::disconnected;
    }
    return toJson(copy);
}

} // namespace kelvra::netext
