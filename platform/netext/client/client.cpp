/*
 * Speaks a JSON-frame protocol with a local tunnel service over a Unix stream socket, through one
 * FrameChannel that connect opens on demand. Each request is stamped with a fresh id, and its
 * reply callback waits in pending_ until processIncoming reads a frame naming that id.
 * processIncoming is driven by pollOnce or by whoever watches the fd handed to the socket watcher;
 * the same loop turns status and configuration-changed events into a per-identifier status cache
 * and observer calls. A failed send or read goes through lostService, which fails every waiting
 * reply and marks running tunnels disconnected. Callbacks leave through deliver, outside mutex_.
 */
#include "kelvra/netext/client.h"

#include "kelvra/netext/protocol.h"
#include "kelvra/netext/wire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvra::netext {

using Json = nlohmann::json;

namespace {

// Generic failure in the client's error domain, always code 1, used for protocol-level problems
// rather than for an unreachable socket.
Error clientError(const std::string &message)
{
    return Error {NetextClient::errorDomain, 1, message};
}

// Why the socket could not be reached, from the failed connect's errno.
Error unreachableError(const std::string &message, int errorNumber)
{
    // Only permission errors point at socket access rights; every other errno, including 0, is
    // reported as the service not running.
    const bool denied = errorNumber == EACCES || errorNumber == EPERM;
    return Error {NetextClient::errorDomain,
        denied ? NetextClient::serviceAccessDeniedCode : NetextClient::serviceNotRunningCode, message};
}

} // namespace

// An empty executor is allowed: deliver then runs callbacks inline on the calling thread.
NetextClient::NetextClient(std::string socketPath, Executor executor)
    : socketPath_(std::move(socketPath))
    , executor_(std::move(executor))
{
}

NetextClient::~NetextClient() = default;

// Returns true at once while a channel exists. On success it tells the socket watcher the new fd
// and, only on a reconnect, signals every configuration observer; both happen after mutex_ is
// released. On failure no channel is left, the reason goes to error when given, and it returns
// false.
bool NetextClient::connect(std::string *error)
{
    std::function<void(int)> watcher;
    std::vector<ConfigurationObserver> observers;
    bool reconnected = false;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (channel_) {
            return true;
        }
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // sun_path also needs room for the terminating NUL, so a path exactly as long as the array
        // (108 bytes on Linux) is refused.
        if (socketPath_.size() >= sizeof(address.sun_path)) {
            if (error)
                *error = "socket path too long";
            return false;
        }
        // size + 1 copies the NUL along with the path.
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.valid() || ::connect(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            // The caller may read why from errno.
            const int why = errno;
            if (error)
                *error = "cannot reach the tunnel service at " + socketPath_ + ": " + std::strerror(why);
            // Building the message can allocate and so change errno; the saved value is restored
            // for request, which maps it to an error code.
            errno = why;
            return false;
        }
        // Configurations carry credentials: they go only to a service run by root (or by this
        // user), never to whatever another user bound at the socket's path.
        ucred peer {};
        socklen_t length = sizeof(peer);
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
            || (peer.uid != 0 && peer.uid != ::geteuid())) {
            if (error)
                *error = "the tunnel service at " + socketPath_ + " is not run by root";
            return false;
        }
        // channel_ is set only here, after the peer check, so a peer that fails the check is never
        // used by the other methods.
        channel_ = std::make_unique<FrameChannel>(std::move(socket));
        fd = channel_->fd();
        watcher = socketWatcher_;
        // everConnected_ tells the first connection from later ones; only later ones signal
        // configuration observers, because before the first one nothing can have been loaded.
        reconnected = everConnected_;
        everConnected_ = true;
        // Observers are copied under the lock and called after it is released, so a callback that
        // calls back into the client never runs while mutex_ is held.
        if (reconnected) {
            for (auto &[token, observer] : configurationObservers_)
                observers.push_back(observer);
        }
    }
    if (watcher) {
        watcher(fd);
    }
    // The service may have restarted meanwhile: what was loaded before may be stale.
    for (auto &observer : observers) {
        deliver(observer);
    }
    return true;
}

bool NetextClient::connected() const
{
    std::lock_guard lock(mutex_);
    return channel_ != nullptr;
}

// Stores the watcher and, if a channel is already open, reports its fd at once, so a watcher
// installed after connecting still learns it. An empty function clears the watcher.
void NetextClient::setSocketWatcher(std::function<void(int)> watcher)
{
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        socketWatcher_ = std::move(watcher);
        fd = channel_ ? channel_->fd() : -1;
    }
    if (fd >= 0 && socketWatcher_) {
        socketWatcher_(fd);
    }
}

int NetextClient::fd() const
{
    std::lock_guard lock(mutex_);
    return channel_ ? channel_->fd() : -1;
}

