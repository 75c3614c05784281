/*
 * Keeps one packet-tunnel configuration for the provider bundle identifier in step with the
 * network-extension service, and starts, stops and messages the tunnel through it. Gated
 * operations (load, save, start, stop, settled) take `gate_` in turn, so each sees the
 * configuration the one before it left in `configuration_`. `create` begins the first load and
 * fills the group container path. `reload` installs service observers that reload or re-report
 * status through the status callback. Status, session end and connected date are read live from
 * the service by the kept configuration's identifier rather than from the stored copy.
 */
#include "packet_tunnel_manager.h"

#include "kelvra/async/task.h"
#include "kelvra/system/utf8.h"
#include "plugin_debug_log.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace morvane_vless_linux {

namespace {

using kelvra::netext::Error;
using kelvra::netext::PropertyList;
using kelvra::netext::PropertyMap;
using kelvra::netext::TunnelConfiguration;
using kelvra::netext::TunnelProviderProtocol;

// One answer of the client, to be awaited. The awaiting code binds the latch's waiter to a local
// before awaiting it: no temporary of the awaited expression outlives a suspension.
template <typename T> using Pending = std::shared_ptr<kelvra::async::detail::Latch<T>>;
// A fresh latch per request; the client callback resolves it and the caller awaits a waiter bound
// to a local.
template <typename T> Pending<T> pending()
{
    return kelvra::async::detail::Latch<T>::create();
}

using LoadedOne = std::pair<std::optional<Error>, std::optional<TunnelConfiguration>>;
using LoadedAll = std::pair<std::optional<Error>, std::vector<TunnelConfiguration>>;
using Answered = std::pair<std::optional<Error>, std::optional<Bytes>>;

const char *flag(bool value)
{
    return value ? "true" : "false";
}

// Absent millis print as "nil"; otherwise they are taken as milliseconds from the wall clock's
// epoch.
std::string dateText(std::optional<std::int64_t> millis)
{
    if (!millis) {
        return "nil";
    }
    return isoTimestamp(kelvra::Clock::WallTime(std::chrono::milliseconds(*millis)));
}

// The separator is added only once `joined` is non-empty, so {"a","b"} with "," gives "a,b", while
// {"", "b"} gives "b".
std::string join(const std::vector<std::string> &items, std::string_view separator)
{
    std::string joined;
    for (const auto &item : items) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += item;
    }
    return joined;
}

PropertyList textList(const std::vector<std::string> &items)
{
    PropertyList list;
    for (const auto &item : items) {
        list.emplace_back(item);
    }
    return list;
}

// A stored list of texts; empty when missing or holding anything else.
std::vector<std::string> storedTexts(const PropertyMap &map, const std::string &key)
{
    auto found = map.find(key);
    if (found == map.end() || found->second.list() == nullptr) {
        return {};
    }
    std::vector<std::string> texts;
    for (const auto &item : *found->second.list()) {
        // One non-text item empties the whole result rather than being skipped.
        if (item.text() == nullptr) {
            return {};
        }
        texts.push_back(*item.text());
    }
    return texts;
}

// A service error as the bridge passes it on; an unreachable service keeps why it was.
[[noreturn]] void throwTunnelError(const Error &error)
{
    using kelvra::netext::NetextClient;
    // Only the service-not-running and access-denied codes of the client's own error domain become
    // `TunnelServiceUnreachable`, whose flag is true just for access denied; every other error,
    // whatever its domain, becomes a plain `TunnelError` carrying the message.
    if (error.domain == NetextClient::errorDomain
        && (error.code == NetextClient::serviceNotRunningCode || error.code == NetextClient::serviceAccessDeniedCode)) {
        throw TunnelServiceUnreachable(error.message, error.code == NetextClient::serviceAccessDeniedCode);
    }
    throw TunnelError(error.message);
}

// Resolves with the service's error and/or configuration for one identifier; the caller awaits the
// result.
Pending<LoadedOne> loadOne(kelvra::netext::NetextClient &client, const std::string &identifier)
{
    auto loaded = pending<LoadedOne>();
    client.loadConfiguration(identifier, [loaded](std::optional<Error> error, std::optional<TunnelConfiguration> one) {
        loaded->resolve({std::move(error), std::move(one)});
    });
    return loaded;
}

Pending<LoadedOne> saveOne(kelvra::netext::NetextClient &client, const TunnelConfiguration &configuration)
{
    auto saved = pending<LoadedOne>();
    client.saveConfiguration(
        configuration, [saved](std::optional<Error> error, std::optional<TunnelConfiguration> one) {
            saved->resolve({std::move(error), std::move(one)});
        });
    return saved;
}

} // namespace

