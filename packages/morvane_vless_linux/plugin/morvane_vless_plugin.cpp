/*
 * Bridges method-channel calls and a status event stream to a tunnel manager, the in-process
 * runners and the host network diagnostics. registerWith installs handlers that hold only weak
 * pointers, and handle dispatches each call by its method name. The VPN start and stop and the
 * permission request wait on commandGate_, so they run one at a time in the order asked. A
 * repeating timer drives tick, which emits status events and keeps at most one traffic poll in
 * flight; the run and poll numbers from counters_ let a late answer be dropped. The manager's
 * status changes start or stop that timer and schedule or cancel the delayed connected
 * diagnostics. Termination forces the runners' clean-up.
 */
#include "morvane_vless_plugin.h"

#include "kelvra/async/task.h"
#include "kelvra/system/utf8.h"
#include "morvane_vless_linux/tunnel_errors.h"
#include "plugin_debug_log.h"

#include <QCoreApplication>
#include <QThread>
#include <thread>

namespace morvane_vless_linux {

namespace contract = morvane_vless::contract;
using kelvra::channels::EventSink;
using kelvra::channels::MethodCall;
using kelvra::channels::Reply;
using kelvra::channels::Responder;
using kelvra::channels::Value;

namespace {

// Text for the "true"/"false" fields of the debug lines.
const char *flag(bool value)
{
    return value ? "true" : "false";
}

// False when there is no application instance at all.
bool onMainThread()
{
    auto *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Copies the text's bytes unchanged. This is how provider messages and tunnel configurations are
// built.
Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Passes provider replies through the UTF-8 repair helper before they are logged or parsed as
// text.
std::string textOf(const Bytes &bytes)
{
    return kelvra::utf8::repair(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// The event's fields joined by commas in a fixed order, e.g. duration 12, speeds 100 and 200,
// totals 3000 and 4000 give "12,100,200,3000,4000," followed by the state word.
std::string payloadText(const contract::StatusEvent &event)
{
    return std::to_string(event.durationSeconds) + "," + std::to_string(event.uploadSpeed) + ","
        + std::to_string(event.downloadSpeed) + "," + std::to_string(event.totalUpload) + ","
        + std::to_string(event.totalDownload) + "," + std::string(contract::stateWordText(event.state));
}

} // namespace

// The plugin must be owned by a shared_ptr, because its coroutines and callbacks use
// shared_from_this and weak_from_this. The handlers capture only a weak pointer, so registration
// does not keep the plugin alive, and a call after its destruction is dropped without a reply.
std::shared_ptr<MorvaneVlessPlugin> MorvaneVlessPlugin::registerWith(
    kelvra::channels::PluginRegistrar &registrar, PluginDependencies dependencies)
{
    std::shared_ptr<MorvaneVlessPlugin> plugin(new MorvaneVlessPlugin(std::move(dependencies)));
    std::weak_ptr<MorvaneVlessPlugin> weak = plugin;
    auto &messenger = registrar.messenger();
    messenger.setMethodHandler(
        std::string(contract::methodChannelName), [weak](const MethodCall &call, Responder responder) {
            if (auto self = weak.lock()) {
                self->handle(call, std::move(responder));
            }
        });
    messenger.setStreamHandler(std::string(contract::statusChannelName),
        {[weak](const Value &, EventSink sink) -> std::optional<kelvra::channels::ErrorReply> {
             if (auto self = weak.lock()) {
                 self->onListen(std::move(sink));
             }
             // Both stream handlers always accept; listening and cancelling can never fail.
             return std::nullopt;
         },
            [weak](const Value &) -> std::optional<kelvra::channels::ErrorReply> {
                if (auto self = weak.lock()) {
                    self->onCancel();
                }
                return std::nullopt;
            }});
    // Without an application instance there is no aboutToQuit hook. Clean-up then rests on the
    // destructor or cleanUpForTerminationSignal.
    if (auto *app = QCoreApplication::instance()) {
        // The watcher is the connection's context object, so destroying it with the plugin also
        // removes the connection.
        plugin->quitWatcher_ = std::make_unique<QObject>();
        QObject::connect(app, &QCoreApplication::aboutToQuit, plugin->quitWatcher_.get(), [weak] {
            if (auto self = weak.lock()) {
                self->applicationWillTerminate();
            }
        });
    }
    pluginLog().info("MorvaneVlessPlugin registered with app termination cleanup");
    return plugin;
}

// Fills in defaults for the clock, debug store, runners and diagnostics. timers and makeManager
// get no default and are used without a check, so every caller must supply them.
MorvaneVlessPlugin::MorvaneVlessPlugin(PluginDependencies dependencies)
    : deps_(std::move(dependencies))
{
    if (deps_.clock == nullptr) {
        deps_.clock = &kelvra::Clock::system();
    }
    if (deps_.debugStore == nullptr) {
        deps_.debugStore = &PluginDebugStore::shared();
    }
    if (!deps_.runners) {
        deps_.runners = std::make_shared<UnavailableRunners>();
    }
    if (!deps_.diagnostics) {
        deps_.diagnostics = std::make_shared<NetworkDiagnostics>();
    }
}

MorvaneVlessPlugin::~MorvaneVlessPlugin()
{
    // The runners are cleaned up before the timer is dropped, so the proxy settings are off even
    // if no stop was asked for.
    deps_.runners->forceCleanup();
    timer_.reset();
    pluginLog().info("MorvaneVlessPlugin deinit — cleanup completed");
}

// Every known method ends in one reply, now or from its coroutine. stopSharing is answered here
// with true, and any other name gets notImplemented.
void MorvaneVlessPlugin::handle(const MethodCall &call, Responder responder)
{
    namespace method = contract::method;
    pluginLog().info("Method call: " + call.method);
    const auto &name = call.method;
    if (name == method::requestPermission) {
        kelvra::async::detach(requestPermission(std::move(responder)));
    } else if (name == method::initializeVless) {
        initializeVless(call.arguments, std::move(responder));
    } else if (name == method::startVless) {
        startVless(call.arguments, std::move(responder));
    } else if (name == method::stopVless) {
        stopVless(std::move(responder));
    } else if (name == method::getCoreVersion) {
        getCoreVersion(std::move(responder));
    } else if (name == method::getConnectedServerDelay) {
        getConnectedServerDelay(call.arguments, std::move(responder));
    } else if (name == method::getServerDelay) {
        getServerDelay(call.arguments, std::move(responder));
    } else if (name == method::getProviderDebugSnapshot) {
        kelvra::async::detach(providerDebugSnapshot(std::move(responder)));
    } else if (name == method::startSharing) {
        startSharing(call.arguments, std::move(responder));
    } else if (name == method::stopSharing) {
        deps_.runners->stopSharing();
        responder.success(true);
    } else {
        responder.notImplemented();
    }
}

// ---- Commands ----

void MorvaneVlessPlugin::initializeVless(const Value &arguments, Responder responder)
{
    // Bad arguments are refused before any store or manager state changes.
    auto parsed = contract::parseInitializeArguments(arguments);
    if (!parsed) {
        responder.reply(contract::invalidArgumentsReply(contract::method::initializeVless));
        return;
    }
    auto *store = deps_.debugStore;
    // Each beginConfigure is paired with exactly one finishConfigure for its generation: either
    // from the container lookup's callback, or at once with no container when there is no lookup
    // or no group.
    const auto generation = store->beginConfigure();
    if (deps_.findContainer && !parsed->groupIdentifier.empty()) {
        deps_.findContainer(
            parsed->groupIdentifier, [store, generation](std::optional<std::filesystem::path> container) {
                store->finishConfigure(generation, container);
            });
    } else {
        store->finishConfigure(generation, std::nullopt);
    }
    pluginDebug("initializeVless providerBundleIdentifier=" + parsed->providerBundleIdentifier
        + " groupIdentifier=" + parsed->groupIdentifier);

    // The provider's identifier is the bundle identifier with the tunnel extension suffix
    // appended.
    const std::string provider = parsed->providerBundleIdentifier + std::string(contract::tunnelExtensionSuffix);
    // Replaces any earlier manager. The status callback below then ignores the old one.
    manager_ = deps_.makeManager(provider, parsed->groupIdentifier);
    std::weak_ptr<MorvaneVlessPlugin> weak = weak_from_this();
    std::weak_ptr<TunnelManager> reporting = manager_;
    manager_->setStatusCallback([weak, reporting](std::optional<VpnStatus> status) {
        auto self = weak.lock();
        // A manager that a later initialisation replaced may still finish a load: it reports nothing.
        if (self && reporting.lock() == self->manager_) {
            self->onManagerStatus(status);
        }
    });
    // After the delay, the timer starts only if the current manager already reports a connected
    // date, as for a tunnel that was running before this initialisation.
    initializeCheck_ = deps_.timers->singleShot(initializeCheckDelay, [weak] {
        auto self = weak.lock();
        if (self && self->manager_ && self->manager_->connectedDate()) {
            self->startTimer("initialize-existing-connected-date");
        }
    });
    // The reply does not wait for the container lookup or the manager's first load.
    responder.success();
}

void MorvaneVlessPlugin::onManagerStatus(std::optional<VpnStatus> status)
{
    pluginDebug("PacketTunnelManager status callback raw=" + std::to_string(statusNumber(status))
        + " timerRunning=" + flag(timerRunning()) + " proxyOnly=" + flag(deps_.runners->proxyOnlyRunning()));
    // An unknown status is logged but changes nothing.
    if (!status) {
        return;
    }
    const int number = static_cast<int>(*status);
    if (*status != VpnStatus::connected) {
        // The direct probe tests the tunnel's route: once the tunnel is going, a probe still to
        // come would leave from the machine's own address.
        connectedDiagnostics_.reset();
        deps_.diagnostics->cancelProbes();
    }
    // Every active status starts or refreshes the timer. The diagnostics are scheduled only on the
    // first connected status after a disconnect or a timer stop, since both clear
    // didScheduleConnectedDiagnostics_.
    if (isActive(status)) {
        startTimer("vpn-status-" + std::to_string(number));
        if (*status == VpnStatus::connected && !didScheduleConnectedDiagnostics_) {
            didScheduleConnectedDiagnostics_ = true;
            std::weak_ptr<MorvaneVlessPlugin> weak = weak_from_this();
            // When it fires it checks again that the tunnel is still connected. The dates are set
            // so that the timer's 10-second rate limits count from this run.
            connectedDiagnostics_ = deps_.timers->singleShot(connectedDiagnosticsDelay, [weak] {
                auto self = weak.lock();
                if (!self || !self->manager_ || self->manager_->status() != VpnStatus::connected) {
                    return;
                }
                self->lastNetworkSnapshotLogDate_ = self->deps_.clock->monotonicNow();
                self->deps_.diagnostics->logSnapshot("vpn-connected-delayed");
                self->lastAppNetworkProbeDate_ = self->deps_.clock->monotonicNow();
                self->deps_.diagnostics->logProbe("vpn-connected-delayed");
            });
        }
    } else if (*status == VpnStatus::invalid || *status == VpnStatus::disconnected) {
        // A later connected status may schedule the diagnostics again.
        didScheduleConnectedDiagnostics_ = false;
        // A running proxy-only core keeps the timer, since tick then reports the proxy's traffic.
        if (!deps_.runners->proxyOnlyRunning()) {
            stopTimer("vpn-status-" + std::to_string(number));
        }
    }
}

void MorvaneVlessPlugin::startVless(const Value &arguments, Responder responder)
{
    auto parsed = contract::parseStartArguments(arguments);
    if (!parsed) {
        responder.reply(contract::invalidArgumentsReply(contract::method::startVless));
        return;
    }
    // The proxy-only start is synchronous: a failure is sent back as a proxy-only error, and
    // success starts the timer without touching the tunnel manager.
    if (parsed->proxyOnly) {
        auto failure = deps_.runners->startProxyOnly(parsed->config);
        if (failure) {
            pluginLog().error("Failed to start proxy-only mode: " + *failure);
            responder.reply(contract::proxyOnlyErrorReply(*failure));
            return;
        }
        pluginLog().info("Proxy-only start requested successfully remark=" + parsed->remark);
        startTimer("unspecified");
        responder.success();
        return;
    }
    // Any proxy-only core is stopped before the tunnel path.
    deps_.runners->stopProxyOnly();
    if (manager_) {
        // The remark is set at once, before startVpn waits for the command gate.
        manager_->fields.remark = parsed->remark;
    }
    pluginDebug("startVless VPN remark=" + parsed->remark + " configBytes=" + std::to_string(parsed->config.size())
        + " currentProxyOnly=" + flag(manager_ && manager_->fields.proxyOnly)
        + " bypassCount=" + std::to_string(manager_ ? manager_->fields.bypassSubnets.size() : 0)
        + " hasEventSink=" + flag(hasEventSink()));
    kelvra::async::detach(startVpn(bytesOf(parsed->config), std::move(parsed->bypassSubnets), std::move(responder)));
}

// Holds the command gate for the whole start, and keeps the plugin alive across each suspension
// through self. manager_ is read again after each await, because initializeVless may replace it
// meanwhile. Each step's copy keeps that manager alive while it is awaited. Any exception ends in
// a VPN error reply and stops the timer.
QCoro::Task<> MorvaneVlessPlugin::startVpn(Bytes config, std::vector<std::string> bypassSubnets, Responder responder)
{
    auto self = shared_from_this();
    // The gate is released when the coroutine ends, which lets a waiting stop or permission
    // request go on.
    auto command = co_await commandGate_.acquire();
    std::string failure;
    try {
        if (auto manager = manager_) {
            co_await manager->settled(); // the first load, and a stop asked for before, have ended
        }
        if (auto manager = manager_; manager && isActive(manager->status())) {
            // Skips the save and the restart when the running tunnel already carries this
            // configuration and these bypass subnets.
            if (manager->storedConfigurationMatches(config, bypassSubnets, false)) {
                pluginDebug("VPN already active with same configuration; skipping preference save/start");
                startTimer("vpn-already-active");
                responder.success();
                co_return;
            }
            pluginDebug("VPN active with a different configuration; stopping before restart");
            manager->stop();
            co_await manager->waitUntilInactive(previousTunnelStopLimit);
            // Saving now would store the new configuration while the old one still carries the
            // traffic, and the start would be skipped: give up instead.
            if (isActive(manager->status())) {
                // Caught below and sent back as the VPN error reply.
                throw TunnelError("The previous tunnel did not stop within 5 seconds");
            }
        }
        // The new configuration is stored with proxyOnly cleared before the start, so the start
        // uses the fields just saved.
        if (auto manager = manager_) {
            manager->fields.xrayConfig = config;
            manager->fields.bypassSubnets = bypassSubnets;
            manager->fields.proxyOnly = false;
            co_await manager->saveToPreferences();
        }
        if (auto manager = manager_) {
            co_await manager->start();
        }
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        pluginDebug("Failed to start VPN: " + failure);
        responder.reply(contract::vpnErrorReply(failure));
        stopTimer("startVless-error");
        co_return;
    }
    pluginDebug("VPN start requested successfully; starting UI/traffic timer");
    // Only a start was requested here, so the first event says connecting rather than the
    // manager's present state.
    startTimer("startVless-success", StateWord::connecting);
    responder.success();
}

// Replies at once and stops the timer now. The tunnel stop waits for the gate, so it follows any
// start under way instead of racing it.
void MorvaneVlessPlugin::stopVless(Responder responder)
{
    pluginLog().info("stopVless requested");
    deps_.runners->stopProxyOnly();
    if (manager_) {
        kelvra::async::detach(stopTunnel(manager_));
    }
    stopTimer("unspecified");
    responder.success();
}

// Stops the manager that was current when the stop was asked for, even if a later initialisation
// replaced it.
QCoro::Task<> MorvaneVlessPlugin::stopTunnel(std::shared_ptr<TunnelManager> manager)
{
    auto self = shared_from_this();
    auto command = co_await commandGate_.acquire(); // after a start under way
    manager->stop();
}

// With no manager the answer is false. An active tunnel answers true without rewriting its
// profile. Otherwise the profile test decides.
QCoro::Task<> MorvaneVlessPlugin::requestPermission(Responder responder)
{
    auto self = shared_from_this();
    auto command = co_await commandGate_.acquire();
    auto manager = manager_;
    if (!manager) {
        pluginDebug("requestPermission result=false");
        responder.success(false);
        co_return;
    }
    co_await manager->settled(); // decided on what the first load found
    if (isActive(manager->status())) {
        pluginDebug("requestPermission skipped preference rewrite because VPN is active");
        responder.success(true);
        co_return;
    }
    bool granted = false;
    // Only TunnelServiceUnreachable is caught. The error is copied out of the handler and sent
    // back with its denied flag and message.
    std::optional<TunnelServiceUnreachable> unreachable;
    try {
        granted = co_await manager->testSaveAndLoadProfile();
    } catch (const TunnelServiceUnreachable &error) {
        unreachable = error;
    }
    if (unreachable) {
        pluginLog().error(std::string("requestPermission: ") + unreachable->what());
        responder.reply(contract::tunnelServiceUnreachableReply(unreachable->denied(), unreachable->what()));
        co_return;
    }
    pluginDebug(std::string("requestPermission result=") + flag(granted));
    responder.success(granted);
}

void MorvaneVlessPlugin::startSharing(const Value &arguments, Responder responder)
{
    auto parsed = contract::parseStartSharingArguments(arguments);
    if (!parsed) {
        responder.reply(contract::invalidArgumentsReply(contract::method::startSharing));
        return;
    }
    auto failure = deps_.runners->startSharing(parsed->config);
    if (failure) {
        pluginLog().error("startSharing failed: " + *failure);
        responder.reply(contract::sharingFailedReply(*failure));
        return;
    }
    // Success is always the boolean true.
    responder.success(true);
}

void MorvaneVlessPlugin::getServerDelay(const Value &arguments, Responder responder)
{
    auto parsed = contract::parseServerDelayArguments(arguments);
    if (!parsed) {
        responder.reply(contract::invalidArgumentsReply(contract::method::getServerDelay));
        return;
    }
    // The coroutine is a lambda without captures, so everything it uses is a parameter copied into
    // the coroutine frame, and nothing dangles once it suspends. The shared pointer keeps the
    // plugin alive until the reply.
    kelvra::async::detach([](std::shared_ptr<MorvaneVlessPlugin> self, contract::ServerDelayArguments delay,
                              Responder reply) -> QCoro::Task<> {
        const std::int64_t milliseconds = co_await self->deps_.runners->measureServerDelay(delay.config, delay.url);
        reply.success(milliseconds);
    }(shared_from_this(), std::move(*parsed), std::move(responder)));
}

void MorvaneVlessPlugin::getConnectedServerDelay(const Value &arguments, Responder responder)
{
    auto parsed = contract::parseConnectedServerDelayArguments(arguments);
    if (!parsed) {
        responder.reply(contract::invalidArgumentsReply(contract::method::getConnectedServerDelay));
        return;
    }
    kelvra::async::detach(connectedServerDelay(parsed->url, std::move(responder)));
}

// A running proxy-only core is measured directly. Otherwise the tunnel provider gets "xray_delay"
// followed by the URL, and its text reply is parsed as a decimal number, e.g. "153" gives 153. If
// the request throws, the answer is -1. If the text will not parse, the answer is an empty Value.
QCoro::Task<> MorvaneVlessPlugin::connectedServerDelay(std::string url, Responder responder)
{
    auto self = shared_from_this();
    if (deps_.runners->proxyOnlyRunning()) {
        const std::int64_t milliseconds = co_await deps_.runners->measureConnectedDelay(url);
        responder.success(milliseconds);
        co_return;
    }
    // Used when there is no manager or the provider sends no reply.
    std::string answer = "-1";
    if (auto manager = manager_) {
        std::string failure;
        try {
            Bytes message = bytesOf("xray_delay" + url);
            auto reply = co_await manager->sendProviderMessage(std::move(message));
            if (reply) {
                answer = textOf(*reply);
            }
        } catch (const std::exception &error) {
            failure = error.what();
        }
        if (!failure.empty()) {
            pluginLog().error("Connected delay failed: " + failure);
            responder.success(std::int64_t {-1});
            co_return;
        }
    }
    pluginLog().info("Connected delay response: " + answer);
    auto milliseconds = parseDecimalInteger(answer);
    responder.success(milliseconds ? Value(*milliseconds) : Value());
}

void MorvaneVlessPlugin::getCoreVersion(Responder responder)
{
    auto version = deps_.coreVersion;
    // The version is fetched on a thread of its own, and the reply is sent from that thread.
    // Without a version callback the text is empty.
    std::thread([version, responder] {
        std::string text = version ? version() : std::string();
        // Cuts at the first NUL, e.g. "abc\0def" gives "abc". With no NUL, find gives npos and the
        // whole text is kept.
        text = text.substr(0, text.find('\0'));
        pluginLog().info("XRay core version: " + text);
        responder.success(text);
    }).detach();
}

// Asks the provider with "xray_debug". A failure is only logged. When there is no reply text, the
// manager's shared debug log is read instead. With no manager, or neither source, the answer is an
// empty string.
QCoro::Task<> MorvaneVlessPlugin::providerDebugSnapshot(Responder responder)
{
    auto self = shared_from_this();
    auto manager = manager_;
    if (!manager) {
        responder.success(std::string());
        co_return;
    }
    std::optional<std::string> text;
    std::string failure;
    try {
        Bytes message = bytesOf("xray_debug");
        auto reply = co_await manager->sendProviderMessage(std::move(message));
        if (reply) {
            text = textOf(*reply);
        }
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        pluginLog().error("Provider debug snapshot request failed: " + failure);
    }
    if (!text) {
        text = manager->readSharedDebugLog().value_or(std::string());
    }
    responder.success(*text);
}

// ---- Status stream ----

void MorvaneVlessPlugin::onListen(EventSink sink)
{
    pluginDebug(std::string("Status stream attached mainThread=") + flag(onMainThread()));
    eventSink_ = std::move(sink);
    // A new listener gets a disconnected event with zero duration at once, whatever the tunnel's
    // real state; a running timer corrects it on its next tick.
    emitStatus(0, StateWord::disconnected, "stream-attached");
}

void MorvaneVlessPlugin::onCancel()
{
    pluginDebug(std::string("Status stream detached mainThread=") + flag(onMainThread()));
    eventSink_.reset();
}

bool MorvaneVlessPlugin::hasEventSink() const
{
    return eventSink_.has_value();
}

int MorvaneVlessPlugin::vpnStatusNumber() const
{
    // -1 when there is no manager yet.
    return manager_ ? statusNumber(manager_->status()) : -1;
}

// Passes when there is no earlier date or at least limit has passed, e.g. last at 100 s and a
// limit of 5 s: at 104 s it fails, at 105 s it passes.
bool MorvaneVlessPlugin::rateLimitPassed(
    std::optional<kelvra::Clock::MonotonicTime> last, std::chrono::seconds limit) const
{
    return !last || deps_.clock->monotonicNow() - *last >= limit;
}

void MorvaneVlessPlugin::emitStatus(std::int64_t durationSeconds, StateWord state, const std::string &reason)
{
    // Speeds and totals come from counters_ as they stand, so stopTimer emits before it resets
    // them.
    const contract::StatusEvent event {durationSeconds, counters_.uploadSpeed, counters_.downloadSpeed,
        counters_.totalUpload, counters_.totalDownload, state, tunnelStoppedCarryingTraffic()};
    // Every state but connected is always logged. Connected events are logged only when no traffic
    // line was logged in the last 5 seconds. This method does not move lastTrafficLogDate_; only
    // pollTraffic does.
    if (rateLimitPassed(lastTrafficLogDate_, std::chrono::seconds(5)) || state != StateWord::connected) {
        pluginDebug("Status event reason=" + reason + " payload=" + payloadText(event)
            + " eventSink=" + flag(hasEventSink()) + " vpnStatus=" + std::to_string(vpnStatusNumber()));
    }
    if (eventSink_) {
        eventSink_->success(contract::encodeStatusEvent(event));
    }
}

// True only for a tunnel session that ended with the tunnel error domain's traffic-stopped code. A
// running proxy-only core, or no manager, always gives false.
bool MorvaneVlessPlugin::tunnelStoppedCarryingTraffic() const
{
    if (deps_.runners->proxyOnlyRunning() || !manager_) {
        return false;
    }
    const auto ended = manager_->sessionEnd();
    return ended && ended->domain == tunnelErrorDomain && ended->code == trafficStoppedCode;
}

// A running proxy-only core counts as connected whatever the tunnel reports. Reasserting is shown
// as connecting.
StateWord MorvaneVlessPlugin::currentWireState() const
{
    if (deps_.runners->proxyOnlyRunning()) {
        return StateWord::connected;
    }
    const auto status = manager_ ? manager_->status() : std::nullopt;
    if (!status) {
        return StateWord::unknown;
    }
    switch (*status) {
    case VpnStatus::invalid:
    case VpnStatus::disconnected:
        return StateWord::disconnected;
    case VpnStatus::connecting:
    case VpnStatus::reasserting:
        return StateWord::connecting;
    case VpnStatus::connected:
        return StateWord::connected;
    case VpnStatus::disconnecting:
        return StateWord::disconnecting;
    }
    // Reached only by a value outside the enumerators listed above.
    return StateWord::unknown;
}

std::int64_t MorvaneVlessPlugin::secondsSince(std::optional<kelvra::Clock::WallTime> date) const
{
    if (!date) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->wallNow() - *date).count();
}

std::int64_t MorvaneVlessPlugin::currentDurationSeconds() const
{
    if (deps_.runners->proxyOnlyRunning()) {
        return secondsSince(deps_.runners->proxyOnlyConnectedDate());
    }
    return secondsSince(manager_ ? manager_->connectedDate() : std::nullopt);
}

// A running timer only emits a fresh event. A new one emits first, logs a network snapshot at most
// every 10 seconds, then begins a new counter run before ticking every tickInterval. initialState,
// when given, overrides the state worked out here.
void MorvaneVlessPlugin::startTimer(const std::string &reason, std::optional<StateWord> initialState)
{
    if (timer_) {
        pluginDebug("Traffic polling timer already running reason=" + reason + " eventSink=" + flag(hasEventSink())
            + " vpnStatus=" + std::to_string(vpnStatusNumber()));
        emitStatus(
            currentDurationSeconds(), initialState.value_or(currentWireState()), "timer-already-running:" + reason);
        return;
    }
    pluginDebug("Starting traffic polling timer reason=" + reason + " mainThread=" + flag(onMainThread())
        + " eventSink=" + flag(hasEventSink()) + " vpnStatus=" + std::to_string(vpnStatusNumber()));
    emitStatus(currentDurationSeconds(), initialState.value_or(currentWireState()), "timer-start:" + reason);
    if (rateLimitPassed(lastNetworkSnapshotLogDate_, std::chrono::seconds(10))) {
        lastNetworkSnapshotLogDate_ = deps_.clock->monotonicNow();
        deps_.diagnostics->logSnapshot("timer-start:" + reason);
    }
    // The run number pollTraffic checks comes from here, so polls sent before this point can no
    // longer change the counters.
    counters_.beginRun();
    std::weak_ptr<MorvaneVlessPlugin> weak = weak_from_this();
    timer_ = deps_.timers->repeating(tickInterval, [weak] {
        if (auto self = weak.lock()) {
            self->tick();
        }
    });
}

// The final disconnected event is emitted before counters_ is reset, so it still carries the last
// speeds and totals. Every rate-limit date and the diagnostics flag are cleared, so the next start
// logs and schedules afresh.
void MorvaneVlessPlugin::stopTimer(const std::string &reason)
{
    pluginDebug("Stopping traffic polling timer reason=" + reason + " hadTimer=" + flag(timer_ != nullptr)
        + " eventSink=" + flag(hasEventSink()));
    timer_.reset();
    connectedDiagnostics_.reset();
    deps_.diagnostics->cancelProbes();
    emitStatus(0, StateWord::disconnected, "timer-stop:" + reason);
    counters_.reset();
    lastProviderDebugLogDate_.reset();
    lastNetworkSnapshotLogDate_.reset();
    lastAppNetworkProbeDate_.reset();
    didScheduleConnectedDiagnostics_ = false;
}

void MorvaneVlessPlugin::tick()
{
    // With a proxy-only core, each tick reads the core's totals directly, and no provider poll is
    // sent.
    if (deps_.runners->proxyOnlyRunning()) {
        const auto duration = secondsSince(deps_.runners->proxyOnlyConnectedDate());
        const auto [upload, download] = deps_.runners->queryTrafficStats();
        counters_.applyProxyTotals(upload, download);
        emitStatus(duration, StateWord::connected, "timer-proxy");
        return;
    }
    const auto status = manager_ ? manager_->status() : std::nullopt;
    if (status == VpnStatus::invalid || status == VpnStatus::disconnected) {
        // Dereferencing is safe because the comparisons above are true only for a status that is
        // set.
        const int number = static_cast<int>(*status);
        pluginDebug("Packet tunnel is no longer active while polling status=" + std::to_string(number));
        stopTimer("vpn-status-" + std::to_string(number));
        return;
    }
    if (status == VpnStatus::connected) {
        // At most every 10 seconds, since force is false.
        logAppNetworkProbe("timer-connected", false);
    }
    emitStatus(secondsSince(manager_ ? manager_->connectedDate() : std::nullopt), currentWireState(), "timer-vpn");

    // Without a manager, the status above is unknown and the event still goes out; only the poll
    // is skipped.
    if (!manager_) {
        pluginDebug("Traffic polling returned nil provider response");
        return;
    }
    // One poll at a time: while the extension has not answered the last one, ticks send none.
    if (pollInFlightRun_ == counters_.run()) {
        return;
    }
    // Marks the current run as having a poll out. pollTraffic clears the mark when its answer or
    // its error comes back.
    pollInFlightRun_ = counters_.run();
    kelvra::async::detach(pollTraffic(manager_, counters_.run(), counters_.nextPoll()));
}

// Each poll carries its run and poll numbers, so applyPoll can refuse an answer that arrives late.
// Failures, missing replies and unparsable text are only logged and change no counters.
QCoro::Task<> MorvaneVlessPlugin::pollTraffic(
    std::shared_ptr<TunnelManager> manager, std::uint64_t run, std::uint64_t poll)
{
    auto self = shared_from_this();
    std::optional<Bytes> reply;
    std::string failure;
    try {
        Bytes message = bytesOf("xray_traffic");
        auto answer = co_await manager->sendProviderMessage(std::move(message));
        reply = std::move(answer);
    } catch (const std::exception &error) {
        failure = error.what();
    }
    // Cleared only for the same run, so a late answer from an earlier run cannot release the mark
    // held by a newer run's poll.
    if (pollInFlightRun_ == run) {
        pollInFlightRun_.reset();
    }
    if (!failure.empty()) {
        pluginDebug("Error polling traffic: " + failure);
        co_return;
    }
    if (!reply) {
        pluginDebug("Traffic polling returned nil provider response");
        co_return;
    }
    const std::string text = textOf(*reply);
    // Gives the (upload, download) totals, or nothing when the text does not parse.
    auto totals = parseTrafficAnswer(text);
    if (!totals) {
        pluginDebug("Traffic response parse failed raw=" + text);
        co_return;
    }
    if (!counters_.applyPoll(run, poll, totals->first, totals->second)) {
        co_return; // the timer stopped or restarted since this poll was sent
    }
    if (rateLimitPassed(lastTrafficLogDate_, std::chrono::seconds(5))) {
        lastTrafficLogDate_ = deps_.clock->monotonicNow();
        pluginDebug("Traffic stats up=" + std::to_string(totals->first) + " down=" + std::to_string(totals->second)
            + " upSpeed=" + std::to_string(counters_.uploadSpeed) + " downSpeed="
            + std::to_string(counters_.downloadSpeed) + " vpnStatus=" + std::to_string(vpnStatusNumber()));
        // Has its own 5-second limit, apart from the traffic line's.
        logProviderDebugSnapshot();
    }
}

void MorvaneVlessPlugin::logProviderDebugSnapshot()
{
    if (!rateLimitPassed(lastProviderDebugLogDate_, std::chrono::seconds(5))) {
        return;
    }
    lastProviderDebugLogDate_ = deps_.clock->monotonicNow();
    // manager_ may be null, in which case the task logs that the snapshot is unavailable.
    kelvra::async::detach(providerDebugSnapshotToLog(manager_));
}

// Asks the provider with "xray_debug". When the request throws, or there is no reply, the
// manager's shared debug log is logged if it is not empty. A reply with empty text logs nothing.
QCoro::Task<> MorvaneVlessPlugin::providerDebugSnapshotToLog(std::shared_ptr<TunnelManager> manager)
{
    auto self = shared_from_this();
    if (!manager) {
        pluginLog().error("Provider debug snapshot unavailable");
        co_return;
    }
    std::optional<Bytes> reply;
    std::string failure;
    try {
        Bytes message = bytesOf("xray_debug");
        auto answer = co_await manager->sendProviderMessage(std::move(message));
        reply = std::move(answer);
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        pluginLog().error("Provider debug snapshot failed: " + failure);
        auto shared = manager->readSharedDebugLog();
        if (shared && !shared->empty()) {
            pluginLog().info("Provider shared debug snapshot:\n" + *shared);
        }
        co_return;
    }
    if (reply) {
        const std::string text = textOf(*reply);
        if (!text.empty()) {
            pluginLog().info("Provider debug snapshot:\n" + text);
        }
        co_return;
    }
    auto shared = manager->readSharedDebugLog();
    if (shared && !shared->empty()) {
        pluginLog().info("Provider shared debug snapshot:\n" + *shared);
    } else {
        pluginLog().error("Provider debug snapshot unavailable");
    }
}

void MorvaneVlessPlugin::logAppNetworkProbe(const std::string &reason, bool force)
{
    // force bypasses the 10-second limit. The call in this file passes false.
    if (!force && !rateLimitPassed(lastAppNetworkProbeDate_, std::chrono::seconds(10))) {
        return;
    }
    lastAppNetworkProbeDate_ = deps_.clock->monotonicNow();
    deps_.diagnostics->logProbe(reason);
}

// ---- Termination ----

void MorvaneVlessPlugin::applicationWillTerminate()
{
    pluginLog().info("Application will terminate — cleaning up proxy settings");
    // The runners are cleaned up before stopTimer, which also cancels probes and sends the last
    // disconnected event.
    deps_.runners->forceCleanup();
    stopTimer("unspecified");
}

void MorvaneVlessPlugin::cleanUpForTerminationSignal()
{
    // Touches only the runners. Timers, the event sink and the manager are left alone, since this
    // may run while the main loop is busy.
    pluginLog().info("Termination signal — cleaning up proxy settings");
    deps_.runners->forceCleanup();
}

} // namespace morvane_vless_linux