// The single exit for callbacks: through the executor when one is set, else inline, in which case
// a failure reply can run before request returns.
void NetextClient::deliver(std::function<void()> task)
{
    if (executor_) {
        executor_(std::move(task));
    } else {
        task();
    }
}

// Stamps body with the next id and stores a copy of reply in pending_, so the original is still at
// hand for the second attempt or the final failure. A failed connect is answered at once with
// unreachableError and ends the call. Example: a service restarted while idle makes the first send
// fail; lostService drops the old channel, the second attempt connects anew, and the caller only
// sees the eventual reply.
void NetextClient::request(Json body, Reply reply)
{
    // A connection the service closed unnoticed fails at the first send; one fresh connection
    // is then tried before the request fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        // Cleared so failures that set no errno, such as a path that is too long, map to the
        // not-running code instead of a stale value.
        errno = 0;
        if (!connect(&error)) {
            const Error unreachable = unreachableError(error, errno);
            deliver([reply = std::move(reply), unreachable] { reply(unreachable, Json()); });
            return;
        }
        bool sent = false;
        {
            std::lock_guard lock(mutex_);
            if (channel_) {
                const std::uint64_t id = nextId_++;
                body["id"] = id;
                pending_[id] = reply;
                // Erasing the entry on failure keeps lostService, which runs next, from answering
                // this reply a second time while the retry is still pending.
                sent = channel_->send(body);
                if (!sent) {
                    pending_.erase(id);
                }
            }
        }
        if (sent) {
            return;
        }
        lostService();
    }
    // Reached only when neither attempt could send.
    deliver([reply = std::move(reply)] { reply(clientError("the tunnel service is gone"), Json()); });
}

// Waits up to timeoutMs without holding mutex_ (a negative value waits without limit, as poll
// does), then handles what arrived. A hang-up or error also counts as an event, so processIncoming
// sees the closed socket and calls lostService. Returns false when not connected, on timeout, or
// when poll fails.
bool NetextClient::pollOnce(int timeoutMs)
{
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (!channel_) {
            return false;
        }
        fd = channel_->fd();
    }
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    processIncoming();
    return true;
}

// Reads whatever the channel yields while holding the lock, then handles the frames unlocked, in
// arrival order.
void NetextClient::processIncoming()
{
    std::vector<Frame> frames;
    FrameChannel::ReadResult result = FrameChannel::ReadResult::ok;
    {
        std::lock_guard lock(mutex_);
        if (!channel_) {
            return;
        }
        result = channel_->receive(frames);
    }
    // Frames read before a close or read failure are still handled before lostService runs, so
    // replies that made it through get their real answer rather than the gone error.
    for (Frame &frame : frames) {
        const Json &json = frame.json;
        if (json.contains("reply")) {
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                // A reply id that is not an unsigned number, or that names no waiting request, is
                // dropped without any callback.
                auto it = json["reply"].is_number_unsigned() ? pending_.find(json["reply"].get<std::uint64_t>())
                                                             : pending_.end();
                if (it == pending_.end()) {
                    continue;
                }
                reply = std::move(it->second);
                pending_.erase(it);
            }
            std::optional<Error> error;
            if (json.contains("error")) {
                // An error field that errorFromJson cannot read still fails the request, with a
                // client-side message in place of the service's.
                error = errorFromJson(json["error"]).value_or(clientError("malformed error from the tunnel service"));
            }
            // Callers always get a JSON object: a missing or non-object result becomes an empty
            // object.
            Json answer = json.contains("result") && json["result"].is_object() ? json["result"] : Json::object();
            deliver([reply = std::move(reply), error, answer = std::move(answer)] { reply(error, answer); });
            continue;
        }
        const std::string event = json.value("event", std::string());
        if (event == events::status) {
            if (auto decoded = decodeStatusEvent(json)) {
                // notify is true, so status observers hear of it, and the end reason from the
                // event replaces the cached one.
                updateStatus(decoded->configuration, decoded->status, decoded->connectedDate, true, decoded->ended);
            }
        } else if (event == events::configurationChanged) {
            // The event carries no data here; observers are only told to reload.
            std::vector<ConfigurationObserver> observers;
            {
                std::lock_guard lock(mutex_);
                for (auto &[token, observer] : configurationObservers_)
                    observers.push_back(observer);
            }
            for (auto &observer : observers) {
                deliver(observer);
            }
        }
    }
    if (result != FrameChannel::ReadResult::ok) {
        lostService();
    }
}