// Gives -1 when there is no configuration, otherwise the enum's integer, for the log lines.
int statusNumber(std::optional<VpnStatus> status)
{
    return status ? static_cast<int>(*status) : -1;
}

bool isActive(std::optional<VpnStatus> status)
{
    // An empty optional compares unequal to every value, so no configuration counts as inactive.
    return status == VpnStatus::connecting || status == VpnStatus::connected || status == VpnStatus::reasserting;
}

std::shared_ptr<PacketTunnelManager> PacketTunnelManager::create(
    kelvra::netext::NetextClient &client, const kelvra::Clock &clock, kelvra::TimerSource &timers, Options options)
{
    // The weak pointer below keeps the container callback from holding the manager alive.
    std::shared_ptr<PacketTunnelManager> manager(new PacketTunnelManager(client, clock, timers, std::move(options)));
    std::weak_ptr<PacketTunnelManager> weak = manager;
    // With no group identifier the container is never looked up, and `readSharedDebugLog` works
    // from the initial value of `container_`.
    if (!manager->options_.groupIdentifier.empty()) {
        client.containerPath(manager->options_.groupIdentifier, [weak](std::optional<std::string> path) {
            if (auto self = weak.lock(); self && path) {
                self->container_ = std::filesystem::path(*path);
            }
        });
    }
    // The first load starts here and queues on the gate, so later gated operations act on what it
    // loads.
    kelvra::async::detach(manager->reload());
    return manager;
}

PacketTunnelManager::PacketTunnelManager(
    kelvra::netext::NetextClient &client, const kelvra::Clock &clock, kelvra::TimerSource &timers, Options options)
    : client_(client)
    , clock_(clock)
    , timers_(timers)
    , options_(std::move(options))
{
}

PacketTunnelManager::~PacketTunnelManager()
{
    // The observers hold only weak pointers, but unregistering stops the client from calling them
    // at all.
    removeObservers();
}

void PacketTunnelManager::removeObservers()
{
    for (int token : observerTokens_) {
        client_.removeObserver(token);
    }
    observerTokens_.clear();
}

std::optional<VpnStatus> PacketTunnelManager::status() const
{
    if (!configuration_) {
        return std::nullopt;
    }
    if (configuration_->identifier.empty()) {
        // A configuration created by `saveHeld` but not yet saved by the service has an empty
        // identifier.
        return VpnStatus::invalid; // created here, never saved
    }
    return client_.status(configuration_->identifier);
}

std::optional<kelvra::netext::SessionEnd> PacketTunnelManager::sessionEnd() const
{
    if (!configuration_ || configuration_->identifier.empty()) {
        return std::nullopt;
    }
    return client_.sessionEnd(configuration_->identifier);
}

std::optional<kelvra::Clock::WallTime> PacketTunnelManager::connectedDate() const
{
    if (!configuration_ || configuration_->identifier.empty()) {
        return std::nullopt;
    }
    // Milliseconds from the wall clock's epoch, converted the same way as in `dateText`.
    auto millis = client_.connectedDateMillis(configuration_->identifier);
    if (!millis) {
        return std::nullopt;
    }
    return kelvra::Clock::WallTime(std::chrono::milliseconds(*millis));
}

void PacketTunnelManager::setStatusCallback(StatusCallback callback)
{
    statusCallback_ = std::move(callback);
}

void PacketTunnelManager::notifyStatus()
{
    if (statusCallback_) {
        // The status is read at notification time, not taken from whatever event caused the call.
        statusCallback_(status());
    }
}

