#pragma once

// The host's in-process proxy cores: the proxy-only mode (with the desktop's proxy settings
// pointed at it), the sharing mode and one-off server delay probes. Each use has a core of its
// own, so a probe's stop or the end of sharing never ends the proxy-only core.
//
// The mode calls run on the main loop; statistics, delays and probes run on pools of their own and
// never block it. forceCleanup may come from any thread.

#include "in_process_runners.h"
#include "owner_only_proxies.h"
#include "proxy_core.h"
#include "system_proxy_settings.h"

#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <mutex>

namespace morvane_vless_linux {

// The core's log lines, passed to the plug-in's logger under the label of the runner they come from.
class PluginXRayLogger final : public kelvra::xraycore::XRayLogger {
public:
    explicit PluginXRayLogger(std::string label);
    void logInput(std::string line) override;

private:
    std::string prefix_;
};

class XrayRunners final : public InProcessRunners {
public:
    static constexpr const char *proxyOnlyStartFailed = "Failed to start XRay proxy-only mode";
    static constexpr const char *proxyOnlyEndedUnexpectedly = "XRay proxy-only mode ended unexpectedly";
    static constexpr const char *sharingStartFailed = "Failed to start XRay in sharing mode";
    static constexpr const char *sharingBlocksProxyOnly
        = "This computer is sharing its connection. Stop sharing before connecting.";
    static constexpr const char *probeStartFailed = "Failed to start XRay delay probe";
    static constexpr const char *invalidProbeUrl = "Invalid probe URL";
    static constexpr int fallbackProbePort = 10806;

    struct Options {
        ProxyCoreFactory makeCore = makeEngineCore;
        std::shared_ptr<SystemProxySettings> systemProxy;
        const kelvra::Clock *clock = nullptr; // the system clock when not given
        std::chrono::milliseconds probeSettle {1000}; // from the probe core's start to its request
        std::chrono::milliseconds probeLimit {5000}; // the probe request
        std::function<std::optional<int>()> findProbePort; // freeLocalPort when not given
        // Serves the proxy-only mode's local proxies to this user only; guardForThisUser when not given.
        ProxyGuard guardProxies;
    };

    explicit XrayRunners(Options options);
    ~XrayRunners() override;

    std::optional<std::string> startProxyOnly(const std::string &config) override;
    void stopProxyOnly() override;
    bool proxyOnlyRunning() const override;
    std::optional<kelvra::Clock::WallTime> proxyOnlyConnectedDate() const override;
    // The totals of the last statistics query that ended; asks for fresh ones off the main loop.
    std::pair<std::int64_t, std::int64_t> queryTrafficStats() override;
    QCoro::Task<std::int64_t> measureConnectedDelay(std::string url) override;

    std::optional<std::string> startSharing(const std::string &config) override;
    void stopSharing() override;
    bool sharing() const { return sharing_; }

    QCoro::Task<std::int64_t> measureServerDelay(std::string config, std::string url) override;

    void forceCleanup() override;

    // Waits until the proxy setting and the statistics query in flight, if any, have ended (tests).
    void waitForBackgroundWork();

private:
    // On the main loop: the proxy-only core's engine ended by itself.
    void proxyOnlyEnded(const std::shared_ptr<ProxyCore> &core, const std::string &why);
    std::int64_t measureServer(const std::string &config, const std::string &url);
    void clearSystemProxy();
    void setSystemProxy(std::string config, const std::vector<int> &listeners);

    Options options_;
    std::shared_ptr<PluginXRayLogger> proxyOnlyLogger_ = std::make_shared<PluginXRayLogger>("XRay proxy-only mode");
    std::shared_ptr<PluginXRayLogger> sharingLogger_ = std::make_shared<PluginXRayLogger>("XRay sharing mode");
    std::shared_ptr<PluginXRayLogger> probeLogger_ = std::make_shared<PluginXRayLogger>("XRay delay probe");

    mutable std::mutex mutex_;
    std::shared_ptr<ProxyCore> proxyOnlyCore_;
    std::shared_ptr<void> proxyOnlyGuard_; // released once the core has stopped
    bool proxyOnlyRunning_ = false;
    std::optional<kelvra::Clock::WallTime> connectedDate_;
    std::int64_t totalUpload_ = 0;
    std::int64_t totalDownload_ = 0;
    std::uint64_t proxyOnlyRun_ = 0;
    bool statisticsInFlight_ = false;
    std::shared_ptr<ProxyCore> sharingCore_;
    std::atomic<bool> sharing_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>(); // for work posted to the main loop

    // Declared last: their destruction waits for the work they still run.
    QThreadPool settingsPool_; // the desktop's proxy settings, one change at a time
    QThreadPool statisticsPool_;
    QThreadPool delayPool_;
    QThreadPool probePool_; // one probe at a time
};

} // namespace morvane_vless_linux