// Holds the lock only to detach state: the channel is dropped, pending_ is emptied into a local
// map, and identifiers whose cached status is neither disconnected nor invalid are noted. After
// that the watcher hears -1, each waiting reply fails with the gone error, and the noted tunnels
// are set disconnected with status observers told, because no service remains to report their end.
void NetextClient::lostService()
{
    std::map<std::uint64_t, Reply> pending;
    std::vector<std::string> active;
    std::function<void(int)> watcher;
    {
        std::lock_guard lock(mutex_);
        channel_.reset();
        pending.swap(pending_);
        watcher = socketWatcher_;
        for (const auto &[identifier, cached] : cache_) {
            if (cached.status != VpnStatus::disconnected && cached.status != VpnStatus::invalid) {
                active.push_back(identifier);
            }
        }
    }
    if (watcher) {
        watcher(-1);
    }
    for (auto &[id, reply] : pending) {
        deliver([reply = std::move(reply)] { reply(clientError("the tunnel service is gone"), Json()); });
    }
    for (const std::string &identifier : active) {
        updateStatus(identifier, VpnStatus::disconnected, std::nullopt, true);
    }
}

// Writes the cache entry for identifier, creating it if needed, and tells every status observer
// only when notify is set; the load paths pass false, events and lostService pass true.
void NetextClient::updateStatus(const std::string &identifier, VpnStatus status,
    std::optional<std::int64_t> connectedDate, bool notify, std::optional<SessionEnd> ended)
{
    std::vector<StatusObserver> observers;
    {
        std::lock_guard lock(mutex_);
        auto &cached = cache_[identifier];
        // A loaded configuration tells no end: what an event told stays while the status does.
        if (!notify && !ended && cached.status == status) {
            // Example: an event recorded disconnected with an end reason; a later list load also
            // says disconnected and gives no end, so the reason is kept. A load saying connected
            // replaces the entry and drops the reason.
            ended = cached.ended;
        }
        cached = CachedStatus {status, connectedDate, ended};
        if (notify) {
            for (auto &[token, observer] : statusObservers_)
                observers.push_back(observer);
        }
    }
    for (auto &observer : observers) {
        deliver([observer, identifier, status] { observer(identifier, status); });
    }
}

// An identifier never cached reads as invalid.
VpnStatus NetextClient::status(const std::string &identifier) const
{
    std::lock_guard lock(mutex_);
    auto it = cache_.find(identifier);
    return it == cache_.end() ? VpnStatus::invalid : it->second.status;
}

std::optional<std::int64_t> NetextClient::connectedDateMillis(const std::string &identifier) const
{
    std::lock_guard lock(mutex_);
    auto it = cache_.find(identifier);
    return it == cache_.end() ? std::nullopt : it->second.connectedDate;
}

std::optional<SessionEnd> NetextClient::sessionEnd(const std::string &identifier) const
{
    std::lock_guard lock(mutex_);
    auto it = cache_.find(identifier);
    return it == cache_.end() ? std::nullopt : it->second.ended;
}