QCoro::Task<> PacketTunnelManager::reload()
{
    // Held for the whole coroutine, since a detached caller may drop its last reference while this
    // one is suspended.
    auto keepAlive = shared_from_this();
    // Dropping the old tokens first keeps a repeated reload from registering each observer twice.
    removeObservers();
    co_await loadAndKeep();
    pluginDebug(std::string("Reloaded tunnel manager exists=") + flag(configuration_.has_value())
        + " status=" + std::to_string(statusNumber(status())));
    // Sent only after the load, so the callback sees the status of the configuration that was just
    // kept.
    notifyStatus();

    std::weak_ptr<PacketTunnelManager> weak = keepAlive;
    observerTokens_.push_back(client_.addConfigurationObserver([weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        pluginDebug("NEVPNConfigurationChange received currentStatus=" + std::to_string(statusNumber(self->status())));
        // The weak pointer is passed as an argument, not captured: arguments are copied into the
        // coroutine frame, while captures live in the lambda object, which is gone after this
        // statement.
        kelvra::async::detach([](std::weak_ptr<PacketTunnelManager> weakSelf) -> QCoro::Task<> {
            auto manager = weakSelf.lock();
            if (!manager) {
                co_return;
            }
            co_await manager->loadAndKeep();
            pluginDebug(
                "NEVPNConfigurationChange reload complete status=" + std::to_string(statusNumber(manager->status())));
            manager->notifyStatus();
        }(weak));
    }));
    // Both arguments are ignored; whichever configuration changed, the reported status is
    // recomputed from the kept configuration's identifier.
    observerTokens_.push_back(client_.addStatusObserver([weak](const std::string &, VpnStatus) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        pluginDebug("NEVPNStatusDidChange status=" + std::to_string(statusNumber(self->status())));
        self->notifyStatus();
    }));
}

// Loads under the gate but returns the result without replacing `configuration_`.
QCoro::Task<std::optional<TunnelConfiguration>> PacketTunnelManager::loadTunnelProviderManager()
{
    auto keepAlive = shared_from_this();
    // The hold releases the gate when this coroutine ends.
    auto hold = co_await gate_.acquire();
    auto loaded = co_await loadHeld();
    co_return loaded;
}

QCoro::Task<> PacketTunnelManager::loadAndKeep()
{
    auto keepAlive = shared_from_this();
    auto hold = co_await gate_.acquire();
    auto loaded = co_await loadHeld();
    configuration_ = std::move(loaded); // before the next operation gets the gate
}

// Expects the gate to be held by the caller; it may remove and load configurations, which must not
// interleave with saves or starts.
QCoro::Task<std::optional<TunnelConfiguration>> PacketTunnelManager::loadHeld()
{
    auto allLoaded = pending<LoadedAll>();
    client_.loadAllConfigurations([allLoaded](std::optional<Error> error, std::vector<TunnelConfiguration> list) {
        allLoaded->resolve({std::move(error), std::move(list)});
    });
    auto allWait = allLoaded->wait();
    auto all = co_await allWait;
    // A listing error yields no configuration, which callers cannot tell apart from none existing.
    if (all.first) {
        pluginDebug("Error loading tunnel provider manager: " + all.first->message);
        co_return std::nullopt;
    }
    pluginDebug("Loaded " + std::to_string(all.second.size()) + " tunnel manager(s) from preferences");

    std::vector<TunnelConfiguration> selected;
    // Only configurations whose protocol names this provider are considered; others are left
    // alone.
    for (auto &configuration : all.second) {
        if (configuration.protocol
            && configuration.protocol->providerBundleIdentifier == options_.providerBundleIdentifier) {
            selected.push_back(std::move(configuration));
        }
    }
    if (selected.empty()) {
        pluginDebug("No tunnel manager found for provider=" + options_.providerBundleIdentifier);
        co_return std::nullopt;
    }
    // Prefers an active one by the listed status, otherwise the first. Example: three matches with
    // the second connecting keeps the second and removes the first and third.
    auto chosen = std::find_if(selected.begin(), selected.end(), [](const TunnelConfiguration &configuration) {
        return configuration.status == VpnStatus::connected || configuration.status == VpnStatus::connecting;
    });
    if (chosen == selected.end()) {
        chosen = selected.begin();
    }
    const std::string chosenIdentifier = chosen->identifier;
    // Removals go one at a time and a failed removal is only logged; matches sharing the chosen
    // identifier are kept.
    for (const auto &duplicate : selected) {
        if (duplicate.identifier == chosenIdentifier) {
            continue;
        }
        const std::string name = duplicate.localizedDescription.empty() ? "unnamed" : duplicate.localizedDescription;
        auto removal = pending<std::optional<Error>>();
        client_.removeConfiguration(
            duplicate.identifier, [removal](std::optional<Error> error) { removal->resolve(std::move(error)); });
        auto removalWait = removal->wait();
        auto removed = co_await removalWait;
        if (removed) {
            pluginDebug("Could not remove duplicate configuration " + name + ": " + removed->message);
        } else {
            pluginDebug("Removed duplicate tunnel configuration " + name);
        }
    }

    // The chosen configuration is fetched again by identifier after the removals, so the returned
    // copy is the service's current one.
    auto chosenLoad = loadOne(client_, chosenIdentifier);
    auto chosenWait = chosenLoad->wait();
    auto one = co_await chosenWait;
    if (one.first || !one.second) {
        pluginDebug("Error loading tunnel provider manager: " + (one.first ? one.first->message : "no configuration"));
        co_return std::nullopt;
    }
    pluginDebug(std::string("Loaded matching tunnel manager enabled=") + flag(one.second->enabled)
        + " status=" + std::to_string(static_cast<int>(one.second->status))
        + " connectedDate=" + dateText(one.second->connectedDateMillis));
    co_return one.second;
}

