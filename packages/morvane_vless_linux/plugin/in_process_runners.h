#pragma once

// What the bridge needs of the host's in-process proxy cores: the proxy-only mode (with the
// system proxy settings pointed at it), the sharing mode and one-off delay probes.
// UnavailableRunners stands in until those cores are part of the host: every start fails with a
// message saying so, and every probe gives -1.

#include "kelvra/system/clock.h"

#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <utility>

namespace morvane_vless_linux {

class InProcessRunners {
public:
    virtual ~InProcessRunners() = default;

    // Each start gives nothing on success, else the failing error's description.
    virtual std::optional<std::string> startProxyOnly(const std::string &config) = 0;
    // Ends the proxy-only mode (system proxy settings off); nothing when it does not run.
    virtual void stopProxyOnly() = 0;
    virtual bool proxyOnlyRunning() const = 0;
    virtual std::optional<kelvra::Clock::WallTime> proxyOnlyConnectedDate() const = 0;
    // The proxy-only core's (upload, download) totals.
    virtual std::pair<std::int64_t, std::int64_t> queryTrafficStats() = 0;
    // Milliseconds through the running proxy-only core, or -1.
    virtual QCoro::Task<std::int64_t> measureConnectedDelay(std::string url) = 0;

    virtual std::optional<std::string> startSharing(const std::string &config) = 0;
    virtual void stopSharing() = 0;

    // Milliseconds through a temporary core built from config, or -1.
    virtual QCoro::Task<std::int64_t> measureServerDelay(std::string config, std::string url) = 0;

    // System proxy settings off and every core stopped. Safe from any thread: the termination
    // signal's clean-up calls it while the main loop may be busy.
    virtual void forceCleanup() = 0;
};

class UnavailableRunners final : public InProcessRunners {
public:
    static constexpr const char *proxyOnlyUnavailable = "proxy-only mode is not available in this build";
    static constexpr const char *sharingUnavailable = "connection sharing is not available in this build";

    std::optional<std::string> startProxyOnly(const std::string &config) override;
    void stopProxyOnly() override { }
    bool proxyOnlyRunning() const override { return false; }
    std::optional<kelvra::Clock::WallTime> proxyOnlyConnectedDate() const override { return std::nullopt; }
    std::pair<std::int64_t, std::int64_t> queryTrafficStats() override { return {0, 0}; }
    QCoro::Task<std::int64_t> measureConnectedDelay(std::string url) override;
    std::optional<std::string> startSharing(const std::string &config) override;
    void stopSharing() override { }
    QCoro::Task<std::int64_t> measureServerDelay(std::string config, std::string url) override;
    void forceCleanup() override { }
};

} // namespace morvane_vless_linux
