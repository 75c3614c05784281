#pragma once

// Watches, on a thread of its own, what the network around a live tunnel may change under it:
// the IPv4 and IPv6 addresses of the machine's interfaces (rtnetlink) and the resolver file (inotify on
// its directory: replacements, writes in place and mode changes). It reports each burst of
// changes once; the report runs on its thread. A report its handler could not act on (false) is
// made again a second later, with whatever came since, until the handler manages; a failing
// wait is logged once, tried again after the same pause, never given up, and its end is logged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>

namespace kelvra::netext {

struct NetworkChanges {
    bool addresses = false; // an IPv4 or IPv6 address came, went or changed
    bool resolvConf = false; // the resolver file was written, replaced or removed
};

class NetworkChangeWatcher {
public:
    // True when the changes were followed, false to have them reported again later.
    using Handler = std::function<bool(const NetworkChanges &)>;
    // How the thread waits for its descriptors: poll(2), or a stand-in that fails.
    using Wait = std::function<int(pollfd *fds, nfds_t count, int timeout)>;

    // Starts watching in the calling thread's network namespace; resolvConf empty: addresses
    // only. nullptr with errno set when the sockets cannot be made.
    static std::unique_ptr<NetworkChangeWatcher> start(const std::filesystem::path &resolvConf, Handler handler,
        std::chrono::milliseconds retryAfter = std::chrono::seconds(1), Wait wait = ::poll);
    // Stops the thread and waits for it (never from the handler).
    ~NetworkChangeWatcher();
    NetworkChangeWatcher(const NetworkChangeWatcher &) = delete;
    NetworkChangeWatcher &operator=(const NetworkChangeWatcher &) = delete;

private:
    NetworkChangeWatcher(int netlink, int inotify, int wake, std::string fileName, Handler handler,
        std::chrono::milliseconds retryAfter, Wait wait);
    void run();
    // Waits the retry pause, or less when the watcher is stopped meanwhile.
    void pause();
    bool drainNetlink();
    bool drainInotify();

    int netlink_;
    int inotify_;
    int wake_;
    std::string fileName_;
    Handler handler_;
    std::chrono::milliseconds retryAfter_;
    Wait wait_;
    std::atomic<bool> stopping_ {false};
    std::mutex pauseMutex_;
    std::condition_variable pauseEnds_;
    std::thread thread_;
};

} // namespace kelvra::netext