// Gated so a save never overlaps a load, start or stop.
QCoro::Task<> PacketTunnelManager::saveToPreferences()
{
    auto keepAlive = shared_from_this();
    auto hold = co_await gate_.acquire();
    co_await saveHeld();
}

QCoro::Task<> PacketTunnelManager::saveHeld()
{
    // Thrown before `configuration_` is touched, so a missing identifier leaves the kept state as
    // it was.
    if (options_.providerBundleIdentifier.empty()) {
        throw TunnelError("Provider bundle identifier is missing.");
    }
    const bool hadManager = configuration_.has_value();
    if (!configuration_) {
        // A new configuration starts with an empty identifier, so `status()` reports invalid until
        // the save below succeeds.
        configuration_ = TunnelConfiguration {};
    }
    configuration_->localizedDescription = fields.remark;
    // Awaited with the gate held, so other gated operations can wait up to the DNS limit here.
    const std::vector<std::string> dns = co_await readDnsServers();

    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = options_.providerBundleIdentifier;
    protocol.serverAddress = "Xray";
    // `storedConfigurationMatches` reads back these keys: xrayConfig, bypassSubnets and proxyOnly.
    protocol.providerConfiguration["xrayConfig"] = fields.xrayConfig;
    protocol.providerConfiguration["bypassSubnets"] = textList(fields.bypassSubnets);
    protocol.providerConfiguration["proxyOnly"] = fields.proxyOnly;
    protocol.providerConfiguration["groupIdentifier"] = options_.groupIdentifier;
    // An empty list is logged as "provider-fallback" below.
    protocol.providerConfiguration["dnsServers"] = textList(dns);
    protocol.includeAllNetworks = false;
    protocol.excludeLocalNetworks = false;
    protocol.enforceRoutes = false;
    configuration_->protocol = protocol;
    configuration_->enabled = true;

    pluginDebug("Saving VPN preferences provider=" + options_.providerBundleIdentifier
        + " configBytes=" + std::to_string(fields.xrayConfig.size())
        + " dnsServers=" + (dns.empty() ? std::string("provider-fallback") : join(dns, ","))
        + " includeAllNetworks=false excludeLocalNetworks=false enforceRoutes=false hasManager=" + flag(hadManager));

    // A copy goes to the service; `configuration_` is replaced only by the reloaded result.
    const TunnelConfiguration toSave = *configuration_;
    auto saving = saveOne(client_, toSave);
    auto savingWait = saving->wait();
    auto saved = co_await savingWait;
    std::optional<Error> failure = saved.first;
    // A save that reports neither an error nor a configuration is treated as a failure.
    if (!failure && !saved.second) {
        failure = Error {"VPN", 1, "Manager not found"};
    }
    LoadedOne reloaded;
    if (!failure) {
        const std::string identifier = saved.second->identifier;
        // Reloaded by the identifier the service assigned, which gives a new configuration its
        // identifier.
        auto reloading = loadOne(client_, identifier);
        auto reloadingWait = reloading->wait();
        reloaded = co_await reloadingWait;
        failure = reloaded.first;
        if (!failure && !reloaded.second) {
            failure = Error {"VPN", 1, "Manager not found"};
        }
    }
    // On failure `configuration_` keeps the locally edited copy, and a new one still has an empty
    // identifier.
    if (failure) {
        pluginDebug("Error saving VPN preferences: " + failure->message);
        throwTunnelError(*failure);
    }
    configuration_ = std::move(reloaded.second);
    pluginDebug("VPN preferences saved and reloaded status=" + std::to_string(statusNumber(status()))
        + " enabled=" + flag(configuration_->enabled));
}

