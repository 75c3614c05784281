#pragma once

// The desktop's proxy settings (GNOME's org.gnome.system.proxy, through GSettings) pointed at the
// proxy-only mode's local inbounds, and given back afterwards.
//
// Before the first change the user's own values (mode, hosts, ports, ignore-hosts) are saved in a
// private state file; clearing writes each one back only while it still holds what we wrote, so a
// change the user made meanwhile is kept. The host that wrote the state file holds a lock on it
// while it runs: a state file left by a crash (its lock free) is honoured the same way at the
// host's next start or claim, one that a running host owns is left to it. A guard process started at
// the first change gives them back as soon as the host is gone, even when it was killed; a guard
// that ends while the host runs is replaced at once (or, when none can start, the settings are
// given back), so the settings are never left to a host without one. Host and guard killed together
// (a session's end) leave them for restoreProxySettingsLeftBehind at the user's next login.

#include "proxy_settings_guard.h"
#include "system_proxy_settings.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane_vless_linux {

struct ProxyPorts {
    std::optional<int> http;
    std::optional<int> socks;
    bool operator==(const ProxyPorts &) const = default;
};

// The last HTTP and SOCKS inbound ports of a configuration (an "http" protocol or "http_proxy"
// tag; a "socks" protocol or "in_proxy"/"socks" tag); inbounds without an integer port are skipped.
ProxyPorts parseProxyPorts(const std::string &config);

// Resolves a name to its numeric addresses; nothing when it does not resolve.
using AddressResolver = std::function<std::vector<std::string>(const std::string &name)>;
std::vector<std::string> resolveWithSystem(const std::string &name);

// The servers' addresses of every outbound ("vnext", then "servers"; also the older single
// "outbound"): each with its resolved addresses first, then the text itself when it is not among
// them; each entry once.
std::vector<std::string> parseOutboundAddresses(const std::string &config, const AddressResolver &resolve);

// The hosts the proxies are not used for: the local networks, then the servers.
std::vector<std::string> bypassList(const std::vector<std::string> &serverAddresses);

// One set of the values we change.
struct ProxySettingsValues {
    std::string mode = "none";
    std::string httpHost;
    int httpPort = 0;
    std::string httpsHost;
    int httpsPort = 0;
    std::string socksHost;
    int socksPort = 0;
    std::vector<std::string> ignoreHosts;
    bool operator==(const ProxySettingsValues &) const = default;
};

class GnomeSystemProxy final : public SystemProxySettings {
public:
    struct Options {
        std::filesystem::path stateFile; // the user's saved values; kelvra's config directory when empty
        AddressResolver resolve; // the system's resolver when not given
        // The guard program and its first arguments (the state file's path is added last), started
        // at the first change: it waits for the end of its standard input, a pipe whose other end
        // only this object holds, so for the host's end however it came. Empty: no guard.
        std::vector<std::string> guardCommand;
        // How long the guard still holds the desktop's ports once the settings are given back, for
        // programs that read the settings only now and then; defaultPortGrace when not given.
        std::optional<std::chrono::milliseconds> portGrace;
    };
    static constexpr std::chrono::milliseconds defaultPortGrace {5000};

    explicit GnomeSystemProxy(Options options = {});
    ~GnomeSystemProxy() override;
    GnomeSystemProxy(const GnomeSystemProxy &) = delete;
    GnomeSystemProxy &operator=(const GnomeSystemProxy &) = delete;

    // The host's own text when another host holds the user's state file.
    static constexpr const char *heldByAnotherHost
        = "The desktop's proxy settings are in use by Kelvra on another display. Quit it there first.";

    std::optional<std::string> claimSystemProxy() override;
    void releaseSystemProxy() override;
    void setSystemProxy(const std::string &config, const std::vector<int> &listeners) override;
    void clearSystemProxy() override;
    // At the host's start: takes the state file's lock and gives back the user's values when a
    // host that ended without clearing left them saved; nothing while another running host owns them.
    void restoreAfterCrash();
    // In the guard once its host is gone: as restoreAfterCrash, but waits up to lockWait for the
    // lock an ending host may still hold for a moment; nothing when the host cleared before it ended.
    void restoreAfterHostEnded(std::chrono::milliseconds lockWait);

    const std::filesystem::path &stateFile() const { return options_.stateFile; }

private:
    // Takes the state file's lock unless held already; false when another host holds it. A lock
    // taken afresh while saved settings are there means their host ended without giving them back:
    // they are given back first.
    bool ownStateFile();
    void clearHeld();
    // Starts the guard unless it runs already.
    void guardOnce();
    // Has the guard let go of the ports it holds.
    void releasePorts();
    // Watches the guard's process; when it ends while this host runs, another takes its place.
    void watchGuard();
    void replaceEndedGuard();
    void endGuard();

    Options options_;
    std::mutex mutex_;
    int lockFd_ = -1;
    std::optional<StartedGuard> guard_;
    int guardProcess_ = -1; // the running guard's pidfd
    bool guardHoldsPorts_ = false;
    std::vector<int> heldListeners_; // copies of the ports the guard holds, for a guard that replaces it
    int wakeWatcher_ = -1;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace morvane_vless_linux
