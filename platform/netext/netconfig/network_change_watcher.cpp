/*
 * Watches the machine's IPv4 and IPv6 address notifications over rtnetlink and, when a resolver
 * path is given, that file's directory over inotify, all on one background thread that calls the
 * handler when something relevant arrives. start opens each descriptor in turn. If a step fails it
 * closes what was already opened, keeps errno and returns nullptr; otherwise it launches run on
 * the thread. The destructor sets stopping_, wakes both pause and poll, joins, and only then
 * closes the descriptors run was using. run keeps unhandled changes in a local pending set, so a
 * handler that returns false is called again after retryAfter_, merged with anything newer.
 */
#include "network_change_watcher.h"

#include "kelvra/system/log.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

// Stack buffer size for both drain loops; each read takes at most this much, and the loop repeats
// until the descriptor has nothing left.
constexpr std::size_t bufferSize = 16384;

void closeIfOpen(int fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

std::unique_ptr<NetworkChangeWatcher> NetworkChangeWatcher::start(
    const std::filesystem::path &resolvConf, Handler handler, std::chrono::milliseconds retryAfter, Wait wait)
{
    // Nonblocking, so the drain loops end on an error such as EAGAIN once the queue is empty
    // instead of blocking the thread.
    const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink < 0) {
        return nullptr;
    }
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    // Only the IPv4 and IPv6 address groups are joined, so link and route changes never arrive
    // here.
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(netlink, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        // errno is saved across close, which may overwrite it, so the caller of start still sees
        // the bind failure.
        const int error = errno;
        ::close(netlink);
        errno = error;
        return nullptr;
    }
    int inotify = -1;
    std::string fileName;
    if (!resolvConf.empty()) {
        inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The directory is watched rather than the file, so a file that is replaced by rename or
        // created after removal is still seen; a bare name such as resolv.conf watches the current
        // directory.
        const auto directory = resolvConf.has_parent_path() ? resolvConf.parent_path() : std::filesystem::path(".");
        if (inotify < 0
            || ::inotify_add_watch(inotify, directory.c_str(),
                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE
                       | IN_ONLYDIR)
                < 0) {
            const int error = errno;
            closeIfOpen(inotify);
            ::close(netlink);
            errno = error;
            return nullptr;
        }
        // Only the last component is kept, because directory events name entries relative to the
        // watched directory.
        fileName = resolvConf.filename().string();
    }
    // Used only to wake poll from the destructor; it is the first entry polled.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        closeIfOpen(inotify);
        ::close(netlink);
        errno = error;
        return nullptr;
    }
    std::unique_ptr<NetworkChangeWatcher> watcher(new NetworkChangeWatcher(
        netlink, inotify, wake, std::move(fileName), std::move(handler), retryAfter, std::move(wait)));
    // The thread holds a raw pointer, which stays valid because the destructor joins it before any
    // member is destroyed.
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
    return watcher;
}

NetworkChangeWatcher::NetworkChangeWatcher(int netlink, int inotify, int wake, std::string fileName, Handler handler,
    std::chrono::milliseconds retryAfter, Wait wait)
    : netlink_(netlink)
    , inotify_(inotify)
    , wake_(wake)
    , fileName_(std::move(fileName))
    , handler_(std::move(handler))
    , retryAfter_(retryAfter)
    , wait_(std::move(wait))
{
}

NetworkChangeWatcher::~NetworkChangeWatcher()
{
    {
        // Set under the mutex so that pause cannot check its predicate, miss the notify, and then
        // wait out the full delay.
        std::lock_guard lock(pauseMutex_);
        stopping_ = true;
    }
    pauseEnds_.notify_all();
    const std::uint64_t one = 1;
    // The eventfd write makes a blocked poll in run return at once, even with no timeout set; the
    // result is ignored.
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(wake_);
    closeIfOpen(inotify_);
    ::close(netlink_);
}

