#include "service.h"

#include "private_file.h"
#include "settings_check.h"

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

namespace {

constexpr const char *errorDomain = "netextd";
enum ErrorCode {
    invalidRequest = 1,
    notAuthorised = 2,
    notFound = 3,
    extensionUnavailable = 4,
    internalError = 5,
    settingsRefused = 6,
};
constexpr std::size_t maxHostConnections = 256;
// A client that stops reading is dropped rather than allowed to stall the service.
constexpr int hostSendTimeoutMs = 1000;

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

bool isActive(VpnStatus status)
{
    return status == VpnStatus::connecting || status == VpnStatus::connected || status == VpnStatus::reasserting;
}

const std::string *textField(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return nullptr;
    }
    return &it->get_ref<const std::string &>();
}

} // namespace

struct Service::HostConnection {
    std::uint64_t id = 0;
    std::unique_ptr<FrameChannel> channel;
};

struct Service::Session {
    std::string configuration;
    VpnStatus status = VpnStatus::disconnected;
    std::optional<std::int64_t> connectedDate;
    std::unique_ptr<FrameChannel> channel;
    std::optional<ExtensionProcess> process;
    std::unique_ptr<NetworkApplier> applier;
    bool tunPassed = false;
    std::uint64_t startCall = 0;
    std::uint64_t stopCall = 0;
    std::unique_ptr<TimerSource::Timer> deadline;
    struct Waiter {
        std::uint64_t connection;
        Json id;
        Json options;
    };
    std::vector<Waiter> startsAfterStop;
    struct PendingMessage {
        std::uint64_t connection;
        Json id;
        std::unique_ptr<TimerSource::Timer> limit;
    };
    std::map<std::uint64_t, PendingMessage> messages;
};

struct Service::Request {
    std::uint64_t connection = 0; // 0 for the extension's channel
    Session *session = nullptr; // set for the extension's channel
    std::optional<PeerCredentials> peer;
    Json body;
    Json id;
};

std::optional<PeerCredentials> peerCredentials(int socket)
{
    ucred cred {};
    socklen_t length = sizeof(cred);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return std::nullopt;
    }
    PeerCredentials peer {cred.pid, cred.uid, cred.gid, {}};
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
        if (errno != ERANGE) {
            return std::nullopt;
        }
        groups.resize(size / sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
            return std::nullopt;
        }
    }
    groups.resize(size / sizeof(gid_t));
    peer.groups = std::move(groups);
    return peer;
}

const std::map<std::string, Service::Handler> &Service::handlers()
{
    static const std::map<std::string, Handler> table {
        {"list", {Privilege::authorisedPeer, &Service::handleList}},
        {"load", {Privilege::authorisedPeer, &Service::handleLoad}},
        {"save", {Privilege::authorisedPeer, &Service::handleSave}},
        {"remove", {Privilege::authorisedPeer, &Service::handleRemove}},
        {"start", {Privilege::authorisedPeer, &Service::handleStart}},
        {"stop", {Privilege::authorisedPeer, &Service::handleStop}},
        {"providerMessage", {Privilege::authorisedPeer, &Service::handleProviderMessage}},
        {"activate", {Privilege::authorisedPeer, &Service::handleActivate}},
        {"container", {Privilege::authorisedPeer, &Service::handleContainer}},
        {"status", {Privilege::authorisedPeer, &Service::handleStatus}},
        {"listExtensions", {Privilege::authorisedPeer, &Service::handleListExtensions}},
        {"register", {Privilege::rootOnly, &Service::handleRegister}},
        {"unregister", {Privilege::rootOnly, &Service::handleUnregister}},
        {"approve", {Privilege::rootOnly, &Service::handleApprove}},
        {"revoke", {Privilege::rootOnly, &Service::handleRevoke}},
        {"cleanup", {Privilege::rootOnly, &Service::handleCleanup}},
        {"startDone", {Privilege::extensionOnly, &Service::handleStartDone}},
        {"stopDone", {Privilege::extensionOnly, &Service::handleStopDone}},
        {"messageReply", {Privilege::extensionOnly, &Service::handleMessageReply}},
        {"sleepDone", {Privilege::extensionOnly, &Service::handleSleepDone}},
        {"setNetworkSettings", {Privilege::extensionOnly, &Service::handleSetNetworkSettings}},
        {"cancel", {Privilege::extensionOnly, &Service::handleCancel}},
    };
    return table;
}

