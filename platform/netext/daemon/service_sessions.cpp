// Sessions: one tunnel at a time, its extension's process, its private channel and its network
// settings; and the requests the extension sends over that channel.

#include "application_containers.h"
#include "kelvra/netext/network_plan.h"
#include "service_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvra::netext {

using Json = nlohmann::json;
using service_detail::isActive;
using service_detail::statusName;

namespace {

// What hosts learn of the error an extension ended its session with.
std::optional<SessionEnd> sessionEndOf(const Error &error)
{
    // A domain longer than sessionEndDomainLength yields nothing for hosts at all. Otherwise only
    // the domain and code are passed on, never the message.
    if (error.domain.size() > sessionEndDomainLength) {
        return std::nullopt;
    }
    return SessionEnd {error.domain, error.code};
}

} // namespace

// operator[] inserts an empty slot for a new name, which is then filled. std::map nodes do not
// move, so the returned reference stays valid until forgetEndedSessions erases the entry.
Service::Session &Service::session(const std::string &configuration)
{
    auto &slot = sessions_[configuration];
    if (!slot) {
        slot = std::make_unique<Session>();
        slot->configuration = configuration;
    }
    return *slot;
}

void Service::forgetEndedSessionsSoon()
{
    // Not at once: whoever ended a session or removed its configuration may still hold the
    // session for the rest of this turn.
    if (forgetting_) {
        return;
    }
    forgetting_ = true;
    // The weak pointer expires when the Service and its lifetime_ are destroyed, so a task that
    // runs after that touches nothing.
    loop_.post([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) {
            forgetting_ = false;
            forgetEndedSessions();
        }
    });
}

void Service::forgetEndedSessions()
{
    // A configuration's session is kept while the configuration is (its owner and root see it
    // stopped); once both have ended, how the session ended went out with its last status event
    // and nothing else is kept of it.
    std::erase_if(sessions_, [this](const auto &entry) {
        const Session &s = *entry.second;
        // A slot is erased only when it is disconnected, has no process or channel, has no waiting
        // starts or pending messages, and its configuration is no longer stored.
        return s.status == VpnStatus::disconnected && !s.process && !s.channel && s.startsAfterStop.empty()
            && s.messages.empty() && configurations_.find(entry.first) == nullptr;
    });
}

// Any status other than disconnected counts as running here, disconnecting included.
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
    // A repeated status neither logs nor broadcasts, so hosts get no duplicate events.
    if (session.status == status) {
        return;
    }
    session.status = status;
    // connectedDate survives into disconnecting, so that event still carries when the tunnel
    // connected; a new connecting clears it.
    if (status == VpnStatus::connected) {
        session.connectedDate = clock_.wallMillis();
    } else if (status == VpnStatus::disconnected || status == VpnStatus::connecting) {
        session.connectedDate.reset();
    }
    logger_.info("configuration " + session.configuration + " is " + statusName(status));
    // Only its owner and root hear of a session: the event names the configuration.
    const std::optional<uid_t> owner = session.owner;
    // How the extension ended the session is only sent with disconnecting and disconnected events.
    const bool ending = status == VpnStatus::disconnecting || status == VpnStatus::disconnected;
    control_.broadcast(encodeEvent(StatusEvent {session.configuration, status, session.connectedDate,
                           ending ? session.ended : std::nullopt}),
        [owner](const PeerCredentials &peer) { return peer.uid == 0 || (owner && *owner == peer.uid); });
}

bool Service::sendToExtension(Session &session, const Json &frame, const std::vector<int> &passFds)
{
    // False when the session has no channel or the send fails; callers treat that as the extension
    // being unreachable.
    return session.channel && session.channel->send(frame, passFds, 2000);
}