void NetworkChangeWatcher::run()
{
    const log::Logger logger("netextd", "network");
    NetworkChanges pending;
    bool failing = false;
    while (!stopping_) {
        pollfd fds[3] = {{wake_, POLLIN, 0}, {netlink_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        // With no resolver file inotify_ is -1, so only two entries are passed and fds[2] is never
        // read.
        const nfds_t count = inotify_ >= 0 ? 3 : 2;
        const bool retrying = pending.addresses || pending.resolvConf;
        // Blocks indefinitely unless something is pending. For example, with a 1000 ms delay and a
        // handler that returned false, poll returns after about a second with nothing ready, and
        // the pending changes are reported again.
        const int timeout = retrying ? static_cast<int>(retryAfter_.count()) : -1;
        const int ready = wait_(fds, count, timeout);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            // What changed meanwhile is unknown: everything is looked at again after the pause. A
            // failure that lasts (ENOMEM, EINVAL come back at once) is logged once, with its end.
            if (!failing) {
                logger.error(std::string("waiting for network changes failed: ") + std::strerror(error)
                    + "; trying again until it works");
            }
            failing = true;
            // The resolver flag is set only when a file is watched, so the first successful wait
            // reports every kind.
            pending = NetworkChanges {true, !fileName_.empty()};
            pause();
            continue;
        }
        // Checked after the wait, so a wake from the destructor ends the thread without draining
        // or calling the handler.
        if (stopping_) {
            return;
        }
        if (failing) {
            logger.info("waiting for network changes works again");
        }
        failing = false;
        NetworkChanges changes = pending;
        // A drain still runs when its flag is already true, which empties the queue so the next
        // poll does not return at once.
        changes.addresses |= (fds[1].revents & POLLIN) != 0 && drainNetlink();
        changes.resolvConf |= count == 3 && (fds[2].revents & POLLIN) != 0 && drainInotify();
        pending = NetworkChanges {};
        // The handler is called only when a flag is set; on false, everything it was given goes
        // back into pending, which turns the retry timeout on.
        if ((changes.addresses || changes.resolvConf) && !handler_(changes)) {
            pending = changes;
        }
    }
}

void NetworkChangeWatcher::pause()
{
    std::unique_lock lock(pauseMutex_);
    // Returns after retryAfter_, or as soon as stopping_ is seen, so the destructor never waits
    // out a full pause.
    pauseEnds_.wait_for(lock, retryAfter_, [this] { return stopping_.load(); });
}

// True when an address message arrived; an overrun (ENOBUFS) counts as one, since what it
// dropped may have been.
bool NetworkChangeWatcher::drainNetlink()
{
    alignas(nlmsghdr) char buffer[bufferSize];
    bool changed = false;
    for (;;) {
        const ssize_t received = ::recv(netlink_, buffer, sizeof(buffer), 0);
        if (received < 0) {
            // Any other error, including EAGAIN on an empty nonblocking socket, ends the drain.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;
        }
        // NLMSG_NEXT lowers remaining by each aligned message length, and NLMSG_OK stops at a
        // truncated tail.
        int remaining = static_cast<int>(received);
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            changed |= message->nlmsg_type == RTM_NEWADDR || message->nlmsg_type == RTM_DELADDR;
        }
    }
}

// True when an event names the resolver file (or the queue overflowed).
bool NetworkChangeWatcher::drainInotify()
{
    alignas(inotify_event) char buffer[bufferSize];
    bool changed = false;
    for (;;) {
        const ssize_t received = ::read(inotify_, buffer, sizeof(buffer));
        // An empty nonblocking queue makes read return -1, which ends the drain.
        if (received <= 0) {
            return changed;
        }
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(received);) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            // Each record is the fixed header plus len bytes of name; a record cut off at the end
            // of the buffer is skipped.
            const std::size_t size = sizeof(inotify_event) + event->len;
            if (offset + size > static_cast<std::size_t>(received)) {
                break;
            }
            changed |= (event->mask & IN_Q_OVERFLOW) != 0
                || (event->len > 0 && std::string_view(event->name, ::strnlen(event->name, event->len)) == fileName_);
            offset += size;
        }
    }
}

} // namespace kelvra::netext