const std::vector<std::pair<std::string, Privilege>> &Service::requestTable()
{
    static const std::vector<std::pair<std::string, Privilege>> table = [] {
        std::vector<std::pair<std::string, Privilege>> out;
        for (const auto &[name, handler] : handlers())
            out.emplace_back(name, handler.privilege);
        return out;
    }();
    return table;
}

Service::Service(
    ServiceOptions options, EventLoop &loop, const Clock &clock, TimerSource &timers, ApplierFactory applierFactory)
    : options_(std::move(options))
    , loop_(loop)
    , clock_(clock)
    , timers_(timers)
    , applierFactory_(std::move(applierFactory))
    , logger_("netextd", "service")
    , configurations_(options_.stateDir / "configurations")
    , registry_(options_.stateDir / "extensions.json")
{
}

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
    for (auto &[fd, id] : hostByFd_) {
        loop_.unwatch(fd);
    }
    if (listener_.valid()) {
        loop_.unwatch(listener_.get());
        ::unlink(options_.socketPath.c_str());
    }
}

bool Service::start(std::string &error)
{
    if (auto applier = applierFactory_()) {
        logger_.info("reverting network changes left by an earlier run, if any");
        applier->revertLeftovers();
    }
    if (!ensureDirectory(options_.stateDir, 0711, error)) {
        return false;
    }
    std::string loadError;
    if (!configurations_.load(loadError)) {
        error = loadError;
        return false;
    }
    if (!loadError.empty()) {
        logger_.error(loadError);
    }
    if (!registry_.load(error)) {
        return false;
    }

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = options_.socketPath.string();
    if (path.size() >= sizeof(address.sun_path)) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (!ensureDirectory(options_.socketPath.parent_path(), 0755, error)) {
        return false;
    }
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
    }
    // Bind under a restrictive umask so the socket never exists with looser permissions.
    const mode_t previous = ::umask(0177);
    const bool bound
        = listener_.valid() && ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::umask(previous);
    if (!bound || ::chown(path.c_str(), 0, options_.authorisedGroup) != 0 || ::chmod(path.c_str(), 0660) != 0
        || ::listen(listener_.get(), 64) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    loop_.watch(listener_.get(), [this] { acceptHost(); });
    logger_.info("listening on " + path);
    return true;
}

void Service::acceptHost()
{
    for (;;) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            return;
        }
        if (hosts_.size() >= maxHostConnections) {
            logger_.error("too many clients; refusing a connection");
            continue;
        }
        auto connection = std::make_unique<HostConnection>();
        connection->id = nextConnection_++;
        const int raw = fd.get();
        connection->channel = std::make_unique<FrameChannel>(std::move(fd));
        hostByFd_[raw] = connection->id;
        hosts_[connection->id] = std::move(connection);
        loop_.watch(raw, [this, raw] { readHost(raw); });
    }
}

void Service::dropHost(int fd)
{
    auto it = hostByFd_.find(fd);
    if (it == hostByFd_.end()) {
        return;
    }
    loop_.unwatch(fd);
    hosts_.erase(it->second);
    hostByFd_.erase(it);
}

void Service::readHost(int fd)
{
    auto it = hostByFd_.find(fd);
    if (it == hostByFd_.end()) {
        return;
    }
    const std::uint64_t connection = it->second;
    std::vector<Frame> frames;
    const auto result = hosts_[connection]->channel->receive(frames);
    for (Frame &frame : frames) {
        if (hosts_.count(connection) == 0) {
            return;
        }
        Request request;
        request.connection = connection;
        request.peer = peerCredentials(fd);
        request.body = std::move(frame.json);
        dispatch(request);
    }
    if (result != FrameChannel::ReadResult::ok) {
        dropHost(fd);
    }
}