// Order matters: authorisation first (the same answer as for an unknown configuration), then the
// options, then the shutdown check, so a stopping service does not tell a peer which
// configurations exist.
void Service::handleStart(Request &request)
{
    const auto named = decodeRequest<ConfigurationRequest>(request.body);
    const std::string *identifier = named ? &named->configuration : nullptr;
    if (identifier == nullptr || configurations_.find(*identifier) == nullptr || !mayUse(request, *identifier)) {
        replyNoSuchConfiguration(request);
        return;
    }
    // The body is decoded a second time, as a StartRequest, for its options.
    const auto starting = decodeRequest<StartRequest>(request.body);
    if (!starting) {
        replyError(request.connection, request.id, ServiceError::invalidRequest, "malformed start options");
        return;
    }
    if (shuttingDown_) {
        replyError(
            request.connection, request.id, ServiceError::extensionUnavailable, "the tunnel service is stopping");
        return;
    }
    Json options = starting->options ? toJson(*starting->options) : Json();
    Session &s = session(*identifier);
    // An already active session is not launched again; the start is answered with its current
    // status.
    if (isActive(s.status)) {
        reply(request.connection, request.id, Json {{"status", static_cast<int>(s.status)}});
        return;
    }
    // The configuration's own tunnel is still stopping: this start waits on it and is launched or
    // answered when endSession runs.
    if (s.status == VpnStatus::disconnecting) {
        if (!waitForStop(s, request, *identifier, std::move(options))) {
            logger_.info("start of " + *identifier + " waits for its stop");
        }
        return;
    }
    // One tunnel at a time, as the machine has one default route: another configuration's
    // tunnel is stopped first, and this start waits for that stop.
    for (auto &[name, other] : sessions_) {
        if (other.get() != &s && isActive(other->status) && !mayUse(request, name)) {
            replyError(request.connection, request.id, ServiceError::notAuthorised, "another user's tunnel is running");
            return;
        }
    }
    // Second pass: the first other session that is not disconnected, one that is already
    // disconnecting included, gets the waiter and is asked to stop; beginStop returns early for a
    // session that is not active.
    for (auto &[name, other] : sessions_) {
        if (other.get() != &s && other->status != VpnStatus::disconnected) {
            if (!waitForStop(*other, request, *identifier, std::move(options))) {
                logger_.info("start of " + *identifier + " stops the tunnel of " + name + " first");
            }
            beginStop(*other, StopReason::userInitiated);
            return;
        }
    }
    launch(s, options, request.connection, request.id);
}

bool Service::waitForStop(Session &stopping, const Request &request, const std::string &configuration, Json options)
{
    // The requester's uid comes from the peer credentials, which a host request carries.
    Session::Waiter waiter {request.connection, request.id, std::move(options), configuration, request.peer->uid};
    // One start per user waits: a newer one replaces it, and the replaced start is answered at
    // once with how its configuration stands, as a start that another start beat is.
    bool replacing = false;
    // A user's earlier waiter may sit on any session, so every session is searched, and the first
    // match found is replaced.
    for (auto &[name, s] : sessions_) {
        auto &waiting = s->startsAfterStop;
        auto earlier = std::find_if(waiting.begin(), waiting.end(),
            [&](const Session::Waiter &other) { return other.requester == waiter.requester; });
        if (earlier != waiting.end()) {
            const Session::Waiter replaced = std::move(*earlier);
            waiting.erase(earlier);
            auto target = sessions_.find(replaced.configuration);
            const VpnStatus status = target != sessions_.end() ? target->second->status : VpnStatus::disconnected;
            // The replaced start is answered with the status of its own target configuration,
            // which is disconnected when no slot exists for it.
            reply(replaced.connection, replaced.id, Json {{"status", static_cast<int>(status)}});
            replacing = true;
            break;
        }
    }
    // The new waiter is always appended, possibly to a different session than the one the replaced
    // waiter was on.
    stopping.startsAfterStop.push_back(std::move(waiter));
    return replacing;
}

std::size_t Service::startsWaitingForAStop() const
{
    std::size_t count = 0;
    for (const auto &[name, s] : sessions_) {
        count += s->startsAfterStop.size();
    }
    return count;
}