QCoro::Task<std::vector<std::string>> PacketTunnelManager::readDnsServers()
{
    // With no DNS reader, no thread is started and the list is empty.
    if (!options_.dnsServers) {
        co_return std::vector<std::string> {};
    }
    // Never on the main loop, and never waited for beyond the limit: a reading that ends late is
    // dropped with its watcher.
    using Servers = std::shared_ptr<const std::vector<std::string>>; // none when the limit passed
    auto read = pending<Servers>();
    auto watcher = std::make_unique<QFutureWatcher<std::vector<std::string>>>();
    // The watcher is the connection's context, so freeing the watcher also drops this slot.
    QObject::connect(watcher.get(), &QFutureWatcherBase::finished, watcher.get(), [read, finished = watcher.get()] {
        read->resolve(std::make_shared<const std::vector<std::string>>(finished->result()));
    });
    watcher->setFuture(QtConcurrent::run(options_.dnsServers));
    // The timer, like the watcher, is a local of this frame and lives until the value is returned.
    auto limit = timers_.singleShot(options_.dnsLimit, [read] { read->resolve(nullptr); });
    auto readWait = read->wait();
    const Servers servers = co_await readWait;
    // A missed limit yields an empty list, the same as a reader that found no servers.
    co_return servers ? *servers : std::vector<std::string> {};
}

QCoro::Task<> PacketTunnelManager::start()
{
    auto keepAlive = shared_from_this();
    auto hold = co_await gate_.acquire();
    // Requires a configuration the service has saved, normally after `saveToPreferences`.
    if (!configuration_ || configuration_->identifier.empty()) {
        throw TunnelError("Manager not found");
    }
    const auto current = status();
    // Reasserting is not skipped here; only connected and connecting are.
    if (current == VpnStatus::connected || current == VpnStatus::connecting) {
        pluginDebug("Skipping startVPNTunnel because status=" + std::to_string(statusNumber(current)));
        co_return;
    }
    // A disabled configuration is saved enabled before starting; a save error aborts the start,
    // and the saved result is not kept.
    if (!configuration_->enabled) {
        configuration_->enabled = true;
        const TunnelConfiguration toSave = *configuration_;
        auto enabling = saveOne(client_, toSave);
        auto enablingWait = enabling->wait();
        auto saved = co_await enablingWait;
        if (saved.first) {
            throwTunnelError(*saved.first);
        }
    }
    pluginDebug("Calling startVPNTunnel currentStatus=" + std::to_string(statusNumber(status()))
        + " enabled=" + flag(configuration_->enabled));
    const std::string identifier = configuration_->identifier;
    auto starting = pending<std::optional<Error>>();
    client_.startTunnel(
        identifier, std::nullopt, [starting](std::optional<Error> error) { starting->resolve(std::move(error)); });
    auto startingWait = starting->wait();
    auto failure = co_await startingWait;
    if (failure) {
        pluginDebug("Failed to start VPN tunnel: " + failure->message);
        throwTunnelError(*failure);
    }
    // The tunnel may still be connecting here; the status observer reports later changes.
    pluginDebug("startVPNTunnel returned currentStatus=" + std::to_string(statusNumber(status())));
}

// Takes the gate and lets it go at once, so it completes after every gated operation queued before
// it.
QCoro::Task<> PacketTunnelManager::settled()
{
    auto keepAlive = shared_from_this();
    auto hold = co_await gate_.acquire();
}

// Returns at once; the shared pointer passed in keeps the manager alive until the service answers.
void PacketTunnelManager::stop()
{
    // Decided under the gate: a stop asked for before the first load has ended acts on what it
    // loads, and it reaches the service after any save or start asked for before it.
    kelvra::async::detach([](std::shared_ptr<PacketTunnelManager> self) -> QCoro::Task<> {
        auto hold = co_await self->gate_.acquire();
        if (!self->configuration_ || self->configuration_->identifier.empty()) {
            co_return;
        }
        pluginDebug("Calling stopVPNTunnel currentStatus=" + std::to_string(statusNumber(self->status())));
        // The gate is held until the service has answered: it reports "disconnecting" before its
        // answer, so the next operation no longer sees the tunnel as active.
        auto stopping = pending<std::optional<Error>>();
        self->client_.stopTunnel(self->configuration_->identifier,
            [stopping](std::optional<Error> error) { stopping->resolve(std::move(error)); });
        auto stoppingWait = stopping->wait();
        // The answer's error is not examined; the gate is released either way.
        co_await stoppingWait;
    }(shared_from_this()));
}