void Service::readExtension(const std::string &configuration)
{
    auto it = sessions_.find(configuration);
    if (it == sessions_.end() || !it->second->channel) {
        return;
    }
    Session &session = *it->second;
    FrameChannel *channel = session.channel.get();
    std::vector<Frame> frames;
    const auto result = channel->receive(frames);
    for (Frame &frame : frames) {
        if (session.channel.get() != channel) {
            return;
        }
        Request request;
        request.session = &session;
        request.body = std::move(frame.json);
        dispatch(request);
    }
    if (result != FrameChannel::ReadResult::ok && session.channel.get() == channel) {
        endSession(session,
            result == FrameChannel::ReadResult::closed ? "the extension hung up"
                                                       : "the extension sent a malformed frame");
    }
}

bool Service::permitted(Privilege privilege, const Request &request) const
{
    if (privilege == Privilege::extensionOnly) {
        return request.session != nullptr;
    }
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

void Service::dispatch(Request &request)
{
    auto id = request.body.find("id");
    if (id != request.body.end() && (id->is_number_unsigned() || id->is_number_integer())) {
        request.id = *id;
    }
    const std::string *name = textField(request.body, "request");
    auto handler = name ? handlers().find(*name) : handlers().end();
    if (handler == handlers().end()) {
        if (request.connection != 0) {
            replyError(request.connection, request.id, invalidRequest, "unknown request");
        }
        return;
    }
    if (!permitted(handler->second.privilege, request)) {
        if (request.connection != 0) {
            logger_.notice("refused " + *name + " from uid "
                + (request.peer ? std::to_string(request.peer->uid) : std::string("?")));
            replyError(request.connection, request.id, notAuthorised, "not authorised");
        }
        return;
    }
    try {
        (this->*handler->second.run)(request);
    } catch (const std::exception &e) {
        logger_.error(std::string("request ") + *name + " failed: " + e.what());
        if (request.connection != 0) {
            replyError(request.connection, request.id, internalError, e.what());
        }
    }
}

void Service::reply(std::uint64_t connection, const Json &id, Json result)
{
    auto it = hosts_.find(connection);
    if (it == hosts_.end()) {
        return;
    }
    if (!it->second->channel->send(Json {{"reply", id}, {"result", std::move(result)}}, -1, hostSendTimeoutMs)) {
        dropHost(it->second->channel->fd());
    }
}

void Service::replyError(std::uint64_t connection, const Json &id, int code, const std::string &message)
{
    auto it = hosts_.find(connection);
    if (it == hosts_.end()) {
        return;
    }
    if (!it->second->channel->send(
            Json {{"reply", id}, {"error", toJson(Error {errorDomain, code, message})}}, -1, hostSendTimeoutMs)) {
        dropHost(it->second->channel->fd());
    }
}

void Service::broadcast(const Json &event)
{
    std::vector<int> failed;
    for (auto &[id, connection] : hosts_) {
        if (!connection->channel->send(event, -1, hostSendTimeoutMs)) {
            failed.push_back(connection->channel->fd());
        }
    }
    for (int fd : failed) {
        dropHost(fd);
    }
}

Json Service::describe(const TunnelConfiguration &configuration) const
{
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

// --- Configurations -------------------------------------------------------------------------

void Service::handleList(Request &request)
{
    Json list = Json::array();
    for (const TunnelConfiguration &configuration : configurations_.all()) {
        list.push_back(describe(configuration));
    }
    reply(request.connection, request.id, Json {{"configurations", list}});
}

void Service::handleLoad(Request &request)
{
    const std::string *identifier = textField(request.body, "configuration");
    const TunnelConfiguration *configuration = identifier ? configurations_.find(*identifier) : nullptr;
    if (configuration == nullptr) {
        replyError(request.connection, request.id, notFound, "no such configuration");
        return;
    }
    reply(request.connection, request.id, Json {{"configuration", describe(*configuration)}});
}

void Service::handleSave(Request &request)
{
    auto decoded
        = request.body.contains("configuration") ? configurationFromJson(request.body["configuration"]) : std::nullopt;
    if (!decoded) {
        replyError(request.connection, request.id, invalidRequest, "malformed configuration");
        return;
    }
    if (decoded->protocol && !isSafeIdentifier(decoded->protocol->providerBundleIdentifier)) {
        replyError(request.connection, request.id, invalidRequest, "invalid provider bundle identifier");
        return;
    }
    std::string error;
    auto saved = configurations_.save(std::move(*decoded), error);
    if (!saved) {
        replyError(
            request.connection, request.id, error.rfind("no configuration", 0) == 0 ? notFound : internalError, error);
        return;
    }
    logger_.info("saved configuration " + saved->identifier);
    reply(request.connection, request.id, Json {{"configuration", describe(*saved)}});
    broadcast(Json {{"event", "configurationChanged"}});
}

void Service::handleRemove(Request &request)
{
    const std::string *identifier = textField(request.body, "configuration");
    if (identifier == nullptr || configurations_.find(*identifier) == nullptr) {
        replyError(request.connection, request.id, notFound, "no such configuration");
        return;
    }
    if (Session *running = runningSession(*identifier)) {
        beginStop(*running, StopReason::userInitiated);
    }
    std::string error;
    if (!configurations_.remove(*identifier, error)) {
        replyError(request.connection, request.id, internalError, error);
        return;
    }
    logger_.info("removed configuration " + *identifier);
    reply(request.connection, request.id, Json::object());
    broadcast(Json {{"event", "configurationChanged"}});
}

// --- Sessions -------------------------------------------------------------------------------

Service::Session &Service::session(const std::string &configuration)
{
    auto &slot = sessions_[configuration];
    if (!slot) {
        slot = std::make_unique<Session>();
        slot->configuration = configuration;
    }
    return *slot;
}

Service::Session *Service::runningSession(const std::string &configuration)
{
    auto it = sessions_.find(configuration);
    if (it == sessions_.end() || it->second->status == VpnStatus::disconnected) {
        return nullptr;
    }
    return it->second.get();
}

void Service::setStatus(Session &session, VpnStatus status)
{
    if (session.status == status) {
        return;
    }
    session.status = status;
    if (status == VpnStatus::connected) {
        session.connectedDate = clock_.wallMillis();
    } else if (status == VpnStatus::disconnected || status == VpnStatus::connecting) {
        session.connectedDate.reset();
    }
    logger_.info("configuration " + session.configuration + " is " + statusName(status));
    broadcast(Json {{"event", "status"}, {"configuration", session.configuration}, {"status", static_cast<int>(status)},
        {"connectedDate", session.connectedDate ? Json(*session.connectedDate) : Json()}});
}

bool Service::sendToExtension(Session &session, const Json &frame, int passFd)
{
    return session.channel && session.channel->send(frame, passFd, 2000);
}

void Service::handleStart(Request &request)
{
    const std::string *identifier = textField(request.body, "configuration");
    if (identifier == nullptr || configurations_.find(*identifier) == nullptr) {
        replyError(request.connection, request.id, notFound, "no such configuration");
        return;
    }
    Json options = request.body.value("options", Json());
    if (!options.is_null() && !propertyMapFromJson(options)) {
        replyError(request.connection, request.id, invalidRequest, "malformed start options");
        return;
    }
    Session &s = session(*identifier);
    if (isActive(s.status)) {
        reply(request.connection, request.id, Json {{"status", static_cast<int>(s.status)}});
        return;
    }
    if (s.status == VpnStatus::disconnecting) {
        logger_.info("start of " + *identifier + " waits for its stop");
        s.startsAfterStop.push_back({request.connection, request.id, std::move(options)});
        return;
    }
    launch(s, options, request.connection, request.id);
}

void Service::launch(Session &session, const Json &options, std::uint64_t connection, const Json &id)
{
    const TunnelConfiguration *configuration = configurations_.find(session.configuration);
    if (configuration == nullptr || !configuration->protocol) {
        replyError(connection, id, notFound, "the configuration has no packet-tunnel protocol");
        return;
    }
    if (!configuration->enabled) {
        replyError(connection, id, invalidRequest, "the configuration is disabled");
        return;
    }
    const std::string &provider = configuration->protocol->providerBundleIdentifier;
    const std::string answer = registry_.activationAnswer(provider);
    if (answer != "completed") {
        replyError(connection, id, extensionUnavailable, "extension " + provider + " cannot run: " + answer);
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        replyError(connection, id, internalError, std::string("socketpair: ") + std::strerror(errno));
        return;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    ExtensionIdentity identity {options_.extensionUid, options_.extensionGid, {options_.authorisedGroup}};
    std::string error;
    auto process = launchExtension(registry_.find(provider)->executable, identity, theirs.get(), error);
    theirs.reset();
    if (!process) {
        logger_.error(error);
        replyError(connection, id, extensionUnavailable, error);
        return;
    }
    logger_.info(
        "started extension " + provider + " as pid " + std::to_string(process->pid) + " for " + session.configuration);
    session.channel = std::make_unique<FrameChannel>(std::move(ours));
    session.process = std::move(*process);
    session.applier = applierFactory_();
    session.tunPassed = false;
    const std::string name = session.configuration;
    const pid_t pid = session.process->pid;
    loop_.watch(session.channel->fd(), [this, name] { readExtension(name); });
    loop_.watch(session.process->pidfd.get(), [this, name, pid] {
        auto it = sessions_.find(name);
        if (it != sessions_.end() && it->second->process && it->second->process->pid == pid) {
            Session &s = *it->second;
            loop_.unwatch(s.process->pidfd.get());
            ::waitpid(pid, nullptr, 0);
            s.process.reset();
            endSession(s, "the extension exited");
        }
    });

    setStatus(session, VpnStatus::connecting);
    reply(connection, id, Json {{"status", static_cast<int>(VpnStatus::connecting)}});
    session.startCall = nextCall_++;
    Json protocol = toJson(*configuration->protocol);
    if (!sendToExtension(session,
            Json {{"call", "start"}, {"id", session.startCall}, {"options", options}, {"protocol", protocol}})) {
        endSession(session, "the extension cannot be reached");
        return;
    }
    session.deadline = timers_.singleShot(options_.startDeadline, [this, name] {
        auto it = sessions_.find(name);
        if (it != sessions_.end() && it->second->status == VpnStatus::connecting) {
            endSession(*it->second, "the extension missed its start deadline");
        }
    });
}

void Service::handleStop(Request &request)
{
    const std::string *identifier = textField(request.body, "configuration");
    if (identifier == nullptr) {
        replyError(request.connection, request.id, invalidRequest, "missing configuration");
        return;
    }
    if (Session *running = runningSession(*identifier)) {
        beginStop(*running, StopReason::userInitiated);
    }
    reply(request.connection, request.id, Json::object());
}

void Service::beginStop(Session &session, StopReason reason)
{
    if (!isActive(session.status)) {
        return;
    }
    setStatus(session, VpnStatus::disconnecting);
    session.stopCall = nextCall_++;
    if (!sendToExtension(
            session, Json {{"call", "stop"}, {"id", session.stopCall}, {"reason", static_cast<int>(reason)}})) {
        finishStop(session);
        return;
    }
    const std::string name = session.configuration;
    session.deadline = timers_.singleShot(options_.stopDeadline, [this, name] {
        auto it = sessions_.find(name);
        if (it != sessions_.end() && it->second->status == VpnStatus::disconnecting) {
            logger_.error("the extension of " + name + " missed its stop deadline");
            finishStop(*it->second);
        }
    });
}

void Service::finishStop(Session &session)
{
    endSession(session, "stopped");
}

void Service::endSession(Session &session, const std::string &why)
{
    logger_.info("session of " + session.configuration + " ends: " + why);
    session.deadline.reset();
    for (auto &[call, pending] : session.messages) {
        reply(pending.connection, pending.id, Json {{"data", nullptr}});
    }
    session.messages.clear();
    if (session.channel) {
        loop_.unwatch(session.channel->fd());
        session.channel.reset();
    }
    if (session.applier) {
        session.applier->clear();
        session.applier.reset();
    }
    session.tunPassed = false;
    if (session.process) {
        loop_.unwatch(session.process->pidfd.get());
        retire(std::move(*session.process));
        session.process.reset();
    }
    setStatus(session, VpnStatus::disconnected);

    auto waiters = std::move(session.startsAfterStop);
    session.startsAfterStop.clear();
    if (!waiters.empty()) {
        launch(session, waiters.front().options, waiters.front().connection, waiters.front().id);
        for (std::size_t i = 1; i < waiters.size(); ++i) {
            reply(waiters[i].connection, waiters[i].id, Json {{"status", static_cast<int>(session.status)}});
        }
    }
}

void Service::retire(ExtensionProcess process)
{
    // The extension leaves on its own once its channel is closed; it is killed after a grace.
    const pid_t pid = process.pid;
    const int pidfd = process.pidfd.get();
    Retired retired {std::move(process), timers_.singleShot(options_.killGrace, [pid] { ::kill(pid, SIGKILL); })};
    retired_[pid] = std::move(retired);
    loop_.watch(pidfd, [this, pid] { reap(pid); });
}

void Service::reap(pid_t pid)
{
    auto it = retired_.find(pid);
    if (it == retired_.end()) {
        return;
    }
    loop_.unwatch(it->second.process.pidfd.get());
    ::waitpid(pid, nullptr, 0);
    retired_.erase(it);
}

void Service::handleProviderMessage(Request &request)
{
    const std::string *identifier = textField(request.body, "configuration");
    const std::string *data = textField(request.body, "data");
    auto bytes = data ? base64Decode(*data) : std::nullopt;
    if (identifier == nullptr || !bytes) {
        replyError(request.connection, request.id, invalidRequest, "malformed provider message");
        return;
    }
    auto it = sessions_.find(*identifier);
    if (it == sessions_.end() || !it->second->channel || !isActive(it->second->status)) {
        reply(request.connection, request.id, Json {{"data", nullptr}});
        return;
    }
    Session &s = *it->second;
    const std::uint64_t call = nextCall_++;
    if (!sendToExtension(s, Json {{"call", "message"}, {"id", call}, {"data", *data}})) {
        reply(request.connection, request.id, Json {{"data", nullptr}});
        return;
    }
    const std::string name = s.configuration;
    auto limit = timers_.singleShot(options_.providerMessageLimit, [this, name, call] {
        auto sit = sessions_.find(name);
        if (sit == sessions_.end()) {
            return;
        }
        auto mit = sit->second->messages.find(call);
        if (mit != sit->second->messages.end()) {
            const auto connection = mit->second.connection;
            const Json id = mit->second.id;
            sit->second->messages.erase(mit);
            reply(connection, id, Json {{"data", nullptr}});
        }
    });
    s.messages[call] = Session::PendingMessage {request.connection, request.id, std::move(limit)};
}

void Service::systemWillSleep()
{
    for (auto &[name, s] : sessions_) {
        if (s->channel && s->status == VpnStatus::connected) {
            (void)sendToExtension(*s, Json {{"call", "sleep"}, {"id", nextCall_++}});
        }
    }
}

void Service::systemDidWake()
{
    for (auto &[name, s] : sessions_) {
        if (s->channel && s->status == VpnStatus::connected) {
            (void)sendToExtension(*s, Json {{"call", "wake"}});
        }
    }
}

// --- Extension requests ---------------------------------------------------------------------

void Service::handleStartDone(Request &request)
{
    Session &s = *request.session;
    if (s.status != VpnStatus::connecting || request.body.value("call", std::uint64_t {0}) != s.startCall) {
        return;
    }
    const auto error = request.body.find("error");
    if (error != request.body.end() && !error->is_null()) {
        auto decoded = errorFromJson(*error);
        endSession(
            s, "the extension failed to start: " + (decoded ? decoded->message : std::string("malformed error")));
        return;
    }
    s.deadline.reset();
    setStatus(s, VpnStatus::connected);
}

void Service::handleStopDone(Request &request)
{
    Session &s = *request.session;
    if (s.status == VpnStatus::disconnecting && request.body.value("call", std::uint64_t {0}) == s.stopCall) {
        finishStop(s);
    }
}

void Service::handleMessageReply(Request &request)
{
    Session &s = *request.session;
    auto it = s.messages.find(request.body.value("call", std::uint64_t {0}));
    if (it == s.messages.end()) {
        return;
    }
    Json data = nullptr;
    if (const std::string *text = textField(request.body, "data"); text != nullptr && base64Decode(*text)) {
        data = *text;
    }
    const auto connection = it->second.connection;
    const Json id = it->second.id;
    s.messages.erase(it);
    reply(connection, id, Json {{"data", data}});
}

void Service::handleSleepDone(Request &) { }

void Service::handleSetNetworkSettings(Request &request)
{
    Session &s = *request.session;
    auto answer = [&](std::optional<Error> error, int fd = -1) {
        Json frame {{"reply", request.id}};
        frame["error"] = error ? toJson(*error) : Json();
        if (!sendToExtension(s, frame, fd)) {
            logger_.error("cannot answer the extension of " + s.configuration);
        }
    };
    if (s.status == VpnStatus::disconnected || !s.applier) {
        answer(Error {errorDomain, settingsRefused, "the tunnel is not running"});
        return;
    }
    const Json &settingsJson = request.body.contains("settings") ? request.body["settings"] : Json();
    if (settingsJson.is_null()) {
        s.applier->clear();
        s.tunPassed = false;
        logger_.info("cleared the network settings of " + s.configuration);
        answer(std::nullopt);
        return;
    }
    auto settings = networkSettingsFromJson(settingsJson);
    if (!settings) {
        answer(Error {errorDomain, settingsRefused, "malformed network settings"});
        return;
    }
    if (auto problem = checkNetworkSettings(*settings)) {
        answer(Error {errorDomain, settingsRefused, *problem});
        return;
    }
    auto result = s.applier->apply(*settings, options_.extensionUid);
    if (!result.ok()) {
        logger_.error("applying the network settings of " + s.configuration + " failed: " + result.error);
        answer(Error {errorDomain, result.errorCode != 0 ? result.errorCode : settingsRefused, result.error});
        return;
    }
    UniqueFd tun(result.tunFd);
    if (!s.tunPassed) {
        answer(std::nullopt, tun.get());
        s.tunPassed = true;
    } else {
        answer(std::nullopt);
    }
}

void Service::handleCancel(Request &request)
{
    Session &s = *request.session;
    auto error = request.body.contains("error") && !request.body["error"].is_null()
        ? errorFromJson(request.body["error"])
        : std::nullopt;
    logger_.info("the extension of " + s.configuration + " cancelled its tunnel"
        + (error ? ": " + error->message : std::string()));
    beginStop(s, StopReason::providerFailed);
}

// --- Extensions, containers and administration ----------------------------------------------

void Service::handleActivate(Request &request)
{
    const std::string *identifier = textField(request.body, "extension");
    if (identifier == nullptr) {
        replyError(request.connection, request.id, invalidRequest, "missing extension identifier");
        return;
    }
    reply(request.connection, request.id, Json {{"answer", registry_.activationAnswer(*identifier)}});
}

void Service::handleContainer(Request &request)
{
    const std::string *group = textField(request.body, "group");
    if (group == nullptr || !isSafeIdentifier(*group)
        || std::find(options_.applicationGroups.begin(), options_.applicationGroups.end(), *group)
            == options_.applicationGroups.end()) {
        reply(request.connection, request.id, Json {{"path", nullptr}});
        return;
    }
    const std::filesystem::path base = options_.stateDir / "containers";
    std::string error;
    if (!ensureDirectory(base, 0755, error)) {
        replyError(request.connection, request.id, internalError, error);
        return;
    }
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (baseFd.valid()) {
        ::mkdirat(baseFd.get(), group->c_str(), 0);
    }
    UniqueFd dir(
        baseFd.valid() ? ::openat(baseFd.get(), group->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!dir.valid() || ::fchown(dir.get(), 0, options_.authorisedGroup) != 0 || ::fchmod(dir.get(), 02770) != 0) {
        replyError(request.connection, request.id, internalError, "cannot prepare the container of " + *group);
        return;
    }
    reply(request.connection, request.id, Json {{"path", (base / *group).string()}});
}

void Service::handleStatus(Request &request)
{
    Json sessions = Json::array();
    for (const auto &[name, s] : sessions_) {
        sessions.push_back(Json {{"configuration", name}, {"status", static_cast<int>(s->status)},
            {"pid", s->process ? Json(s->process->pid) : Json()},
            {"connectedDate", s->connectedDate ? Json(*s->connectedDate) : Json()}});
    }
    reply(request.connection, request.id,
        Json {{"sessions", sessions}, {"configurations", configurations_.all().size()}});
}

void Service::handleListExtensions(Request &request)
{
    Json list = Json::array();
    for (const auto &[identifier, entry] : registry_.entries()) {
        list.push_back(
            Json {{"identifier", identifier}, {"executable", entry.executable}, {"approved", entry.approved}});
    }
    reply(request.connection, request.id, Json {{"extensions", list}});
}

void Service::handleRegister(Request &request)
{
    const std::string *identifier = textField(request.body, "extension");
    const std::string *executable = textField(request.body, "executable");
    std::string error;
    if (identifier == nullptr || executable == nullptr
        || !registry_.registerExtension(*identifier, *executable, error)) {
        replyError(request.connection, request.id, invalidRequest, error.empty() ? "malformed request" : error);
        return;
    }
    logger_.info("registered extension " + *identifier + " at " + *executable);
    reply(request.connection, request.id, Json::object());
}

void Service::handleUnregister(Request &request)
{
    const std::string *identifier = textField(request.body, "extension");
    std::string error;
    if (identifier == nullptr || !registry_.unregisterExtension(*identifier, error)) {
        replyError(request.connection, request.id, notFound, error.empty() ? "malformed request" : error);
        return;
    }
    reply(request.connection, request.id, Json::object());
}

void Service::handleApprove(Request &request)
{
    const std::string *identifier = textField(request.body, "extension");
    std::string error;
    if (identifier == nullptr || !registry_.setApproved(*identifier, true, error)) {
        replyError(request.connection, request.id, notFound, error.empty() ? "malformed request" : error);
        return;
    }
    logger_.info("approved extension " + *identifier);
    reply(request.connection, request.id, Json::object());
}

void Service::handleRevoke(Request &request)
{
    const std::string *identifier = textField(request.body, "extension");
    std::string error;
    if (identifier == nullptr || !registry_.setApproved(*identifier, false, error)) {
        replyError(request.connection, request.id, notFound, error.empty() ? "malformed request" : error);
        return;
    }
    logger_.info("revoked approval of extension " + *identifier);
    reply(request.connection, request.id, Json::object());
}

void Service::handleCleanup(Request &request)
{
    for (auto &[name, s] : sessions_) {
        if (s->status != VpnStatus::disconnected) {
            endSession(*s, "cleaned up by an administrator");
        }
    }
    if (auto applier = applierFactory_()) {
        applier->revertLeftovers();
    }
    reply(request.connection, request.id, Json::object());
}

} // namespace kelvra::netext