// Checks are repeated here because endSession also launches waiting starts, which can happen long
// after the start was accepted.
void Service::launch(Session &session, const Json &options, std::uint64_t connection, const Json &id)
{
    if (shuttingDown_) {
        replyError(connection, id, ServiceError::extensionUnavailable, "the tunnel service is stopping");
        return;
    }
    const TunnelConfiguration *configuration = configurations_.find(session.configuration);
    if (configuration == nullptr || !configuration->protocol) {
        replyError(connection, id, ServiceError::notFound, "the configuration has no packet-tunnel protocol");
        return;
    }
    if (!configuration->enabled) {
        replyError(connection, id, ServiceError::invalidRequest, "the configuration is disabled");
        return;
    }
    // The owner is fixed at launch; status events for this run go to that uid.
    session.owner = configurations_.ownerOf(session.configuration);
    const std::string &provider = configuration->protocol->providerBundleIdentifier;
    const std::string answer = registry_.activationAnswer(provider);
    // Only the answer "completed" lets the extension run; any other answer is quoted back to the
    // host.
    if (answer != "completed") {
        replyError(
            connection, id, ServiceError::extensionUnavailable, "extension " + provider + " cannot run: " + answer);
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        replyError(connection, id, ServiceError::internalError, std::string("socketpair: ") + std::strerror(errno));
        return;
    }
    // ours stays with the service as the session channel; theirs is handed to the child.
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The files the extension writes in the containers are its own before it starts, and empty:
    // one a member made in their place is set aside, and an earlier session's lines (maybe
    // another member's) are gone.
    for (const std::string &group : options_.applicationGroups) {
        // Unlike handleContainer, this renewal passes ExtensionFileLines::dropped, so an earlier
        // session's lines are removed before the extension starts.
        const std::string problems = renewExtensionFiles(options_.stateDir / "containers" / group,
            options_.extensionUid, options_.authorisedGroup, ExtensionFileLines::dropped);
        if (!problems.empty()) {
            logger_.error(problems);
        }
    }
    std::string error;
    const auto identity
        = extensionIdentity(options_.extensionUid, options_.extensionGid, options_.authorisedGroup, error);
    // When the identity cannot be resolved, no launch is tried and error already holds the reason.
    auto process = identity ? launchExtension(registry_.find(provider)->executable, *identity, theirs.get(), error)
                            : std::nullopt;
    // The service's copy of the child's end is closed whether or not the launch succeeded.
    theirs.reset();
    if (!process) {
        logger_.error(error);
        replyError(connection, id, ServiceError::extensionUnavailable, error);
        return;
    }
    logger_.info(
        "started extension " + provider + " as pid " + std::to_string(process->pid) + " for " + session.configuration);
    session.channel = std::make_unique<FrameChannel>(std::move(ours));
    session.channel->setReceiveLimits(limits::extensionFrame, 0);
    session.process = std::move(*process);
    session.applier = applierFactory_();
    session.tunPassed = false;
    const std::string name = session.configuration;
    const pid_t pid = session.process->pid;
    // Both watchers capture the configuration name rather than the Session, and look the session
    // up when they fire.
    loop_.watch(session.channel->fd(), [this, name] { readExtension(name); });
    loop_.watch(session.process->pidfd.get(), [this, name, pid] {
        auto it = sessions_.find(name);
        // The pid check ignores an exit notice that belongs to an earlier process. The process is
        // reaped and reset before endSession, so endSession does not retire it again.
        if (it != sessions_.end() && it->second->process && it->second->process->pid == pid) {
            Session &s = *it->second;
            loop_.unwatch(s.process->pidfd.get());
            ::waitpid(pid, nullptr, 0);
            s.process.reset();
            endSession(s, "the extension exited");
            removeEndedExtensionsFiles();
        }
    });

    // ended is cleared and connecting is announced, and only then is the host answered. If the
    // start call cannot be sent, the session ends, and the host, which was already told
    // connecting, then gets a disconnected event.
    session.ended.reset();
    setStatus(session, VpnStatus::connecting);
    reply(connection, id, Json {{"status", static_cast<int>(VpnStatus::connecting)}});
    // Start, stop, message and sleep calls all take their identifiers from nextCall_;
    // handleStartDone matches against startCall.
    session.startCall = nextCall_++;
    // Null options mean the start call carries no options.
    const auto startOptions = options.is_null() ? std::nullopt : propertyMapFromJson(options);
    if (!sendToExtension(session, encodeCall(StartCall {session.startCall, startOptions, *configuration->protocol}))) {
        endSession(session, "the extension cannot be reached");
        return;
    }
    // Assigning the deadline drops any earlier timer held there. The timer ends the session only
    // if it is still connecting when it fires.
    session.deadline = timers_.singleShot(options_.startDeadline, [this, name] {
        auto it = sessions_.find(name);
        if (it != sessions_.end() && it->second->status == VpnStatus::connecting) {
            endSession(*it->second, "the extension missed its start deadline");
        }
    });
}

