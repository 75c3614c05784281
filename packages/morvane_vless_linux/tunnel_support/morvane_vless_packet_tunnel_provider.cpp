/*
 * Starts, watches and stops a packet tunnel. The start reads the provider configuration and starts
 * the Xray core. It then applies the network settings and runs the forwarder over the tunnel's
 * queue descriptors on a task thread. Only once a traffic check succeeds does it arm the watchdog,
 * the refusal reports and the delayed diagnostics. The stop and a failed start's cleanup undo this
 * in one order: watchdog, forwarder stop request, diagnostics, open flows, routes, gate, wait for
 * the forwarder, core. mutex_ guards the tun name, log path, session marker and core end. users_
 * counts in-flight tasks and forwarder threads, so the destructor waits for them.
 * terminalFailureGate_ is taken by the start itself, so only reports after completion can cancel
 * the tunnel.
 */
#include "morvane_vless_packet_tunnel_provider.h"

#include "kelvra/deployment_settings.h"
#include "kelvra/system/scope_guard.h"
#include "kelvra/system/utf8.h"
#include "tunnel_log.h"
#include "tunnel_probes.h"

#include <algorithm>
#include <future>
#include <syslog.h>
#include <thread>

namespace morvane_vless_linux {

using kelvra::netext::Bytes;
using kelvra::netext::Error;
using kelvra::netext::PropertyMap;
using kelvra::netext::StopReason;
using namespace std::chrono_literals;

namespace {

// text from its last line that reads line on; all of text when no line does (a tail that begins
// after the line).
std::string fromLastLine(const std::string &text, const std::string &line)
{
    // Searches backwards, each rfind finding the latest occurrence starting at or before end.
    // Example: text "a\nXY\nXYZ", line "XY". The search finds "XY" at 5, but 'Z' follows it, so
    // end becomes 4. The next search finds it at 2, between two newlines, and returns "XY\nXYZ".
    for (std::size_t end = text.size();;) {
        const std::size_t at = text.rfind(line, end);
        if (at == std::string::npos) {
            return text;
        }
        const bool wholeLine
            = (at == 0 || text[at - 1] == '\n') && (at + line.size() == text.size() || text[at + line.size()] == '\n');
        if (wholeLine) {
            return text.substr(at);
        }
        // An occurrence at the very start that is not a whole line ends the search here; it also
        // keeps at - 1 from wrapping below zero.
        if (at == 0) {
            return text;
        }
        // Starting the next search at at - 1 skips this occurrence but still finds ones that
        // overlap it from the left.
        end = at - 1;
    }
}

// The shortest time worth another try of the traffic check, and the pause between tries.
constexpr std::chrono::milliseconds trafficCheckLeastTry {1000};
// Both are used by confirmTrafficCrosses: the pause comes before every try but the first, and a
// later try is skipped once less than the least try is left.
constexpr std::chrono::milliseconds trafficCheckPause {250};
// How often the forwarder's refusal count is looked at (its lines are spaced further apart).
constexpr std::chrono::seconds refusalCheckInterval {10};

// The returned pointer points into the map and is valid only while that map lives unchanged;
// nullptr means the key is absent.
const kelvra::netext::PropertyValue *findKey(const PropertyMap &map, const std::string &key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// An absent key or a non-list value gives an empty vector, and so does any non-text item. The
// whole list is dropped rather than returned in part, so callers cannot tell a malformed list from
// a missing one.
std::vector<std::string> textList(const PropertyMap &map, const std::string &key)
{
    std::vector<std::string> texts;
    const auto *value = findKey(map, key);
    if (value == nullptr || value->list() == nullptr) {
        return texts;
    }
    for (const auto &item : *value->list()) {
        if (item.text() == nullptr) {
            return {};
        }
        texts.push_back(*item.text());
    }
    return texts;
}

// Declared ahead so the map and value describers can recurse into each other for nested values.
std::string describe(const kelvra::netext::PropertyValue &value);

// Example: a map of a to text "x" and b to true gives "[a: x, b: 1]", in the map's own iteration
// order.
std::string describe(const PropertyMap &map)
{
    std::string text = "[";
    bool first = true;
    for (const auto &[key, value] : map) {
        text += (first ? "" : ", ") + key + ": " + describe(value);
        first = false;
    }
    return text + "]";
}

// The kinds are tried in a fixed order, and the first non-null one wins. Bytes show only their
// count, never their contents; a list of 1 and "y" reads "(1, y)"; a value of no known kind reads
// "nil".
std::string describe(const kelvra::netext::PropertyValue &value)
{
    if (value.text() != nullptr) {
        return *value.text();
    }
    if (value.boolean() != nullptr) {
        return *value.boolean() ? "1" : "0";
    }
    if (value.integer() != nullptr) {
        return std::to_string(*value.integer());
    }
    if (value.bytes() != nullptr) {
        return "<" + std::to_string(value.bytes()->size()) + " bytes>";
    }
    if (value.map() != nullptr) {
        return describe(*value.map());
    }
    if (value.list() != nullptr) {
        std::string text = "(";
        for (std::size_t i = 0; i < value.list()->size(); ++i) {
            text += (i > 0 ? ", " : "") + describe((*value.list())[i]);
        }
        return text + ")";
    }
    return "nil";
}

// Validates the raw message bytes in place through a view, without building a string first.
bool validUtf8Message(const Bytes &bytes)
{
    return kelvra::utf8::isValid(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

// Every error built here is logged at once and carries the extension's failure code, so the host
// cannot tell it from the watchdog's traffic-stopped code.
Error tunnelError(const std::string &message)
{
    errorLog(message);
    return Error {tunnelErrorDomain, tunnelFailureCode, message};
}

// Each engine line goes to both the debug and the info log with the same prefix.
void CustomXRayLogger::logInput(std::string line)
{
    debugLog("XRay: " + line);
    infoLog("XRay: " + line);
}

// An empty Environment makes every hook below take its default.
MorvaneVlessPacketTunnelProvider::MorvaneVlessPacketTunnelProvider()
    : MorvaneVlessPacketTunnelProvider(Environment {})
{
}

// Only members left unset get defaults; injected ones are kept as given. Several defaults capture
// this, which is one reason the destructor waits for every task and forwarder before the object
// goes.
MorvaneVlessPacketTunnelProvider::MorvaneVlessPacketTunnelProvider(Environment environment)
    : env_(std::move(environment))
{
    if (!env_.applySettings) {
        env_.applySettings = [this](const Settings &settings, SettingsCompletion completion) {
            setTunnelNetworkSettings(settings, std::move(completion));
        };
    }
    if (!env_.cancelTunnel) {
        env_.cancelTunnel = [this](const Error &error) { cancelTunnelWithError(error); };
    }
    if (!env_.readDescriptor) {
        env_.readDescriptor = [this] { return packetFlow().valueForKeyPath("socket.fileDescriptor"); };
    }
    if (!env_.readQueueDescriptors) {
        env_.readQueueDescriptors = [this] { return packetFlow().queueDescriptors(); };
    }
    if (!env_.sleep) {
        env_.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    }
    if (env_.tasks == nullptr) {
        env_.tasks = &dispatch::utilityPool();
    }
    if (env_.timers == nullptr) {
        env_.timers = &dispatch::utilityPool();
    }
    if (!env_.now) {
        env_.now = [] { return std::chrono::steady_clock::now(); };
    }
    if (env_.temporaryDirectory.empty()) {
        env_.temporaryDirectory = privateTemporaryDirectory();
    }
    if (env_.connectivityCheckUrl.empty()) {
        env_.connectivityCheckUrl = std::string(kelvra::deployment::connectivityCheckUrl);
    }
    if (env_.dnsServers.empty()) {
        env_.dnsServers = tunnelDefaultDNSServers();
    }
    // The probe target is settled before the probes and the traffic check, because both capture it
    // by value at this point.
    if (env_.probeTarget.empty()) {
        env_.probeTarget = watchdogProbeTarget();
    }
    if (!env_.probes.inbound) {
        // Only the inbound probe is checked; when it is set, the injected probes are kept whole.
        env_.probes = WatchdogProbes::real(env_.probeTarget);
    }
    if (!env_.trafficCheck) {
        env_.trafficCheck = [target = env_.probeTarget](int port, std::chrono::milliseconds limit) {
            return socksHTTPHealthCheck(port, target, limit);
        };
    }
    if (!env_.pathMonitors) {
        // The route monitor reads the tun name under mutex_ on each call, so it sees the name set
        // once the network settings are applied.
        env_.pathMonitors = [this](dispatch::Queue &queue, PathMonitor::Handler handler) {
            return makeRouteMonitor(queue, std::move(handler), [this] {
                std::lock_guard lock(mutex_);
                return tunName_;
            });
        };
    }
    // Every touch of watchdog_ and refusalTimer_ goes through this one queue, whether start, stop,
    // suspend, resume or the timer's callbacks.
    watchdogQueue_ = env_.watchdogQueue
        ? env_.watchdogQueue
        : std::make_shared<dispatch::ThreadQueue>("com.kelvravpn.app.XrayTunnel.watchdog");
    forwarderGate_ = std::make_shared<ForwarderGate>(env_.forwarder);
    TunnelWatchdog::Hooks hooks;
    // The watchdog learns the forwarder's state and log path only through these hooks, so it never
    // holds the provider's locks itself.
    hooks.stopRequested = [this] { return fwdLifecycle_->isStopRequested(); };
    hooks.forwarderRunning = [this] { return fwdLifecycle_->isRunning(); };
    hooks.fwdLogFile = [this] {
        std::lock_guard lock(mutex_);
        return fwdLogURL_;
    };
    hooks.reportTerminalFailure
        = [this](const std::string &message, int code) { reportTerminalFailure(message, code); };
    watchdog_ = std::make_shared<TunnelWatchdog>(*watchdogQueue_, env_.probes, env_.pathMonitors, std::move(hooks));
    // An engine that ends while the tunnel runs ends the tunnel, as the forwarder's end does: nothing
    // crosses it any more.
    if (env_.core.setExitHandler) {
        // The engine's end is also stored in coreEnd_. While the start runs the gate drops the
        // report, and startTunnel reads coreEnd_ after completion to report it then.
        env_.core.setExitHandler([this](const kelvra::xraycore::XRayError &error) {
            const std::string message = "XRay exited unexpectedly: " + error.description;
            errorLog(message);
            {
                std::lock_guard lock(mutex_);
                coreEnd_ = message;
            }
            reportTerminalFailure(message, tunnelFailureCode);
        });
    }
}

MorvaneVlessPacketTunnelProvider::~MorvaneVlessPacketTunnelProvider()
{
    // Returns once a call of the handler in progress is through.
    if (env_.core.setExitHandler) {
        // Clearing the handler first means no new engine-end report reaches this object while it
        // is taken apart.
        env_.core.setExitHandler(nullptr);
    }
    // Running on the watchdog queue and waiting means no watchdog or refusal-timer callback is
    // mid-flight once this returns.
    watchdogQueue_->sync([this] {
        watchdog_->stop();
        refusalTimer_.reset();
    });
    // A forwarder that ends from here on ends as asked.
    fwdLifecycle_->requestStop();
    callOffDiagnostics();
    // Quitting the gate after the stop request keeps a forwarder thread that has not begun its run
    // from starting one.
    forwarderGate_->quit();
    // The task wait has no time limit; the forwarder wait below has one.
    std::unique_lock lock(users_->mutex);
    // The start and the stop end within their own time limits.
    users_->left.wait(lock, [this] { return users_->tasks == 0; });
    // A forwarder that ended tells its end after whoever waited for it went on.
    if (!users_->left.wait_for(lock, env_.forwarderThreadEndLimit, [this] { return users_->forwarders == 0; })) {
        const std::string text = "FWD thread did not end within " + std::to_string(env_.forwarderThreadEndLimit.count())
            + " ms of taking the tunnel provider apart; it keeps what it uses";
        debugLog(text);
        errorLog(text);
    }
    // Set under users_->mutex, which runForwarder also holds while it reaches the provider, so a
    // late forwarder thread never calls into a provider that is gone.
    users_->providerGone = true;
    lock.unlock();
    // The watchdog is dropped last, after everything that could still call it has ended.
    watchdog_.reset();
}

// Called on the caller's thread before a task is queued, so the destructor counts the task even
// before it runs.
void MorvaneVlessPacketTunnelProvider::enterTask()
{
    std::lock_guard lock(users_->mutex);
    ++users_->tasks;
}

// Takes the shared counters rather than this so the count can be updated from a captured pointer;
// notify_all wakes the destructor's waits.
void MorvaneVlessPacketTunnelProvider::leaveTask(const std::shared_ptr<Users> &users)
{
    std::lock_guard lock(users->mutex);
    --users->tasks;
    users->left.notify_all();
}

// --- Start --------------------------------------------------------------------------------

void MorvaneVlessPacketTunnelProvider::startTunnel(
    const std::optional<PropertyMap> &options, StartCompletion completion)
{
    debugAndInfo("Legacy startTunnel entrypoint called");
    // The count is balanced by the ScopeGuard inside the task, on every path out of it, an
    // escaping exception included.
    enterTask();
    env_.tasks->async([this, users = users_, options, completion = std::move(completion)] {
        kelvra::ScopeGuard leave([&users] { leaveTask(users); });
        try {
            startTunnelAsync(options);
        } catch (const StartFailure &failure) {
            const std::string text = "startTunnel failed: " + failure.error.message;
            debugLog(text);
            errorLog(text);
            // Cleanup runs before completion is told of the error, so the host hears of the
            // failure only after routes and forwarder are being undone.
            cleanupAfterStartupFailure();
            completion(failure.error);
            return;
        }
        // The start is complete: from now on a terminal failure ends the tunnel. A forwarder that
        // ended during the last steps of the start counts as one.
        terminalFailureGate_.reset();
        completion(std::nullopt);
        // A forwarder that ended between the startup grace and completion had its report dropped
        // by the gate during the start; it is reported here instead, unless a stop was asked for.
        const auto state = fwdLifecycle_->state();
        if (state.kind == TunnelProcessLifecycle::Kind::exited && !fwdLifecycle_->isStopRequested()) {
            reportTerminalFailure(
                "FWD socks5 tunnel exited unexpectedly with code " + std::to_string(state.exitCode), state.exitCode);
        }
        // An engine that ended during the start is reported here for the same reason.
        std::optional<std::string> coreEnd;
        {
            std::lock_guard lock(mutex_);
            coreEnd = coreEnd_;
        }
        if (coreEnd) {
            reportTerminalFailure(*coreEnd, tunnelFailureCode);
        }
    });
}

// Any step that cannot go on throws StartFailure, which startTunnel turns into the completion's
// error after cleanup.
void MorvaneVlessPacketTunnelProvider::startTunnelAsync(const std::optional<PropertyMap> &options)
{
    const auto protocol = protocolConfiguration();
    if (!protocol) {
        throw StartFailure {tunnelError("Missing tunnel provider configuration")};
    }
    const PropertyMap &configuration = protocol->providerConfiguration;
    std::vector<std::string> keys;
    for (const auto &[key, value] : configuration) {
        keys.push_back(key);
    }
    // Sorted so the logged key list is the same whatever order the map yields.
    std::sort(keys.begin(), keys.end());
    infoLog("Provider configuration keys: " + joined(keys, ","));

    const auto *xrayValue = findKey(configuration, "xrayConfig");
    if (xrayValue == nullptr || xrayValue->bytes() == nullptr) {
        throw StartFailure {tunnelError("Missing Xray config")};
    }
    const std::string received(xrayValue->bytes()->begin(), xrayValue->bytes()->end());
    infoLog("Received Xray config bytes=" + std::to_string(received.size()));
    // When preparation fails, the received config is used as it came.
    const std::string config = prepareXrayConfigForTunnel(received).value_or(received);

    const std::vector<std::string> bypassSubnets = textList(configuration, "bypassSubnets");
    std::optional<std::string> groupIdentifier;
    if (const auto *group = findKey(configuration, "groupIdentifier"); group != nullptr && group->text() != nullptr) {
        groupIdentifier = *group->text();
    }
    // The debug store is configured with the group identifier, or with none when it is missing or
    // not text.
    TunnelDebugStore::shared().configure(groupIdentifier);

    // Failures while the start runs are the start's own error; the gate opens when it completes.
    terminalFailureGate_.reset();
    // The start takes the gate's pass itself, so reportTerminalFailure finds it taken until
    // startTunnel resets it after completion.
    terminalFailureGate_.pass();
    {
        std::lock_guard lock(mutex_);
        // A fresh flag for each start: diagnostics of an earlier start keep their own flag, which
        // was already called off.
        diagnosticsCalledOff_ = std::make_shared<std::atomic<bool>>(false);
        diagnosticsTimers_.clear();
    }

    debugLog("Starting Xray packet tunnel");
    infoLog("Starting Xray packet tunnel options=" + (options ? describe(*options) : std::string("nil")));
    infoLog("Bypass subnet count=" + std::to_string(bypassSubnets.size()));
    // proxyOnly only earns a log line; the start goes on in VPN mode whatever its value.
    if (const auto *proxyOnly = findKey(configuration, "proxyOnly");
        proxyOnly != nullptr && proxyOnly->boolean() != nullptr && *proxyOnly->boolean()) {
        errorLog("proxyOnly is not supported by the Linux packet tunnel; starting VPN mode");
    }

    // The prepared config is parsed, not the received one, so the inbound port and server are
    // those the engine will run with.
    const auto parsed = parseConfig(config);
    if (!parsed) {
        throw StartFailure {tunnelError("Unable to find a SOCKS/HTTP inbound port in Xray config")};
    }
    const std::vector<std::string> dnsServers = textList(configuration, "dnsServers");
    debugAndInfo("App provided DNS snapshot before VPN: "
        + (dnsServers.empty() ? std::string("none") : joined(dnsServers, ",")));
    debugLog("Using local Xray inbound port " + std::to_string(parsed->inboundPort)
        + ", server=" + parsed->serverAddress.value_or("nil"));
    infoLog("Using local Xray inbound port " + std::to_string(parsed->inboundPort));

    // The core first, the forwarder at once after the routes lead into the tunnel: what they lead
    // there is read (and carried, or answered) from the start.
    startXRay(config);
    applyTunnelNetworkSettings(
        buildTunnelNetworkSettings(parsed->serverAddress, bypassSubnets, dnsServers, env_.resolve, env_.dnsServers));
    // The descriptor is read only after the settings are applied. When none is found, the
    // forwarder falls back to finding it itself.
    startSocks5Tunnel(parsed->inboundPort, findTunnelDescriptor(env_.readDescriptor, env_.sleep));
    const int port = static_cast<int>(parsed->inboundPort);
    // A running engine is no connection yet: the start completes only once traffic crossed.
    confirmTrafficCrosses(port);
    // Watchdog and refusal timer are armed together on the watchdog queue, after traffic was seen
    // crossing.
    watchdogQueue_->sync([this, port] {
        watchdog_->start(port);
        startRefusalReports();
    });
    // Diagnostics come last and are skipped when a stop was already asked for.
    scheduleDiagnostics(*parsed);
}

std::optional<std::string> MorvaneVlessPacketTunnelProvider::prepareXrayConfigForTunnel(const std::string &config)
{
    auto resolve = env_.resolve;
    auto prepared = TunnelXrayConfigPreparer::prepare(
        config, [resolve](const std::string &host) { return resolveIPv4ForConfig(host, resolve); });
    if (!prepared) {
        errorLog("Could not prepare Xray config for Linux tunnel");
        return std::nullopt;
    }
    // Preparation's own messages reach both logs.
    for (const std::string &message : prepared->logMessages) {
        debugAndInfo(message);
    }
    return prepared->data;
}

std::optional<TunnelParsedConfig> MorvaneVlessPacketTunnelProvider::parseConfig(const std::string &config)
{
    auto parsed = TunnelXrayConfigPreparer::parseConfig(config);
    if (!parsed) {
        errorLog("Failed to parse tunnel Xray config");
        return std::nullopt;
    }
    // A missing server address is not a failure; it only leaves out the route that keeps the
    // server's traffic out of the tunnel.
    if (parsed->serverAddress) {
        infoLog("Parsed outbound server address: " + *parsed->serverAddress);
    } else {
        errorLog("Could not parse outbound server address; VPN routing loop exclusion will be skipped");
    }
    return parsed;
}

void MorvaneVlessPacketTunnelProvider::applyTunnelNetworkSettings(const kelvra::netext::TunnelNetworkSettings &settings)
{
    debugAndInfo("Applying tunnel network settings");
    // The box lets exactly one of the timeout and the settings callback set the promise, so it is
    // set once whichever comes first.
    auto box = std::make_shared<SingleResumeBox>();
    auto result = std::make_shared<std::promise<std::optional<Error>>>();
    auto answered = result->get_future();
    // Example: a settingsTimeout of 10000 ms gives "after 10s"; parts of a second are dropped.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env_.settingsTimeout).count();
    auto timer = env_.timers->asyncAfter(env_.settingsTimeout, [box, result, seconds] {
        if (box->claim()) {
            const std::string text
                = "Timed out applying packet tunnel network settings after " + std::to_string(seconds) + "s";
            debugLog(text);
            result->set_value(tunnelError(text));
        }
    });
    env_.applySettings(settings, [box, result, timer](std::optional<Error> error) {
        timer->cancel();
        if (box->claim()) {
            if (error) {
                debugLog("Applying tunnel network settings failed: " + error->message);
            }
            result->set_value(error);
        }
    });
    // Blocks this task thread until the settings are applied, fail or time out; an error becomes
    // the start's failure.
    if (auto error = answered.get()) {
        throw StartFailure {*error};
    }
    debugAndInfo("Tunnel network settings applied");
    // The tun name is taken from the descriptor once settings are applied; it stays as it was when
    // no candidate is found.
    if (auto descriptor = env_.readDescriptor()) {
        if (auto candidate = utunCandidate(*descriptor)) {
            std::lock_guard lock(mutex_);
            tunName_ = candidate->name;
        }
    }
}

void MorvaneVlessPacketTunnelProvider::startXRay(const std::string &config)
{
    // The memory limit is set before each start.
    env_.core.setMemoryLimit();
    {
        std::lock_guard lock(mutex_);
        // An end stored by an earlier engine is cleared so it is not reported against this one.
        coreEnd_.reset();
    }
    infoLog("Starting XRay version=" + env_.core.version() + " configBytes=" + std::to_string(config.size()));
    std::optional<kelvra::xraycore::XRayError> error;
    bool started = false;
    {
        std::lock_guard lock(coreMutex_);
        started = env_.core.start(config, logger_, &error);
        // coreStarted_ becomes true whatever start returned, so stopXRay logs the stop after a
        // failed start too.
        coreStarted_ = true;
    }
    if (started) {
        debugAndInfo("XRay started successfully");
        return;
    }
    // An engine error keeps its own domain and code 1; without one the failure is a tunnel error.
    if (error) {
        debugLog("Failed to start XRay: " + error->description);
        errorLog("Failed to start XRay: " + error->description);
        throw StartFailure {Error {"kelvra.xraycore", 1, error->description}};
    }
    debugLog("Failed to start XRay with unknown error");
    throw StartFailure {tunnelError("Failed to start XRay with unknown error")};
}

void MorvaneVlessPacketTunnelProvider::stopXRay()
{
    // Idempotent and safe from several threads: the stop, a failed start's cleanup.
    std::lock_guard lock(coreMutex_);
    // stop is called even when nothing was started; only the log line depends on coreStarted_.
    env_.core.stop();
    if (coreStarted_) {
        coreStarted_ = false;
        infoLog("XRay stopped " + env_.core.version());
    }
}

void MorvaneVlessPacketTunnelProvider::startSocks5Tunnel(std::int64_t port, std::optional<std::int32_t> descriptor)
{
    std::filesystem::path logFile;
    std::optional<std::string> marker;
    // The path is chosen and the session line written under the debug store's lock, the same lock
    // readFwdLogTail takes.
    TunnelDebugStore::shared().withLock([&](const std::optional<std::filesystem::path> &debugFile) {
        // The log sits beside the debug file when there is one, otherwise in the private temporary
        // directory.
        logFile = (debugFile ? debugFile->parent_path() : env_.temporaryDirectory) / fwdLogFileName;
        // The forwarder appends to whatever is there: never to another user's file.
        if (!TunnelFileLog::usable(logFile)) {
            logFile = env_.temporaryDirectory / fwdLogFileName;
        }
        // Trim and append failures are ignored: the forwarder starts without a marker rather than
        // not at all.
        try {
            TunnelFileLog::trimIfNeeded(logFile, fwdLogCap, fwdLogRetained);
        } catch (const std::exception &) {
        }
        try {
            const std::string line
                = "--- FWD session started " + isoTimestamp(std::chrono::system_clock::now()) + " ---";
            TunnelFileLog::append(line, logFile, fwdLogCap, fwdLogRetained);
            marker = line;
        } catch (const std::exception &) {
        }
    });
    {
        std::lock_guard lock(mutex_);
        // A marker already known for the same file is kept. A new file, or no marker yet, takes
        // this session's line, which stays empty when the append failed.
        if (fwdLogURL_ != logFile || !fwdSessionMarker_) {
            fwdSessionMarker_ = marker;
        }
        fwdLogURL_ = logFile;
    }
    std::string config = fwdConfigText(port, logFile.string());
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    debugLog("FWD config summary: tunnel.mtu=1280, socks5=" + endpoint
        + ", udp=udp, tcpBuffer=4096, timeoutMs=5000/300000/60000");
    // The service hands over every queue of the device: the forwarder reads them all.
    std::vector<std::int32_t> queues;
    if (descriptor) {
        // All queue descriptors of the device are gathered, starting from the one found.
        queues = tunnelQueues(*descriptor, env_.readQueueDescriptors());
        debugLog("Starting FWD socks5 tunnel on " + endpoint + ", fd=" + std::to_string(*descriptor)
            + ", mtu=1280, tcpBuffer=4096, log=" + logFile.string());
        infoLog("Starting FWD socks5 tunnel on " + endpoint + ", fd " + std::to_string(*descriptor)
            + ", mtu 1280, tcpBuffer 4096");
        debugAndInfo("FWD TUN queue count=" + std::to_string(queues.size()));
    } else {
        debugLog("Starting FWD socks5 tunnel on " + endpoint
            + " (the forwarder finds the TUN descriptor itself), mtu=1280, tcpBuffer=4096, log=" + logFile.string());
        errorLog("Starting FWD socks5 tunnel using fd autodetect fallback on " + endpoint);
    }
    // The lifecycle is put into its starting state before the thread exists, so the wait below
    // cannot miss the thread's entry.
    fwdLifecycle_->beginStart();
    {
        std::lock_guard lock(users_->mutex);
        // Counted before the thread is queued, so the destructor waits for it even if it has not
        // begun.
        ++users_->forwarders;
    }
    env_.tasks->async([this, users = users_, lifecycle = fwdLifecycle_, gate = forwarderGate_,
                          config = std::move(config), queues = std::move(queues)]() mutable {
        runForwarder(
            this, std::move(users), std::move(lifecycle), std::move(gate), std::move(config), std::move(queues));
    });
    const auto result = fwdLifecycle_->waitForStableStartup(env_.forwarderGracePeriod);
    switch (result.kind) {
    case TunnelProcessLifecycle::StartupResult::Kind::running:
        debugLog("FWD remained running through startup grace period");
        return;
    case TunnelProcessLifecycle::StartupResult::Kind::timedOut:
        // A timed-out forwarder may still be waiting to run: the stop request and the gate's quit
        // keep it from starting the forwarder.
        fwdLifecycle_->requestStop();
        forwarderGate_->quit();
        throw StartFailure {tunnelError("Timed out waiting for FWD startup")};
    case TunnelProcessLifecycle::StartupResult::Kind::exited:
        // An exit during startup already ended the thread, so there is nothing to stop here.
        throw StartFailure {tunnelError("FWD exited during startup with code " + std::to_string(result.exitCode))};
    }
}

// Example: budget 3000 ms, try limit 2000 ms. Try 1 gets 2000 ms and fails; after the 250 ms pause
// 750 ms are left. That is below the 1000 ms least try, so the loop ends with try 1's result.
void MorvaneVlessPacketTunnelProvider::confirmTrafficCrosses(int port)
{
    using std::chrono::milliseconds;
    const auto deadline = env_.now() + env_.trafficCheckBudget;
    std::string result;
    for (int attempt = 1; attempt <= env_.trafficCheckTries; ++attempt) {
        if (attempt > 1) {
            env_.sleep(trafficCheckPause);
        }
        // A stop asked for between tries ends the start at once instead of waiting out the budget.
        if (fwdLifecycle_->isStopRequested()) {
            throw StartFailure {tunnelError("The tunnel was stopped before traffic crossed it")};
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - env_.now());
        // A try needs time enough for an answer to come through a working tunnel.
        if (attempt > 1 && left < trafficCheckLeastTry) {
            break;
        }
        // Each try gets what is left of the budget, at most the try limit and at least 1 ms.
        // trafficCheckTryLimit must therefore be at least 1 ms.
        result = env_.trafficCheck(port, std::clamp(left, milliseconds(1), env_.trafficCheckTryLimit));
        debugAndInfo("Traffic check " + std::to_string(attempt) + ": " + result);
        // A result beginning with "ok" is success; anything else is kept for the final error text.
        if (result.rfind("ok", 0) == 0) {
            return;
        }
    }
    // The budget is shown in whole seconds, parts dropped.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env_.trafficCheckBudget).count();
    // A start error like the others: the watchdog's code tells the host that a running tunnel
    // stopped carrying traffic, which a tunnel that never started did not.
    throw StartFailure {
        tunnelError("No traffic crossed the tunnel within " + std::to_string(seconds) + " s: " + result)};
}

// A static function, so it holds no reference to the provider. It reaches the provider only
// through the raw pointer, under users->mutex, and only while providerGone is false.
void MorvaneVlessPacketTunnelProvider::runForwarder(MorvaneVlessPacketTunnelProvider *provider,
    std::shared_ptr<Users> users, std::shared_ptr<TunnelProcessLifecycle> lifecycle,
    std::shared_ptr<ForwarderGate> gate, std::string config, std::vector<std::int32_t> queues)
{
    infoLog("FWD socks5 tunnel thread entered");
    lifecycle->markThreadEntered();
    // Stays kExitQuit when the gate refuses the run because a stop was asked for before the thread
    // got going.
    std::int32_t code = kelvra::fwd::kExitQuit;
    // A thread that got going only after its launch was called off never starts the forwarder.
    if (gate->beginRun([&lifecycle] { return lifecycle->isStopRequested(); })) {
        const auto &operations = gate->operations();
        const auto *text = reinterpret_cast<const std::uint8_t *>(config.data());
        const auto length = static_cast<std::uint32_t>(config.size());
        if (!queues.empty()) {
            debugLog("FWD explicit-fd run begin fd=" + std::to_string(queues.front()));
        }
        // Several queues use runWithDescriptors only when it exists. Otherwise only the first
        // queue is handed over, and with none the forwarder finds the descriptor itself.
        if (queues.size() > 1 && operations.runWithDescriptors) {
            code
                = operations.runWithDescriptors(text, length, queues.data(), static_cast<std::uint32_t>(queues.size()));
        } else if (!queues.empty()) {
            code = operations.runWithDescriptor(text, length, queues.front());
        } else {
            code = operations.runFindingDescriptor(config);
        }
        // runFinished is called only after a run that actually began.
        gate->runFinished();
    }
    // markExited says whether this end was unexpected.
    const bool unexpected = lifecycle->markExited(code);
    debugLog("FWD socks5 tunnel exited with code " + std::to_string(code));
    errorLog("FWD socks5 tunnel exited with code " + std::to_string(code));
    ::syslog(LOG_NOTICE, "FWD_SOCKS5_TUNNEL_MAIN: %d", code);
    // The provider is reached only while it is there; it is not taken apart while this holds the lock.
    std::lock_guard lock(users->mutex);
    // The report is made while the lock is held, so the destructor cannot mark the provider gone
    // in between.
    if (unexpected && !users->providerGone) {
        provider->reportTerminalFailure(
            "FWD socks5 tunnel exited unexpectedly with code " + std::to_string(code), code);
    }
    // The decrement and the notify let the destructor's bounded wait for forwarders end.
    --users->forwarders;
    users->left.notify_all();
}

// Everything a check needs is copied out first, so the queued tasks never reach the provider
// itself.
void MorvaneVlessPacketTunnelProvider::scheduleDiagnostics(const TunnelParsedConfig &parsed)
{
    if (!env_.diagnostics) {
        return;
    }
    auto resolve = env_.resolve;
    auto core = env_.core;
    auto *tasks = env_.tasks;
    const std::string url = env_.connectivityCheckUrl;
    const std::string target = env_.probeTarget;
    const int port = static_cast<int>(parsed.inboundPort);
    // A stop asks for its end before it calls the diagnostics off: under the lock, either these
    // are scheduled before the call-off (which cancels them) or the stop is seen here.
    std::lock_guard lock(mutex_);
    // Checked under the same lock callOffDiagnostics takes, so nothing is scheduled after the
    // call-off.
    if (fwdLifecycle_->isStopRequested()) {
        return;
    }
    // Each task holds this start's flag and checks it before every step, so a call-off ends it at
    // its next step.
    const auto calledOff = diagnosticsCalledOff_;
    if (parsed.serverAddress) {
        const std::string host = *parsed.serverAddress;
        // The server port defaults to 443 when the config gives none.
        const int serverPort = static_cast<int>(parsed.serverPort.value_or(443));
        // Both diagnostics run 500 ms after the start and move to the task pool, so the timer
        // thread never blocks on network checks.
        diagnosticsTimers_.push_back(env_.timers->asyncAfter(500ms, [tasks, resolve, host, serverPort, calledOff] {
            tasks->async([resolve, host, serverPort, calledOff] {
                if (*calledOff) {
                    return;
                }
                debugLog("Server TCP route health check begin host=" + host + " port=" + std::to_string(serverPort));
                // An IPv4 literal is checked as it is; any other host goes through the resolver,
                // and an empty result is logged as "none".
                const std::vector<std::string> addresses
                    = isIPv4Literal(host) ? std::vector<std::string> {host} : resolve(host);
                debugLog("Server TCP route health check resolved host=" + host
                    + " addresses=" + (addresses.empty() ? std::string("none") : joined(addresses, ",")));
                if (*calledOff) {
                    return;
                }
                const std::string result = serverTCPRouteHealthCheck(host, serverPort, addresses);
                debugLog("Server TCP route health check: " + result);
                infoLog("Server TCP route health check: " + result);
            });
        }));
    }
    // The order is the three SOCKS checks, the engine's own delay measurement, then the HTTPS
    // check as a separate task.
    diagnosticsTimers_.push_back(env_.timers->asyncAfter(500ms, [tasks, core, url, port, target, calledOff] {
        tasks->async([tasks, core, url, port, target, calledOff] {
            if (*calledOff) {
                return;
            }
            debugLog("SOCKS health checks begin port=" + std::to_string(port));
            // The labels are kept beside their checks so each result is logged with its own
            // prefix, in this order.
            const std::pair<const char *, std::function<std::string()>> checks[] = {
                {"SOCKS inbound health check: ", [port] { return socksInboundHealthCheck(port); }},
                {"SOCKS CONNECT health check: ", [port, target] { return socksConnectHealthCheck(port, target); }},
                {"SOCKS HTTP health check: ", [port, target] { return socksHTTPHealthCheck(port, target); }},
            };
            for (const auto &[label, check] : checks) {
                if (*calledOff) {
                    return;
                }
                const std::string result = check();
                debugLog(label + result);
                infoLog(label + result);
            }
            if (*calledOff) {
                return;
            }
            // The delay stays -1 unless the engine sets it.
            std::int64_t delay = -1;
            std::optional<kelvra::xraycore::XRayError> error;
            core.measureDelay(url, &delay, &error);
            const std::string delayResult = error
                ? "failed delay=" + std::to_string(delay) + " error=" + error->description
                : "ok delay=" + std::to_string(delay) + "ms";
            debugLog("XRay internal delay health check: " + delayResult);
            infoLog("XRay internal delay health check: " + delayResult);
            tasks->async([url, port, calledOff] {
                if (*calledOff) {
                    return;
                }
                debugLog("SOCKS URLSession HTTPS health check begin port=" + std::to_string(port) + " url=" + url);
                const std::string result = socksURLSessionHealthCheck(port, url);
                debugLog("SOCKS URLSession HTTPS health check: " + result);
                infoLog("SOCKS URLSession HTTPS health check: " + result);
            });
        });
    }));
}

// The flag is set before the timers are cancelled: timers already fired see it at their next
// check, and pending ones never fire.
void MorvaneVlessPacketTunnelProvider::callOffDiagnostics()
{
    std::lock_guard lock(mutex_);
    *diagnosticsCalledOff_ = true;
    for (const auto &timer : diagnosticsTimers_) {
        if (timer) {
            timer->cancel();
        }
    }
    diagnosticsTimers_.clear();
}

void MorvaneVlessPacketTunnelProvider::cleanupAfterStartupFailure()
{
    // The state is read before requestStop below, so waiting is decided by whether the forwarder
    // was running or already asked to stop.
    const auto state = fwdLifecycle_->state();
    const bool wait = state.kind == TunnelProcessLifecycle::Kind::running || fwdLifecycle_->isStopRequested();
    watchdogQueue_->sync([this] {
        watchdog_->stop();
        endRefusalReports();
    });
    fwdLifecycle_->requestStop();
    callOffDiagnostics();
    closeForwarderFlows();
    // Waits for the clear or its timeout before the gate quits, so the forwarder answers until the
    // routes are gone.
    clearTunnelNetworkSettingsAndWait("after startup failure");
    forwarderGate_->quit();
    if (wait && !fwdLifecycle_->waitForExit(env_.forwarderStopWait)) {
        debugLog("Timed out waiting for FWD after startup failure");
    }
    // The engine is stopped last, once nothing leads traffic to its inbound.
    stopXRay();
}

void MorvaneVlessPacketTunnelProvider::closeForwarderFlows()
{
    // Waits up to forwarderCloseWait for the forwarder to reset its flows; the log line is written
    // only when it did.
    if (forwarderGate_->closeFlows(env_.forwarderCloseWait)) {
        debugLog("FWD reset its open flows and refuses new ones until the routes are gone");
    }
}

// Applying no settings clears the tunnel's settings. The box makes exactly one of the callback and
// the timeout finish the wait, and errors are only logged, never thrown.
void MorvaneVlessPacketTunnelProvider::clearTunnelNetworkSettingsAndWait(const std::string &context)
{
    auto box = std::make_shared<SingleResumeBox>();
    auto result = std::make_shared<std::promise<void>>();
    auto answered = result->get_future();
    auto timer = env_.timers->asyncAfter(env_.clearTimeout, [box, result, context] {
        if (box->claim()) {
            debugLog("Timed out clearing tunnel network settings " + context);
            errorLog("Timed out clearing tunnel network settings " + context);
            result->set_value();
        }
    });
    env_.applySettings(std::nullopt, [box, result, timer, context](std::optional<Error> error) {
        timer->cancel();
        if (!box->claim()) {
            return;
        }
        if (error) {
            debugLog("Clearing tunnel network settings " + context + " failed: " + error->message);
            errorLog("Clearing tunnel network settings " + context + " failed: " + error->message);
        } else {
            debugAndInfo("Cleared tunnel network settings " + context);
        }
        result->set_value();
    });
    // Blocks the calling thread until cleared or timed out.
    answered.wait();
}

// --- Stop ---------------------------------------------------------------------------------

void MorvaneVlessPacketTunnelProvider::stopTunnel(StopReason reason, StopCompletion completion)
{
    // The reason is logged as its integer value.
    debugLog("Stopping Xray packet tunnel, reason=" + std::to_string(static_cast<int>(reason)));
    infoLog("Stopping Xray packet tunnel, reason: " + std::to_string(static_cast<int>(reason)));
    logTrafficStats("stop");
    // The tail is logged before teardown, while the path and marker still describe this session.
    if (auto tail = readFwdLogTail()) {
        debugLog("--- FWD log tail before stop bytes=" + std::to_string(fwdLogSizeBytes()) + " ---\n" + *tail);
    }
    // The watchdog stops first, so the stop's own teardown is not taken for a failure.
    watchdogQueue_->sync([this] {
        watchdog_->stop();
        endRefusalReports();
    });
    // From here the forwarder's end is expected. It goes on answering until the routes are gone:
    // its open flows are reset while their resets can still reach the applications, and whatever
    // the routes lead into the device until then is refused at once, never left unread.
    fwdLifecycle_->requestStop();
    callOffDiagnostics();
    // The task count covers the whole chain below and is released only by the innermost task's
    // guard, after completion ran.
    enterTask();
    env_.tasks->async([this, users = users_, completion = std::move(completion)]() mutable {
        closeForwarderFlows();
        // The clear's callback may run on any thread, so the rest moves back onto the task pool
        // before it blocks on the forwarder's exit.
        clearTunnelNetworkSettingsBeforeStop([this, users, completion = std::move(completion)]() mutable {
            env_.tasks->async([this, users = std::move(users), completion = std::move(completion)] {
                kelvra::ScopeGuard leave([&users] { leaveTask(users); });
                // The gate quits only after the routes are gone, then the forwarder is given
                // forwarderStopWait to end before the engine stops.
                forwarderGate_->quit();
                if (fwdLifecycle_->waitForExit(env_.forwarderStopWait)) {
                    debugLog("FWD stopped before tunnel teardown");
                } else {
                    debugLog("Timed out waiting for FWD to stop");
                    errorLog("Timed out waiting for FWD to stop");
                }
                stopXRay();
                completion();
            });
        });
    });
}

// Completion is called exactly once, from the timer or from the settings callback, whichever
// claims the box first; the stop completes even when clearing fails or hangs.
void MorvaneVlessPacketTunnelProvider::clearTunnelNetworkSettingsBeforeStop(StopCompletion completion)
{
    auto box = std::make_shared<SingleResumeBox>();
    auto shared = std::make_shared<StopCompletion>(std::move(completion));
    auto timer = env_.timers->asyncAfter(env_.clearTimeout, [box, shared] {
        if (box->claim()) {
            debugLog("Timed out clearing tunnel network settings during stop; completing stop anyway");
            errorLog("Timed out clearing tunnel network settings during stop");
            (*shared)();
        }
    });
    env_.applySettings(std::nullopt, [box, shared, timer](std::optional<Error> error) {
        timer->cancel();
        if (!box->claim()) {
            return;
        }
        if (error) {
            debugLog("Clearing tunnel network settings during stop failed: " + error->message);
            errorLog("Clearing tunnel network settings during stop failed: " + error->message);
        } else {
            debugAndInfo("Cleared tunnel network settings during stop");
        }
        (*shared)();
    });
}

// --- Terminal failures --------------------------------------------------------------------

void MorvaneVlessPacketTunnelProvider::reportTerminalFailure(const std::string &message, int code)
{
    // Dropped when a stop is already asked for, or when the gate's pass is taken: during the
    // start, and after any earlier terminal report.
    if (fwdLifecycle_->isStopRequested() || !terminalFailureGate_.pass()) {
        return;
    }
    debugLog("Terminal tunnel failure: " + message);
    faultLog("Terminal tunnel failure: " + message);
    // Asking for the stop before cancelling makes any later report, such as the forwarder's own
    // end, drop at the first check.
    fwdLifecycle_->requestStop();
    // The stop that follows takes the forwarder down once the routes are gone; until then it
    // refuses every flow at once instead of leaving it in a device nobody reads.
    forwarderGate_->closeFlows(std::chrono::milliseconds(0));
    // The code is the forwarder's exit code for a forwarder's end and the failure code for the
    // engine's end.
    env_.cancelTunnel(Error {tunnelErrorDomain, code, message});
}

// --- Messages, traffic, logs --------------------------------------------------------------

void MorvaneVlessPacketTunnelProvider::logTrafficStats(const std::string &context)
{
    {
        std::lock_guard lock(mutex_);
        const auto now = env_.now();
        // Polls log at most once every 2 s, while other contexts always log and restart the clock.
        // Example: polls at 0 s and 2.1 s log, and one at 1.5 s is skipped.
        if (context == "poll" && lastTrafficLogDate_ && now - *lastTrafficLogDate_ < 2s) {
            return;
        }
        lastTrafficLogDate_ = now;
    }
    // The counters are read outside mutex_ and may move between this line and the reply in
    // handleAppMessage.
    const auto stats = env_.forwarder.statistics();
    debugLog("Traffic " + context + ": upPackets=" + std::to_string(stats.sentPackets)
        + " upBytes=" + std::to_string(stats.sentBytes) + " downPackets=" + std::to_string(stats.receivedPackets)
        + " downBytes=" + std::to_string(stats.receivedBytes));
    infoLog("Traffic stats context=" + context + " upPackets=" + std::to_string(stats.sentPackets)
        + " upBytes=" + std::to_string(stats.sentBytes) + " downPackets=" + std::to_string(stats.receivedPackets)
        + " downBytes=" + std::to_string(stats.receivedBytes));
}

void MorvaneVlessPacketTunnelProvider::startRefusalReports()
{
    // Fires on the watchdog queue every 10 s, the first time 10 s after arming.
    refusalTimer_ = std::make_unique<dispatch::RepeatingTimer>(
        *watchdogQueue_, refusalCheckInterval, refusalCheckInterval, [this] { reportRefusedFlows(false); });
}

void MorvaneVlessPacketTunnelProvider::endRefusalReports()
{
    // Only a running timer leads to the last report, so a second call, or one before any start,
    // writes nothing.
    if (refusalTimer_) {
        refusalTimer_.reset();
        reportRefusedFlows(true);
    }
}

void MorvaneVlessPacketTunnelProvider::reportRefusedFlows(bool last)
{
    // update decides whether the refusal count is worth a line; last asks for a final one at the
    // end.
    if (auto line = refusedFlows_.update(env_.forwarder.statistics().refusedFlows, env_.now(), last)) {
        debugLog(*line);
        errorLog(*line);
    }
}

std::optional<std::string> MorvaneVlessPacketTunnelProvider::readFwdLogTail()
{
    std::optional<std::filesystem::path> file;
    std::optional<std::string> marker;
    {
        std::lock_guard lock(mutex_);
        file = fwdLogURL_;
        marker = fwdSessionMarker_;
    }
    // Without this session's marker nothing tells its lines from an earlier session's.
    if (!file || !marker) {
        return std::nullopt;
    }
    std::string tail;
    // The same lock as the writer's, so trimming and reading do not interleave with the session
    // line being written.
    TunnelDebugStore::shared().withLock([&](const auto &) {
        try {
            TunnelFileLog::trimIfNeeded(*file, fwdLogCap, fwdLogRetained);
        } catch (const std::exception &) {
        }
        try {
            // Only the lines from this session's marker on are kept; a read failure leaves the
            // tail empty.
            tail = fromLastLine(TunnelFileLog::tail(*file, 65536, 160), *marker);
        } catch (const std::exception &) {
            tail.clear();
        }
    });
    // An empty tail is reported as none, so callers skip the section.
    if (tail.empty()) {
        return std::nullopt;
    }
    return tail;
}

std::uint64_t MorvaneVlessPacketTunnelProvider::fwdLogSizeBytes()
{
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex_);
        file = fwdLogURL_;
    }
    std::error_code error;
    if (!file) {
        return 0;
    }
    // Measured on its own, after the tail's trim; a missing file or any stat error gives 0.
    const auto size = std::filesystem::file_size(*file, error);
    return error ? 0 : size;
}

void MorvaneVlessPacketTunnelProvider::handleAppMessage(const Bytes &message, MessageCompletion completion)
{
    // A missing completion makes every reply a no-op, so each branch can reply without checking.
    auto reply = [&](const Bytes &bytes) {
        if (completion) {
            completion(bytes);
        }
    };
    // Non-UTF-8 messages are echoed back unchanged.
    if (!validUtf8Message(message)) {
        errorLog("Received non-UTF8 provider message bytes=" + std::to_string(message.size()));
        reply(message);
        return;
    }
    const std::string text(message.begin(), message.end());
    if (text == "xray_traffic") {
        logTrafficStats("poll");
        const auto stats = env_.forwarder.statistics();
        // Example reply: "1200,3400", bytes sent then bytes received.
        reply(bytesOf(std::to_string(stats.sentBytes) + "," + std::to_string(stats.receivedBytes)));
    } else if (text == "xray_debug") {
        std::string snapshot = TunnelDebugStore::shared().snapshot();
        if (auto tail = readFwdLogTail()) {
            snapshot += "\n--- FWD log tail bytes=" + std::to_string(fwdLogSizeBytes()) + " ---\n" + *tail;
        }
        reply(bytesOf(snapshot));
    } else if (text.rfind("xray_delay", 0) == 0) {
        // The URL is whatever follows the 10-character prefix, which may be empty.
        const std::string url = text.substr(10);
        infoLog("Measuring connected delay url=" + url);
        std::int64_t delay = -1;
        std::optional<kelvra::xraycore::XRayError> error;
        env_.core.measureDelay(url, &delay, &error);
        if (error) {
            errorLog("Connected delay error: " + error->description);
        } else {
            infoLog("Connected delay result=" + std::to_string(delay));
        }
        // The reply is the delay alone, -1 unless the engine set it.
        reply(bytesOf(std::to_string(delay)));
    } else {
        infoLog("Echoing unknown provider message: " + text);
        // Unknown texts are echoed too, so the app always gets an answer.
        reply(message);
    }
}

// --- Sleep and wake -----------------------------------------------------------------------

void MorvaneVlessPacketTunnelProvider::sleep(SleepCompletion completion)
{
    debugLog("Packet tunnel sleep; suspending watchdog");
    infoLog("Packet tunnel sleep");
    // A weak pointer lets a suspend still queued after the destructor dropped the watchdog do
    // nothing.
    std::weak_ptr<TunnelWatchdog> weak = watchdog_;
    watchdogQueue_->async([weak] {
        if (auto watchdog = weak.lock()) {
            watchdog->suspend();
        }
    });
    // Completion is called at once and does not wait for the suspend to run.
    completion();
}

void MorvaneVlessPacketTunnelProvider::wake()
{
    debugLog("Packet tunnel wake; scheduling health check");
    infoLog("Packet tunnel wake");
    // Resume is queued behind any earlier suspend on the same queue, so it comes after it.
    std::weak_ptr<TunnelWatchdog> weak = watchdog_;
    watchdogQueue_->async([weak] {
        if (auto watchdog = weak.lock()) {
            watchdog->resume();
        }
    });
}

} // namespace morvane_vless_linux