// Both observer kinds draw tokens from one counter, so a token names at most one observer and
// removeObserver can erase it from both maps without knowing its kind.
int NetextClient::addStatusObserver(StatusObserver observer)
{
    std::lock_guard lock(mutex_);
    statusObservers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

int NetextClient::addConfigurationObserver(ConfigurationObserver observer)
{
    std::lock_guard lock(mutex_);
    configurationObservers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void NetextClient::removeObserver(int token)
{
    std::lock_guard lock(mutex_);
    statusObservers_.erase(token);
    configurationObservers_.erase(token);
}

// Each listed configuration's status is cached without notifying observers. One malformed item
// fails the whole call with no list, though items before it have already updated the cache.
void NetextClient::loadAllConfigurations(ConfigurationsLoaded done)
{
    request(Json {{"request", requests::list}},
        [this, done = std::move(done)](std::optional<Error> error, const Json &result) {
            if (error) {
                done(error, {});
                return;
            }
            std::vector<TunnelConfiguration> list;
            const Json &items = result.contains("configurations") ? result["configurations"] : Json();
            if (!items.is_array()) {
                done(clientError("malformed configuration list"), {});
                return;
            }
            for (const Json &item : items) {
                auto configuration = configurationFromJson(item);
                if (!configuration) {
                    done(clientError("malformed configuration in the list"), {});
                    return;
                }
                updateStatus(
                    configuration->identifier, configuration->status, configuration->connectedDateMillis, false);
                list.push_back(std::move(*configuration));
            }
            done(std::nullopt, std::move(list));
        });
}

// The status returned with the configuration is cached before done runs, so status() agrees with
// what the caller receives.
void NetextClient::loadConfiguration(const std::string &identifier, ConfigurationLoaded done)
{
    request(encodeRequest(requests::load, ConfigurationRequest {identifier}),
        [this, done = std::move(done)](std::optional<Error> error, const Json &result) {
            if (error) {
                done(error, std::nullopt);
                return;
            }
            auto configuration
                = result.contains("configuration") ? configurationFromJson(result["configuration"]) : std::nullopt;
            if (!configuration) {
                done(clientError("malformed configuration"), std::nullopt);
                return;
            }
            updateStatus(configuration->identifier, configuration->status, configuration->connectedDateMillis, false);
            done(std::nullopt, std::move(configuration));
        });
}

// done receives the configuration as the service returns it, not the one passed in.
void NetextClient::saveConfiguration(const TunnelConfiguration &configuration, ConfigurationLoaded done)
{
    request(encodeRequest(SaveRequest {configuration}),
        [this, done = std::move(done)](std::optional<Error> error, const Json &result) {
            if (error) {
                done(error, std::nullopt);
                return;
            }
            auto saved
                = result.contains("configuration") ? configurationFromJson(result["configuration"]) : std::nullopt;
            if (!saved) {
                done(clientError("malformed configuration"), std::nullopt);
                return;
            }
            updateStatus(saved->identifier, saved->status, saved->connectedDateMillis, false);
            done(std::nullopt, std::move(saved));
        });
}

void NetextClient::removeConfiguration(const std::string &identifier, Done done)
{
    request(encodeRequest(requests::remove, ConfigurationRequest {identifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

void NetextClient::startTunnel(const std::string &identifier, const std::optional<PropertyMap> &options, Done done)
{
    request(encodeRequest(StartRequest {identifier, options}),
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

// Of these commands only stopTunnel checks done, so only here may done be empty.
void NetextClient::stopTunnel(const std::string &identifier, Done done)
{
    request(encodeRequest(requests::stop, ConfigurationRequest {identifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &) {
            if (done)
                done(error);
        });
}

// A missing or null data field is a success with no bytes; a non-string value or undecodable
// base64 is an error.
void NetextClient::sendProviderMessage(const std::string &identifier, const Bytes &message, MessageAnswered done)
{
    request(encodeRequest(ProviderMessageRequest {identifier, message}),
        [done = std::move(done)](std::optional<Error> error, const Json &result) {
            if (error) {
                done(error, std::nullopt);
                return;
            }
            const Json &data = result.contains("data") ? result["data"] : Json();
            if (data.is_null()) {
                done(std::nullopt, std::nullopt);
                return;
            }
            auto bytes = data.is_string() ? base64Decode(data.get_ref<const std::string &>()) : std::nullopt;
            if (!bytes) {
                done(clientError("malformed provider message reply"), std::nullopt);
                return;
            }
            done(std::nullopt, std::move(bytes));
        });
}

// done always gets a string: an error becomes "failed:<code>:<message>", e.g. code 3 with message
// "denied" gives "failed:3:denied", and a reply without a string answer gives "failed:1:malformed
// answer".
void NetextClient::activateExtension(const std::string &identifier, ActivationAnswered done)
{
    request(encodeRequest(requests::activate, ExtensionRequest {identifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &result) {
            if (error) {
                done("failed:" + std::to_string(error->code) + ":" + error->message);
                return;
            }
            done(result.contains("answer") && result["answer"].is_string() ? result["answer"].get<std::string>()
                                                                           : std::string("failed:1:malformed answer"));
        });
}

// Any error, or a reply without a string path, yields nullopt; the error itself is not passed on.
void NetextClient::containerPath(const std::string &groupIdentifier, ContainerFound done)
{
    request(encodeRequest(ContainerRequest {groupIdentifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &result) {
            if (error || !result.contains("path") || !result["path"].is_string()) {
                done(std::nullopt);
                return;
            }
            done(result["path"].get<std::string>());
        });
}

// The result is handed over undecoded together with the error, if any.
void NetextClient::serviceStatus(JsonAnswered done)
{
    request(Json {{"request", requests::status}},
        [done = std::move(done)](std::optional<Error> error, const Json &result) { done(error, result); });
}

void NetextClient::listExtensions(JsonAnswered done)
{
    request(Json {{"request", requests::listExtensions}},
        [done = std::move(done)](std::optional<Error> error, const Json &result) { done(error, result); });
}

void NetextClient::registerExtension(const std::string &identifier, const std::string &executable, Done done)
{
    request(encodeRequest(RegisterRequest {identifier, executable}),
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

void NetextClient::unregisterExtension(const std::string &identifier, Done done)
{
    request(encodeRequest(requests::unregisterExtension, ExtensionRequest {identifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

void NetextClient::approveExtension(const std::string &identifier, Done done)
{
    request(encodeRequest(requests::approve, ExtensionRequest {identifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

void NetextClient::revokeExtension(const std::string &identifier, Done done)
{
    request(encodeRequest(requests::revoke, ExtensionRequest {identifier}),
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

void NetextClient::cleanup(Done done)
{
    request(Json {{"request", requests::cleanup}},
        [done = std::move(done)](std::optional<Error> error, const Json &) { done(error); });
}

} // namespace kelvra::netext
