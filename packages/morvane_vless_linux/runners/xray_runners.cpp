/*
 * Runs XRay engines for three uses: a proxy-only mode that points the desktop's proxy settings at
 * guarded local listeners, a sharing mode, and one-off server delay probes, each engine made by
 * options_.makeCore. Work that may block runs on separate thread pools: proxy setting, traffic
 * statistics, connected-delay measurement and probes. State read by those pool tasks and by engine
 * exit callbacks is kept under mutex_. proxyOnlyRun_ is bumped on every start and stop so that
 * late statistics results and late exits from an earlier run are ignored. Each stop clears the
 * desktop settings before it stops the engine.
 */
#include "xray_runners.h"

#include "kelvra/system/unique_fd.h"
#include "plugin_debug_log.h"
#include "probe_request.h"
#include "runner_config.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtConcurrent/QtConcurrentRun>
#include <fcntl.h>
#include <qcoro/qcorofuture.h>
#include <thread>

namespace morvane_vless_linux {

// The prefix is fixed here, so a logger labelled "probe" writes the engine line "started" as
// "probe: started".
PluginXRayLogger::PluginXRayLogger(std::string label)
    : prefix_(std::move(label) + ": ")
{
}

void PluginXRayLogger::logInput(std::string line)
{
    pluginLog().info(prefix_ + line);
}

// Defaults are filled in here so that later code can call clock, findProbePort and guardProxies
// without checking them; systemProxy gets no default, and each use of it checks for it.
XrayRunners::XrayRunners(Options options)
    : options_(std::move(options))
{
    if (!options_.clock) {
        options_.clock = &kelvra::Clock::system();
    }
    if (!options_.findProbePort) {
        options_.findProbePort = freeLocalPort;
    }
    if (!options_.guardProxies) {
        options_.guardProxies = guardForThisUser;
    }
    // One thread per pool keeps tasks of one kind in submission order: a queued proxy setting runs
    // before a later one, statistics queries never overlap, and probes run one after another.
    for (QThreadPool *pool : {&settingsPool_, &statisticsPool_, &probePool_}) {
        pool->setMaxThreadCount(1);
    }
    // Two threads let two connected-delay measurements run at the same time.
    delayPool_.setMaxThreadCount(2);
}

// Queued tasks capture this and use mutex_ and the totals, so every pool is drained before the
// members they touch are destroyed.
XrayRunners::~XrayRunners()
{
    settingsPool_.waitForDone();
    statisticsPool_.waitForDone();
    delayPool_.waitForDone();
    probePool_.waitForDone();
}

// Returns at once; the setting is applied later on settingsPool_, which is why clearSystemProxy
// waits for that pool.
void XrayRunners::setSystemProxy(std::string config, const std::vector<int> &listeners)
{
    if (!options_.systemProxy) {
        return;
    }
    auto proxy = options_.systemProxy;
    // Copies of the listening sockets, so that they are still open when the setting runs.
    auto copies = std::make_shared<std::vector<kelvra::UniqueFd>>();
    for (const int listener : listeners) {
        // F_DUPFD_CLOEXEC gives a duplicate that child processes don't inherit; a failed duplicate
        // is filtered out in the task through valid(), so the proxy may receive fewer sockets than
        // listeners.
        copies->emplace_back(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
    }
    // Resolving the servers' names may take long: never on the main loop.
    settingsPool_.start([proxy, config = std::move(config), copies] {
        std::vector<int> sockets;
        for (const auto &copy : *copies) {
            if (copy.valid()) {
                sockets.push_back(copy.get());
            }
        }
        proxy->setSystemProxy(config, sockets);
    });
}

void XrayRunners::clearSystemProxy()
{
    if (!options_.systemProxy) {
        return;
    }
    // A setting still under way ends first, so the clear sees it.
    settingsPool_.waitForDone();
    options_.systemProxy->clearSystemProxy();
}

// Returns nothing on success or a message on refusal or failure. The order matters: refuse while
// sharing, claim the settings, stop any current run, build and guard the configuration, start the
// engine, then point the desktop and publish the run.
std::optional<std::string> XrayRunners::startProxyOnly(const std::string &config)
{
    if (sharing_) {
        return std::string(sharingBlocksProxyOnly);
    }
    // The user's proxy settings are one host's at a time (another may run on another display).
    if (options_.systemProxy) {
        if (auto refused = options_.systemProxy->claimSystemProxy()) {
            return refused;
        }
    }
    // A restart replaces the current run, and stopProxyOnly clears the settings that run had
    // applied.
    if (proxyOnlyRunning()) {
        stopProxyOnly();
    }
    // A start that fails leaves the settings to whoever comes next (another display's host, or the
    // guard of a host that just ended, which waits for them).
    const auto failed = [this](std::string why) {
        if (options_.systemProxy) {
            options_.systemProxy->releaseSystemProxy();
        }
        return std::optional<std::string>(std::move(why));
    };
    auto built = buildProxyOnlyConfig(config);
    if (built.error) {
        return failed(*built.error);
    }
    // The guard turns the built configuration into the engine's configuration and gives the
    // desktop listeners, an optional socket directory and stats server, and a keepAlive object
    // held for as long as the run lasts.
    GuardedProxies guarded = options_.guardProxies(built.config);
    if (guarded.error) {
        return failed(*guarded.error);
    }
    std::shared_ptr<ProxyCore> core = options_.makeCore();
    if (guarded.socketDirectory) {
        core->allowSocketDirectory(*guarded.socketDirectory);
    }
    if (guarded.statsServer) {
        core->useStatsServer(*guarded.statsServer);
    }
    // An engine (or its supervisor) that ends while the mode runs ends the mode on the main loop.
    core->setExitHandler([this, alive = std::weak_ptr<char>(alive_), ended = std::weak_ptr<ProxyCore>(core)](
                             const kelvra::xraycore::XRayError &error) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, ended, why = error.description] {
                if (alive.lock()) {
                    proxyOnlyEnded(ended.lock(), why);
                }
            },
            Qt::QueuedConnection);
    });
    std::optional<kelvra::xraycore::XRayError> error;
    if (!core->start(guarded.engineConfig, proxyOnlyLogger_, &error)) {
        return failed(error ? error->description : std::string(proxyOnlyStartFailed));
    }
    // The size is taken before built.config is moved into setSystemProxy.
    const auto bytes = built.config.size();
    // The desktop is pointed at the ports the configuration names, where only this user is served.
    setSystemProxy(std::move(built.config), guarded.desktopListeners);
    {
        // Statistics tasks and exit handling read these fields from other threads; the bump of
        // proxyOnlyRun_ makes a query started for an earlier run drop its totals.
        std::lock_guard lock(mutex_);
        proxyOnlyCore_ = std::move(core);
        proxyOnlyGuard_ = std::move(guarded.keepAlive);
        proxyOnlyRunning_ = true;
        connectedDate_ = options_.clock->wallNow();
        totalUpload_ = 0;
        totalDownload_ = 0;
        ++proxyOnlyRun_;
    }
    pluginLog().info("Started XRay proxy-only mode configBytes=" + std::to_string(bytes));
    return std::nullopt;
}