void Service::handleStop(Request &request)
{
    const auto named = decodeRequest<ConfigurationRequest>(request.body);
    const std::string *identifier = named ? &named->configuration : nullptr;
    if (identifier == nullptr) {
        replyError(request.connection, request.id, ServiceError::invalidRequest, "missing configuration");
        return;
    }
    // A configuration is known if it is stored or still has a session slot, so a tunnel whose
    // configuration was removed while it ran can still be stopped.
    const bool known = configurations_.find(*identifier) != nullptr || sessions_.count(*identifier) != 0;
    if (!known || !mayUse(request, *identifier)) {
        replyNoSuchConfiguration(request);
        return;
    }
    // When nothing is running, the stop still succeeds with an empty answer.
    if (Session *running = runningSession(*identifier)) {
        beginStop(*running, StopReason::userInitiated);
    }
    reply(request.connection, request.id, Json::object());
}

void Service::beginStop(Session &session, StopReason reason)
{
    // Only an active session is stopped, so a session that is already disconnecting is not sent a
    // second stop call.
    if (!isActive(session.status)) {
        return;
    }
    setStatus(session, VpnStatus::disconnecting);
    session.stopCall = nextCall_++;
    // If the extension cannot be reached, the session ends at once instead of waiting out the
    // deadline.
    if (!sendToExtension(session, encodeCall(StopCall {session.stopCall, reason}))) {
        finishStop(session);
        return;
    }
    const std::string name = session.configuration;
    // The stop deadline replaces the start deadline; if it fires while the session is still
    // disconnecting, the session is ended without the extension's answer.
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
    // Pending provider messages are answered with null data before the channel goes.
    for (auto &[call, pending] : session.messages) {
        reply(pending.connection, pending.id, Json {{"data", nullptr}});
    }
    session.messages.clear();
    if (session.channel) {
        loop_.unwatch(session.channel->fd());
        // The channel is unwatched and closed before the process is retired, so the extension
        // finds its channel closed within its kill grace.
        session.channel.reset();
    }
    if (session.applier) {
        // The applier's network settings are cleared before it is dropped.
        session.applier->clear();
        session.applier.reset();
    }
    session.tunPassed = false;
    if (session.process) {
        loop_.unwatch(session.process->pidfd.get());
        retire(std::move(*session.process));
        session.process.reset();
    }
    // The disconnected event goes out only after the channel, settings and process are gone.
    setStatus(session, VpnStatus::disconnected);

    // Waiters are moved out first: launching one can make session() insert into sessions_ and can
    // add new waiters.
    std::vector<Session::Waiter> waiters = std::move(session.startsAfterStop);
    session.startsAfterStop.clear();
    for (Session::Waiter &waiter : waiters) {
        Session &target = this->session(waiter.configuration);
        // A waiter launches only if its target is disconnected and no other session runs. Once the
        // first waiter launches, its connecting session makes each later waiter be answered with a
        // status instead.
        const bool otherRunning = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto &entry) {
            return entry.second.get() != &target && entry.second->status != VpnStatus::disconnected;
        });
        if (target.status == VpnStatus::disconnected && !otherRunning) {
            launch(target, waiter.options, waiter.connection, waiter.id);
        } else {
            // An earlier waiter's start won; this one is answered with how things stand.
            reply(waiter.connection, waiter.id, Json {{"status", static_cast<int>(target.status)}});
        }
    }
    forgetEndedSessionsSoon();
    finishShutDownWhenIdle();
}