// Not gated; it polls the live status and returns on no configuration, an inactive status or the
// deadline.
QCoro::Task<> PacketTunnelManager::waitUntilInactive(std::chrono::milliseconds limit)
{
    auto keepAlive = shared_from_this();
    const auto deadline = clock_.monotonicNow() + limit;
    for (;;) {
        // The deadline is checked only between sleeps, so a tunnel that stays active returns up to
        // one poll interval after the limit.
        const bool waiting = configuration_ && isActive(status()) && clock_.monotonicNow() < deadline;
        if (!waiting) {
            co_return;
        }
        co_await kelvra::async::sleepFor(timers_, options_.inactivePollInterval);
    }
}

// Compares the caller's settings with the stored provider configuration, used to tell whether a
// save is needed.
bool PacketTunnelManager::storedConfigurationMatches(
    const Bytes &xrayConfig, const std::vector<std::string> &bypassSubnets, bool proxyOnly) const
{
    if (!configuration_ || !configuration_->protocol) {
        return false;
    }
    const auto &stored = configuration_->protocol->providerConfiguration;
    auto config = stored.find("xrayConfig");
    if (config == stored.end() || config->second.bytes() == nullptr || *config->second.bytes() != xrayConfig) {
        return false;
    }
    auto storedProxyOnly = stored.find("proxyOnly");
    // A missing or non-boolean proxyOnly counts as false.
    const bool storedFlag = storedProxyOnly != stored.end() && storedProxyOnly->second.boolean() != nullptr
        && *storedProxyOnly->second.boolean();
    return storedTexts(stored, "bypassSubnets") == bypassSubnets && storedFlag == proxyOnly;
}

QCoro::Task<bool> PacketTunnelManager::testSaveAndLoadProfile()
{
    auto keepAlive = shared_from_this();
    std::string failure;
    try {
        co_await saveToPreferences();
    } catch (const TunnelServiceUnreachable &) {
        // Not a refusal of the configuration: the caller tells the user what is wrong.
        throw;
    } catch (const TunnelError &error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        pluginDebug("Error during save and load test: " + failure);
        co_return false;
    }
    // The reloaded result is discarded, and `configuration_` stays as the save left it.
    auto loaded = co_await loadTunnelProviderManager();
    (void)loaded;
    pluginDebug("testSaveAndLoadProfile succeeded status=" + std::to_string(statusNumber(status())));
    co_return true;
}

QCoro::Task<std::optional<Bytes>> PacketTunnelManager::sendProviderMessage(Bytes message)
{
    auto keepAlive = shared_from_this();
    // No gate is taken here; without a saved configuration nothing is sent.
    if (!configuration_ || configuration_->identifier.empty()) {
        pluginDebug("sendProviderMessage skipped: manager is nil bytes=" + std::to_string(message.size()));
        co_return std::nullopt;
    }
    const std::string asText(message.begin(), message.end());
    // Bytes that are not valid UTF-8 are logged by size only, for example "<3 bytes>".
    const std::string text = kelvra::utf8::isValid(asText) ? asText : "<" + std::to_string(message.size()) + " bytes>";
    pluginDebug("sendProviderMessage begin message=" + text + " status=" + std::to_string(statusNumber(status())));
    const std::string identifier = configuration_->identifier;
    // Answered by the service, or nothing once the time limit passed.
    auto answer = pending<std::optional<Answered>>();
    client_.sendProviderMessage(identifier, message, [answer](std::optional<Error> error, std::optional<Bytes> bytes) {
        answer->resolve(Answered {std::move(error), std::move(bytes)});
    });
    // Either the answer or the limit resolves the latch; a timeout yields no reply rather than an
    // error.
    auto limit = timers_.singleShot(options_.messageTimeLimit, [answer] { answer->resolve(std::nullopt); });
    auto answerWait = answer->wait();
    auto answered = co_await answerWait;
    std::optional<Bytes> reply;
    if (answered) {
        if (answered->first) {
            pluginDebug("sendProviderMessage throw message=" + text + " error=" + answered->first->message);
            // Thrown as a plain `TunnelError`, without the unreachable-service distinction of
            // `throwTunnelError`.
            throw TunnelError(answered->first->message);
        }
        reply = std::move(answered->second);
    }
    pluginDebug("sendProviderMessage response message=" + text
        + " responseBytes=" + (reply ? std::to_string(reply->size()) : std::string("-1")));
    co_return reply;
}

std::optional<std::string> PacketTunnelManager::readSharedDebugLog() const
{
    // `container_` is assigned only by the containerPath callback in `create`, so before that
    // answer it holds its initial value.
    return morvane_vless_linux::readSharedDebugLog(container_);
}

} // namespace morvane_vless_linux