void XrayRunners::stopProxyOnly()
{
    // The settings are cleared even when no run is active, since this comes before the running
    // check.
    clearSystemProxy();
    std::shared_ptr<ProxyCore> core;
    std::shared_ptr<void> guard;
    {
        std::lock_guard lock(mutex_);
        if (!proxyOnlyRunning_) {
            return;
        }
        // Core and guard are moved out under the lock and stopped after it is released, so stop
        // never runs with mutex_ held; the guard is dropped only after the engine has stopped.
        core = std::move(proxyOnlyCore_);
        guard = std::move(proxyOnlyGuard_);
        proxyOnlyRunning_ = false;
        connectedDate_.reset();
        totalUpload_ = 0;
        totalDownload_ = 0;
        ++proxyOnlyRun_;
    }
    if (core) {
        core->stop();
    }
    guard.reset();
    pluginLog().info("Stopped XRay proxy-only mode");
}

void XrayRunners::proxyOnlyEnded(const std::shared_ptr<ProxyCore> &core, const std::string &why)
{
    {
        std::lock_guard lock(mutex_);
        // If run A's engine exits after a restart has installed engine B, A differs from
        // proxyOnlyCore_ and the exit is ignored.
        if (!core || core != proxyOnlyCore_ || !proxyOnlyRunning_) {
            return; // stopped or replaced meanwhile
        }
    }
    pluginLog().error(std::string(proxyOnlyEndedUnexpectedly) + ": " + why);
    stopProxyOnly();
}