// A second call is ignored, and the first call's done is kept.
void Service::shutDown(std::function<void()> done)
{
    if (shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    shutDownDone_ = std::move(done);
    logger_.info("stopping: ending every session");
    // Names are copied first, because ending a session can insert into sessions_ while the loop
    // runs.
    std::vector<std::string> names;
    for (const auto &[name, s] : sessions_) {
        names.push_back(name);
    }
    for (const std::string &name : names) {
        auto it = sessions_.find(name);
        if (it != sessions_.end()) {
            beginStop(*it->second, StopReason::none);
        }
    }
    // With no session running, done is called from here.
    finishShutDownWhenIdle();
}

void Service::finishShutDownWhenIdle()
{
    // Waits for retired processes as well as sessions. shutDownDone_ is moved out and nulled
    // before the call, so done runs at most once.
    if (!shuttingDown_ || !shutDownDone_ || !retired_.empty()) {
        return;
    }
    for (const auto &[name, s] : sessions_) {
        if (s->status != VpnStatus::disconnected || s->process) {
            return;
        }
    }
    logger_.info("every session has ended");
    auto done = std::move(shutDownDone_);
    shutDownDone_ = nullptr;
    done();
}

void Service::retire(ExtensionProcess process)
{
    // The extension leaves on its own once its channel is closed; it is killed after a grace.
    const pid_t pid = process.pid;
    const int pidfd = process.pidfd.get();
    // The SIGKILL timer is owned by the Retired entry and goes away with that entry when reap
    // erases it.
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
    // Stops watching the pidfd, reaps the child and drops its entry, then checks whether the ended
    // extensions' files can be removed and whether shutdown can finish.
    loop_.unwatch(it->second.process.pidfd.get());
    ::waitpid(pid, nullptr, 0);
    retired_.erase(it);
    removeEndedExtensionsFiles();
    finishShutDownWhenIdle();
}

void Service::handleProviderMessage(Request &request)
{
    const auto message = decodeRequest<ProviderMessageRequest>(request.body);
    const std::string *identifier = message ? &message->configuration : nullptr;
    if (identifier == nullptr) {
        replyError(request.connection, request.id, ServiceError::invalidRequest, "malformed provider message");
        return;
    }
    // The extension's answers carry its tunnel's destinations and it fetches what a message asks.
    if (!mayUse(request, *identifier)) {
        replyNoSuchConfiguration(request);
        return;
    }
    auto it = sessions_.find(*identifier);
    // With no channel or no active session, the host gets null data rather than an error.
    if (it == sessions_.end() || !it->second->channel || !isActive(it->second->status)) {
        reply(request.connection, request.id, Json {{"data", nullptr}});
        return;
    }
    Session &s = *it->second;
    const std::uint64_t call = nextCall_++;
    if (!sendToExtension(s, encodeCall(MessageCall {call, message->data}))) {
        reply(request.connection, request.id, Json {{"data", nullptr}});
        return;
    }
    const std::string name = s.configuration;
    // After providerMessageLimit the host is answered with null data and the call is forgotten; a
    // later reply from the extension then finds no entry and is dropped.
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
    // Pending messages are keyed by call id, which handleMessageReply uses to find the host to
    // answer.
    s.messages[call] = Session::PendingMessage {request.connection, request.id, std::move(limit)};
}

void Service::systemWillSleep()
{
    for (auto &[name, s] : sessions_) {
        // Only connected sessions with a channel are told; the sleep call takes an id from the
        // counter, and its done is ignored.
        if (s->channel && s->status == VpnStatus::connected) {
            (void)sendToExtension(*s, Json {{"call", calls::sleep}, {"id", nextCall_++}});
        }
    }
}

void Service::systemDidWake()
{
    for (auto &[name, s] : sessions_) {
        // The wake call carries no id, and no answer is expected.
        if (s->channel && s->status == VpnStatus::connected) {
            (void)sendToExtension(*s, Json {{"call", calls::wake}});
        }
    }
}

// Extension requests.

void Service::handleStartDone(Request &request)
{
    // Extension requests arrive with request.session set to the session whose channel they came
    // over.
    Session &s = *request.session;
    const auto done = decodeRequest<CallDone>(request.body);
    // When decoding fails, the call id is read from the raw body, so a malformed answer to the
    // current start still ends the session.
    const std::uint64_t call = done ? done->call : request.body.value("call", std::uint64_t {0});
    if (s.status != VpnStatus::connecting || call != s.startCall) {
        return;
    }
    if (!done || done->error) {
        // ended is set before endSession, so the disconnected event carries it; it stays empty
        // when the domain is too long or the answer was malformed.
        s.ended = done ? sessionEndOf(*done->error) : std::nullopt;
        endSession(
            s, "the extension failed to start: " + (done ? done->error->message : std::string("malformed error")));
        return;
    }
    // Cancels the start deadline before marking the session connected.
    s.deadline.reset();
    setStatus(s, VpnStatus::connected);
}

void Service::handleStopDone(Request &request)
{
    Session &s = *request.session;
    const auto done = decodeRequest<CallDone>(request.body);
    // A stale or malformed stop answer is ignored, and the stop deadline then ends the session.
    if (s.status == VpnStatus::disconnecting && done && done->call == s.stopCall) {
        finishStop(s);
    }
}

void Service::handleMessageReply(Request &request)
{
    Session &s = *request.session;
    const auto answer = decodeRequest<MessageReply>(request.body);
    auto it = answer ? s.messages.find(answer->call) : s.messages.end();
    if (it == s.messages.end()) {
        return;
    }
    // Data is base64-encoded for the host; a reply without data is answered with null.
    const Json data = answer->data ? Json(base64Encode(*answer->data)) : Json();
    const auto connection = it->second.connection;
    const Json id = it->second.id;
    s.messages.erase(it);
    reply(connection, id, Json {{"data", data}});
}

// Answers to sleep calls need no action.
void Service::handleSleepDone(Request &) { }

void Service::handleSetNetworkSettings(Request &request)
{
    Session &s = *request.session;
    // Every answer is a reply frame echoing the request id, with a null error on success, and it
    // may carry descriptors.
    auto answer = [&](std::optional<Error> error, const std::vector<int> &fds = {}) {
        Json frame {{"reply", request.id}};
        frame["error"] = error ? toJson(*error) : Json();
        if (!sendToExtension(s, frame, fds)) {
            logger_.error("cannot answer the extension of " + s.configuration);
        }
    };
    // Settings are refused once the session has ended or has no applier.
    if (s.status == VpnStatus::disconnected || !s.applier) {
        answer(serviceError(ServiceError::settingsRefused, "the tunnel is not running"));
        return;
    }
    const auto asked = decodeRequest<SettingsRequest>(request.body);
    if (!asked) {
        answer(serviceError(ServiceError::settingsRefused, "malformed network settings"));
        return;
    }
    // A request without settings clears them, and the next successful apply passes the device
    // queues again.
    if (!asked->settings) {
        s.applier->clear();
        s.tunPassed = false;
        logger_.info("cleared the network settings of " + s.configuration);
        answer(std::nullopt);
        return;
    }
    const auto &settings = asked->settings;
    // The settings are checked against the extension's uid before anything is applied.
    if (auto problem = checkNetworkSettings(*settings, options_.extensionUid)) {
        answer(serviceError(ServiceError::settingsRefused, *problem));
        return;
    }
    auto result = s.applier->apply(*settings, options_.extensionUid);
    if (!result.ok()) {
        logger_.error("applying the network settings of " + s.configuration + " failed: " + result.error);
        Error error = serviceError(ServiceError::settingsRefused, result.error);
        // A non-zero code from the applier replaces the service error's code.
        if (result.errorCode != 0) {
            error.code = result.errorCode;
        }
        answer(error);
        return;
    }
    // Every queue of the device goes with the first answer, the first queue first (the packet
    // flow's descriptor): the extension's user may not be allowed to attach queues itself.
    UniqueFd tun(result.tunFd);
    // The queues go only with the first successful apply since the last clear or launch; later
    // applies answer with no descriptors.
    if (!s.tunPassed) {
        std::vector<int> queues {tun.get()};
        for (const UniqueFd &queue : result.furtherQueues) {
            queues.push_back(queue.get());
        }
        answer(std::nullopt, queues);
        s.tunPassed = true;
    } else {
        answer(std::nullopt);
    }
}

void Service::handleCancel(Request &request)
{
    Session &s = *request.session;
    const auto cancel = decodeRequest<CancelRequest>(request.body);
    const auto error = cancel ? cancel->error : std::nullopt;
    logger_.info("the extension of " + s.configuration + " cancelled its tunnel"
        + (error ? ": " + error->message : std::string()));
    // How the tunnel ended is recorded only while the session is active.
    if (isActive(s.status)) {
        s.ended = error ? sessionEndOf(*error) : std::nullopt;
    }
    // beginStop does nothing for a session that is not active, so a cancel during a stop does not
    // send a second stop.
    beginStop(s, StopReason::providerFailed);
}

} // namespace kelvra::netext