bool XrayRunners::proxyOnlyRunning() const
{
    std::lock_guard lock(mutex_);
    return proxyOnlyRunning_;
}

std::optional<kelvra::Clock::WallTime> XrayRunners::proxyOnlyConnectedDate() const
{
    std::lock_guard lock(mutex_);
    return connectedDate_;
}

// Never waits for the engine: it returns the last known totals and starts at most one background
// query, so the first call after a start returns {0, 0}.
std::pair<std::int64_t, std::int64_t> XrayRunners::queryTrafficStats()
{
    std::lock_guard lock(mutex_);
    if (!proxyOnlyRunning_) {
        return {0, 0};
    }
    if (!statisticsInFlight_ && proxyOnlyCore_) {
        statisticsInFlight_ = true;
        statisticsPool_.start([this, core = proxyOnlyCore_, run = proxyOnlyRun_] {
            const std::string answer = core->queryStats("");
            const auto totals = parseTrafficTotals(answer);
            std::lock_guard done(mutex_);
            statisticsInFlight_ = false;
            // Totals that fail to parse, or that arrive after a stop or restart, leave the stored
            // totals unchanged.
            if (totals && run == proxyOnlyRun_ && proxyOnlyRunning_) {
                totalUpload_ = totals->first;
                totalDownload_ = totals->second;
            }
        });
    }
    return {totalUpload_, totalDownload_};
}

void XrayRunners::waitForBackgroundWork()
{
    settingsPool_.waitForDone();
    statisticsPool_.waitForDone();
}

QCoro::Task<std::int64_t> XrayRunners::measureConnectedDelay(std::string url)
{
    // Taking a copy of the core under the lock keeps the engine object alive for the whole
    // measurement, even if the mode is stopped meanwhile.
    std::shared_ptr<ProxyCore> core;
    {
        std::lock_guard lock(mutex_);
        if (proxyOnlyRunning_) {
            core = proxyOnlyCore_;
        }
    }
    if (!core) {
        // -1 means there is no proxy-only run; the task below also returns -1 when the measurement
        // reports an error.
        co_return -1;
    }
    // The future is a local of its own: GCC 12 destroys temporaries of a co_await expression twice.
    QFuture<std::int64_t> measured = QtConcurrent::run(&delayPool_, [core, url] {
        std::int64_t milliseconds = -1;
        std::optional<kelvra::xraycore::XRayError> error;
        core->measureDelay(url, &milliseconds, &error);
        if (error) {
            pluginLog().error("Proxy-only connected delay failed: " + error->description);
            return std::int64_t {-1};
        }
        return milliseconds;
    });
    const std::int64_t delay = co_await measured;
    co_return delay;
}

// Sharing does not claim the system proxy settings. When a restart fails, the previous sharing
// engine is already stopped and sharing_ stays false.
std::optional<std::string> XrayRunners::startSharing(const std::string &config)
{
    if (sharing_) {
        stopSharing();
    }
    std::shared_ptr<ProxyCore> core = options_.makeCore();
    std::optional<kelvra::xraycore::XRayError> error;
    if (!core->start(buildSharingConfig(config), sharingLogger_, &error)) {
        return error ? error->description : std::string(sharingStartFailed);
    }
    {
        std::lock_guard lock(mutex_);
        sharingCore_ = std::move(core);
    }
    // While sharing_ is set, startProxyOnly refuses to start and measureServer refuses to probe.
    sharing_ = true;
    pluginLog().info("Started XRay sharing mode configBytes=" + std::to_string(config.size()));
    return std::nullopt;
}

void XrayRunners::stopSharing()
{
    if (!sharing_) {
        return;
    }
    std::shared_ptr<ProxyCore> core;
    {
        std::lock_guard lock(mutex_);
        core = std::move(sharingCore_);
    }
    if (core) {
        core->stop();
    }
    sharing_ = false;
    pluginLog().info("Stopped XRay sharing mode");
}

// Probes go through the single-thread probePool_, so they queue and each one gets its own engine
// and port.
QCoro::Task<std::int64_t> XrayRunners::measureServerDelay(std::string config, std::string url)
{
    QFuture<std::int64_t> measured = QtConcurrent::run(
        &probePool_, [this, config = std::move(config), url = std::move(url)] { return measureServer(config, url); });
    const std::int64_t delay = co_await measured;
    co_return delay;
}

// Returns the delay in milliseconds, or -1 if the URL is rejected, the computer is sharing, or
// building, starting or the request fails.
std::int64_t XrayRunners::measureServer(const std::string &config, const std::string &url)
{
    const auto fail = [](const std::string &description) {
        pluginLog().error("Server delay probe failed: " + description);
        return std::int64_t {-1};
    };
    if (!isProbeUrl(url)) {
        return fail(invalidProbeUrl);
    }
    if (sharing_) {
        pluginLog().info("Delay probe refused: this computer is sharing its connection");
        return -1;
    }
    // fallbackProbePort is used when the port finder returns nothing.
    const int port = options_.findProbePort().value_or(fallbackProbePort);
    auto built = buildDelayConfig(config, port);
    if (built.error) {
        return fail(*built.error);
    }
    // The probe's proxy is another user's for the asking unless it wants an account.
    const ProxyAccount account {randomSecret(), randomSecret()};
    const std::string probeConfig = requireProxyAccount(built.config, port, account.user, account.password);
    auto core = options_.makeCore();
    std::optional<kelvra::xraycore::XRayError> error;
    if (!core->start(probeConfig, probeLogger_, &error)) {
        return fail(error ? error->description : std::string(probeStartFailed));
    }
    pluginLog().info("Started XRay delay probe on HTTP proxy port " + std::to_string(port));
    // The pause gives the engine time to open its port before the request is sent.
    std::this_thread::sleep_for(options_.probeSettle);
    const ProbeAnswer answer = measureThroughHttpProxy(url, port, options_.probeLimit, account);
    // The engine is stopped before the answer is checked, so a failed request does not leave it
    // running.
    core->stop();
    pluginLog().info("Stopped XRay delay probe");
    if (answer.error) {
        return fail(*answer.error);
    }
    // A status of 0 is logged without a response code.
    if (answer.status != 0) {
        pluginLog().info("Server delay probe response=" + std::to_string(answer.status)
            + " delay=" + std::to_string(answer.milliseconds) + "ms");
    } else {
        pluginLog().info("Server delay probe delay=" + std::to_string(answer.milliseconds) + "ms");
    }
    return answer.milliseconds;
}

// Unlike stopProxyOnly, this runs without checking whether anything is active. It copies the cores
// rather than moving them, so the core fields stay set, and it leaves the totals and sharing_ as
// they are.
void XrayRunners::forceCleanup()
{
    clearSystemProxy();
    std::shared_ptr<ProxyCore> proxyOnly;
    std::shared_ptr<void> guard;
    std::shared_ptr<ProxyCore> sharingCore;
    {
        std::lock_guard lock(mutex_);
        proxyOnly = proxyOnlyCore_;
        guard = std::move(proxyOnlyGuard_);
        sharingCore = sharingCore_;
        proxyOnlyRunning_ = false;
        connectedDate_.reset();
        ++proxyOnlyRun_;
    }
    if (proxyOnly) {
        proxyOnly->stop();
    }
    guard.reset();
    if (sharingCore) {
        sharingCore->stop();
    }
    pluginLog().info("Force cleanup: cleared system proxy and stopped XRay");
}

} // namespace morvane_vless_linux
