#include "kelvra/netext/linux_network_applier.h"

#include "applied_state.h"
#include "file_io.h"
#include "kelvra/netext/network_plan.h"
#include "kelvra/system/log.h"
#include "kelvra/system/paths.h"
#include "network_change_watcher.h"
#include "resolv_conf.h"
#include "resolved_client.h"
#include "rtnetlink.h"
#include "tun_device.h"
#include "tun_queue_drain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

constexpr int maximumSweepPasses = 64;
constexpr std::size_t maximumLinkName = 15;

// Runs its action when it goes out of scope, unless dismissed first.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> action)
        : action_(std::move(action))
    {
    }
    ~ScopeGuard()
    {
        if (action_) {
            action_();
        }
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    void dismiss() { action_ = nullptr; }

private:
    std::function<void()> action_;
};

std::string joinedServers(const PlannedDns &dns)
{
    std::string text;
    for (const auto server : dns.servers) {
        text += (text.empty() ? "" : " ") + formatIpv4(server);
    }
    return text;
}

std::string joinedDomains(const PlannedDns &dns)
{
    std::string text;
    for (const std::string &domain : dns.routingDomains) {
        text += (text.empty() ? "~" : " ~") + domain;
    }
    return text;
}

bool isDnsItem(const AppliedItem &item)
{
    return std::holds_alternative<ResolvedDnsItem>(item) || std::holds_alternative<ResolvConfItem>(item);
}

bool isDeviceItem(const AppliedItem &item)
{
    return std::holds_alternative<LinkItem>(item) || std::holds_alternative<AddressItem>(item);
}

const PlannedDns *dnsOf(const AppliedItem &item)
{
    if (const auto *resolved = std::get_if<ResolvedDnsItem>(&item)) {
        return &resolved->dns;
    }
    if (const auto *file = std::get_if<ResolvConfItem>(&item)) {
        return &file->dns;
    }
    return nullptr;
}

// The applier's journal. While a change of the network cannot be followed and is tried again, a
// line that an earlier try of the same failure said is not said again: a lasting failure is
// logged once, when it starts, and then its end.
class Journal {
public:
    explicit Journal(log::Logger logger)
        : logger_(std::move(logger))
    {
    }

    void info(const std::string &text) const { say(log::Level::info, text); }
    void notice(const std::string &text) const { say(log::Level::notice, text); }
    void error(const std::string &text) const { say(log::Level::error, text); }

    // One try at following a change; afterRetry: the try before it failed.
    void beginTry(bool afterRetry) const
    {
        trying_ = true;
        if (!afterRetry) {
            said_.clear();
        }
    }
    void endTry() const { trying_ = false; }

private:
    static constexpr std::size_t maximumRemembered = 256;

    void say(log::Level level, const std::string &text) const
    {
        if (trying_) {
            if (said_.count(text) != 0) {
                return;
            }
            if (said_.size() < maximumRemembered) {
                said_.insert(text);
            }
        }
        logger_.write(level, text);
    }

    log::Logger logger_;
    mutable bool trying_ = false;
    mutable std::set<std::string> said_; // by the tries of the failure under way
};

// The subnets main still decides for, as the machine's interfaces reach them.
struct LocalSubnets {
    std::vector<Ipv4Prefix> ipv4;
    std::vector<Ipv6Prefix> ipv6; // unique-local only

    bool operator==(const LocalSubnets &) const = default;
};

class LinuxNetworkApplier final : public NetworkApplier {
public:
    explicit LinuxNetworkApplier(NetworkApplierOptions options)
        : options_(std::move(options))
        , marks_ {options_.routingTable, options_.firstRulePriority, options_.lastRulePriority}
        , state_(options_.stateFile)
        , logger_(log::Logger("netextd", "network"))
    {
    }

    ~LinuxNetworkApplier() override
    {
        if (!applied_.empty() || tunFd_ >= 0) {
            clear();
        }
        std::unique_ptr<NetworkChangeWatcher> watcher;
        {
            std::lock_guard lock(mutex_);
            watcher = std::move(watcher_);
        }
    }

    Result apply(const TunnelNetworkSettings &settings, uid_t extensionUid) override
    {
        std::lock_guard lock(mutex_);
        try {
            Result result = applyLocked(settings, extensionUid);
            if (result.ok()) {
                lastSettings_ = settings;
                lastUid_ = extensionUid;
                watchTheNetwork();
            }
            return result;
        } catch (const std::exception &exception) {
            // The rollback guard has already undone this call's changes.
            return failure(EIO, std::string("unexpected failure: ") + exception.what());
        }
    }

    void clear() override
    {
        // The watcher's thread may be waiting for the lock: it is stopped once the lock is free
        // (the watcher is declared first, so it goes after the lock).
        std::unique_ptr<NetworkChangeWatcher> watcher;
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
        lastSettings_.reset();
        localSubnets_ = {};
        clearLocked();
    }

    void clearLocked()
    {
        for (AppliedItem &item : applied_) {
            if (auto *file = std::get_if<ResolvConfItem>(&item)) {
                catchUpWithDisplacedResolvConf(*file);
            }
        }
        displacedResolvConf_.reset();
        auto netlink = RtNetlink::open();
        const std::vector<AppliedItem> kept = revertAll(netlink.get(), applied_);
        applied_.clear();
        closeTun();
        if (netlink) {
            sweep(*netlink);
        } else {
            logger_.error(std::string("cannot open rtnetlink to clear the network: ") + std::strerror(errno));
        }
        finishState(kept);
    }

    std::string interfaceName() const override { return tunFd_ >= 0 ? options_.tunName : std::string(); }

    void revertLeftovers() override
    {
        std::lock_guard lock(mutex_);
        if (!applied_.empty() || tunFd_ >= 0) {
            return; // our own settings are live; clear() is what removes them
        }
        auto netlink = RtNetlink::open();
        if (!netlink) {
            logger_.error(std::string("cannot open rtnetlink to revert leftovers: ") + std::strerror(errno));
            return;
        }
        revertLeftoversWith(*netlink);
    }

private:
    Result applyLocked(const TunnelNetworkSettings &settings, uid_t extensionUid)
    {
        if (options_.stateFile.empty() || options_.tunName.empty() || options_.tunName.size() > maximumLinkName
            || options_.tunName.find_first_of("/: \t\n") != std::string::npos) {
            return failure(EINVAL, "the network applier needs a state file and a device name of 1-15 characters");
        }
        if (const auto refused = checkNetworkSettings(settings, extensionUid, marks_)) {
            return failure(EINVAL, "network settings refused: " + *refused);
        }
        auto netlink = RtNetlink::open();
        if (!netlink) {
            return failure(errno, std::string("cannot open rtnetlink: ") + std::strerror(errno));
        }
        // Main still decides for the subnets the machine's own interfaces reach directly.
        LocalSubnets localSubnets;
        if (const int error = readLocalSubnets(*netlink, localSubnets)) {
            return kernelFailure(error, "reading the local subnets");
        }
        const PlanResult planned = planNetwork(settings, extensionUid, marks_, localSubnets.ipv4, localSubnets.ipv6);
        if (!planned.plan) {
            return failure(EINVAL, "network settings refused: " + planned.error);
        }
        const NetworkPlan &plan = *planned.plan;
        if (applied_.empty() && tunFd_ < 0) {
            // What an earlier run left and could not be undone stays ours to undo (a kept
            // resolv.conf item also keeps the file's original as the backup).
            applied_ = revertLeftoversWith(*netlink);
        }

        // Whatever this call adds is undone if it does not reach the end; what an earlier call
        // applied stays until the new settings are fully in place.
        std::vector<AppliedItem> added;
        std::vector<PlannedRoute> replacedRoutes; // earlier routes a route of this call replaced
        std::vector<PlannedRule> displacedRules; // earlier rules removed to make room for this call's
        std::optional<AppliedItem> replacedDns;
        bool dnsTouched = false;
        const std::optional<int> earlierMtu = appliedMtu_;
        int duplicate = -1;
        ScopeGuard rollback([&] {
            logger_.info("Rolling back the network changes of the failed apply");
            if (duplicate >= 0) {
                ::close(duplicate);
            }
            if (dnsTouched) {
                restoreEarlierDns(replacedDns);
            }
            if (tunFd_ >= 0 && earlierMtu && earlierMtu != appliedMtu_) {
                change("link set " + options_.tunName + " mtu " + std::to_string(*earlierMtu));
                netlink->setLink(linkIndex_, earlierMtu, true);
                appliedMtu_ = earlierMtu;
            }
            for (auto it = added.rbegin(); it != added.rend(); ++it) {
                revertItem(*netlink, *it);
                forget(*it);
            }
            for (const PlannedRoute &route : replacedRoutes) {
                change("route replace " + describeRoute(route, options_.tunName));
                netlink->addRoute(route, linkIndex_, true);
            }
            for (const PlannedRule &rule : displacedRules) {
                change("rule add " + describeRule(rule));
                if (netlink->addRule(rule) == 0) {
                    applied_.push_back(RuleItem {rule});
                }
            }
            if (applied_.empty()) {
                closeTun();
                state_.remove();
            } else {
                saveState();
            }
        });

        // The whole plan is recorded once, before the first change: a crash halfway leaves a
        // state file naming everything this call may have made (each item carries our mark),
        // and the items are then marked as applied in memory, after the kernel took each.
        if (const int error = recordIntended(plan)) {
            return stateFailure(error);
        }

        if (tunFd_ < 0) {
            if (const auto existing = netlink->link(options_.tunName)) {
                return failure(EEXIST, "a network device named " + options_.tunName + " already exists");
            }
            const LinkItem link {options_.tunName};
            change("link add " + options_.tunName + " type tun");
            const int fd = createTunDevice(options_.tunName, extensionUid);
            if (fd < 0) {
                const int error = errno;
                return failure(error, "cannot create the TUN device: " + std::string(std::strerror(error)));
            }
            tunFd_ = fd;
            applied_.push_back(link);
            added.push_back(link);
            attachFurtherQueues();
            const auto created = netlink->link(options_.tunName);
            if (!created) {
                return failure(ENODEV, "the TUN device " + options_.tunName + " vanished after creation");
            }
            linkIndex_ = created->index;
        }

        change("link set " + options_.tunName + (plan.mtu ? " mtu " + std::to_string(*plan.mtu) : "") + " up");
        if (const int error = netlink->setLink(linkIndex_, plan.mtu, true)) {
            return kernelFailure(error, "setting up " + options_.tunName);
        }
        if (plan.mtu) {
            appliedMtu_ = plan.mtu;
        }

        for (const Ipv4Prefix &address : plan.addresses) {
            const AddressItem item {address};
            if (isApplied(item)) {
                continue;
            }
            const std::string text = formatIpv4(address.address) + "/" + std::to_string(address.length);
            change("address add " + text + " dev " + options_.tunName);
            if (const int error = netlink->addAddress(linkIndex_, address)) {
                return kernelFailure(error, "address add " + text);
            }
            applied_.push_back(item);
            added.push_back(item);
        }

        for (const PlannedRoute &route : plan.routes) {
            const RouteItem item {route};
            if (isApplied(item)) {
                continue;
            }
            // A route of the earlier settings to the same destination (another gateway) is
            // replaced in place rather than refused.
            const auto earlier = std::find_if(applied_.begin(), applied_.end(), [&](const AppliedItem &other) {
                const auto *old = std::get_if<RouteItem>(&other);
                return old != nullptr && old->route.table == route.table && old->route.destination == route.destination
                    && old->route.unreachable == route.unreachable;
            });
            const std::string text = describeRoute(route, options_.tunName);
            change(std::string(earlier != applied_.end() ? "route replace " : "route add ") + text);
            if (const int error = netlink->addRoute(route, linkIndex_, earlier != applied_.end())) {
                return kernelFailure(error, "route add " + text);
            }
            if (earlier != applied_.end()) {
                replacedRoutes.push_back(std::get<RouteItem>(*earlier).route);
            }
            applied_.push_back(item);
            added.push_back(item);
        }

        for (const PlannedRule &rule : plan.rules) {
            const RuleItem item {rule};
            if (isApplied(item)) {
                continue;
            }
            // A rule of the earlier settings that the plan drops goes first when it holds the same
            // priority: the kernel may take the two as the same rule (a /0 destination matches any)
            // and refuse the new one.
            std::vector<AppliedItem> displaced;
            for (const AppliedItem &other : applied_) {
                const auto *old = std::get_if<RuleItem>(&other);
                if (old != nullptr && old->rule.priority == rule.priority && old->rule.family == rule.family
                    && std::find(plan.rules.begin(), plan.rules.end(), old->rule) == plan.rules.end()) {
                    displaced.push_back(other);
                }
            }
            for (const AppliedItem &item : displaced) {
                if (!revertItem(*netlink, item)) {
                    return failure(
                        EIO, "cannot remove the earlier rule " + describeRule(std::get<RuleItem>(item).rule));
                }
                forget(item);
                displacedRules.push_back(std::get<RuleItem>(item).rule);
            }
            const std::string text = describeRule(rule);
            change("rule add " + text);
            if (const int error = netlink->addRule(rule)) {
                if (rule.family == RuleFamily::ipv6 && error == EAFNOSUPPORT) {
                    logger_.notice("IPv6 is off on this machine: none of it can leave");
                    continue;
                }
                return kernelFailure(error, "rule add " + text);
            }
            applied_.push_back(item);
            added.push_back(item);
        }

        if (plan.dns) {
            const auto current = std::find_if(applied_.begin(), applied_.end(), isDnsItem);
            const bool unchanged = current != applied_.end() && *dnsOf(*current) == *plan.dns
                && (!std::holds_alternative<ResolvedDnsItem>(*current)
                    || std::get<ResolvedDnsItem>(*current).linkIndex == linkIndex_);
            if (!unchanged) {
                if (current != applied_.end()) {
                    replacedDns = *current;
                }
                dnsTouched = true;
                std::string error;
                if (const int code = applyDns(*plan.dns, replacedDns, error)) {
                    return failure(code, error);
                }
            }
        }

        duplicate = ::fcntl(tunFd_, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) {
            const int error = errno;
            return failure(error, std::string("cannot duplicate the TUN descriptor: ") + std::strerror(error));
        }
        std::vector<UniqueFd> furtherQueues;
        for (const int queue : furtherQueues_) {
            furtherQueues.emplace_back(::fcntl(queue, F_DUPFD_CLOEXEC, 0));
            if (!furtherQueues.back().valid()) {
                const int error = errno;
                return failure(error, std::string("cannot duplicate a TUN queue: ") + std::strerror(error));
            }
        }
        removeStaleItems(*netlink, plan);
        rollback.dismiss();
        localSubnets_ = std::move(localSubnets);
        if (const int error = saveState()) {
            // What is recorded is a superset of what is applied, all of it ours: still safe to revert.
            logger_.error("cannot write the state file " + state_.path().string() + ": " + std::strerror(error));
        }
        logger_.info("Tunnel network settings applied on " + options_.tunName);
        return Result {duplicate, 0, {}, std::move(furtherQueues)};
    }

    // The connected subnets of every interface but loopback and the TUN device, each once: those
    // of the link that holds the default route first (kept first when there are too many), the
    // one holding its gateway before the rest of that link, each part in order; and the
    // unique-local IPv6 subnets of every such interface.
    int readLocalSubnets(RtNetlink &netlink, LocalSubnets &subnets) const
    {
        std::vector<Ipv4Prefix> others;
        std::optional<std::uint32_t> gateway;
        subnets.ipv4.clear();
        if (const int error = netlink.localSubnets(linkIndex_, others, subnets.ipv4, &gateway)) {
            return error;
        }
        const auto holdsGateway = [&](const Ipv4Prefix &subnet) {
            return gateway && maskedPrefix(Ipv4Prefix {*gateway, subnet.length}) == subnet;
        };
        const auto ordered = [&](std::vector<Ipv4Prefix> &list) {
            std::sort(list.begin(), list.end(), [&](const Ipv4Prefix &a, const Ipv4Prefix &b) {
                if (holdsGateway(a) != holdsGateway(b)) {
                    return holdsGateway(a);
                }
                return a.address != b.address ? a.address < b.address : a.length < b.length;
            });
            list.erase(std::unique(list.begin(), list.end()), list.end());
        };
        ordered(subnets.ipv4);
        gateway.reset(); // only the default route's link has it
        ordered(others);
        for (const Ipv4Prefix &subnet : others) {
            if (std::find(subnets.ipv4.begin(), subnets.ipv4.end(), subnet) == subnets.ipv4.end()) {
                subnets.ipv4.push_back(subnet);
            }
        }
        if (const int error = netlink.uniqueLocalSubnets(linkIndex_, subnets.ipv6)) {
            return error;
        }
        std::sort(subnets.ipv6.begin(), subnets.ipv6.end(), [](const Ipv6Prefix &a, const Ipv6Prefix &b) {
            return a.address != b.address ? a.address < b.address : a.length < b.length;
        });
        return 0;
    }

    // While the tunnel is up, its rules follow the local subnets and its resolv.conf stays.
    void watchTheNetwork()
    {
        if (watcher_) {
            return;
        }
        auto handler = [this](const NetworkChanges &changes) {
            std::lock_guard lock(mutex_);
            if (!watcher_ || !lastSettings_) {
                return true;
            }
            logger_.beginTry(!following_);
            const bool followed = followChanges(changes);
            logger_.endTry();
            if (!followed && following_) {
                logger_.error("The tunnel's network settings no longer follow the network; trying again");
            } else if (followed && !following_) {
                logger_.notice("The tunnel's network settings follow the network again");
            }
            following_ = followed;
            return followed;
        };
        following_ = true;
        watcher_ = NetworkChangeWatcher::start(options_.resolvConfPath, handler, options_.retryAfter);
        if (!watcher_) {
            logger_.error("cannot watch " + options_.resolvConfPath.parent_path().string()
                + " for resolver changes: " + std::strerror(errno));
            watcher_ = NetworkChangeWatcher::start({}, handler, options_.retryAfter);
        }
        if (!watcher_) {
            logger_.error(std::string("cannot watch the network for address changes: ") + std::strerror(errno));
        }
    }

    // False when a change could not be followed (it is tried again).
    bool followChanges(const NetworkChanges &changes)
    {
        bool followed = true;
        if (changes.addresses) {
            followed = followLocalSubnets();
        }
        if (changes.resolvConf) {
            followed = keepOurResolvConf() && followed;
        }
        return followed;
    }

    bool followLocalSubnets()
    {
        auto netlink = RtNetlink::open();
        if (!netlink) {
            logger_.error(std::string("cannot open rtnetlink to follow the local subnets: ") + std::strerror(errno));
            return false;
        }
        LocalSubnets subnets;
        if (const int error = readLocalSubnets(*netlink, subnets)) {
            logger_.error(std::string("cannot read the local subnets: ") + std::strerror(error));
            return false;
        }
        if (subnets == localSubnets_) {
            return true;
        }
        std::string text;
        for (const Ipv4Prefix &subnet : subnets.ipv4) {
            text += (text.empty() ? "" : " ") + formatPrefix(subnet);
        }
        for (const Ipv6Prefix &subnet : subnets.ipv6) {
            text += (text.empty() ? "" : " ") + formatPrefix(subnet);
        }
        logger_.info("The local subnets changed (now: " + (text.empty() ? std::string("none") : text)
            + "); the tunnel's rules follow");
        try {
            Result result = applyLocked(*lastSettings_, lastUid_);
            const bool applied = result.ok();
            if (applied) {
                ::close(result.tunFd);
            }
            return applied;
        } catch (const std::exception &exception) {
            logger_.error(std::string("following the local subnets failed: ") + exception.what());
            return false;
        }
    }

    // Someone rewrote the resolver file we wrote (a DHCP renewal, a resume), wrote into it or
    // changed its mode: ours goes back in at once, so DNS stays in the tunnel, and what it
    // displaced (the network's newest version) is what returns when the tunnel stops. The two
    // trade places in one step, so a rewrite that lands meanwhile is never lost.
    bool keepOurResolvConf()
    {
        const auto it = std::find_if(applied_.begin(), applied_.end(),
            [](const AppliedItem &item) { return std::holds_alternative<ResolvConfItem>(item); });
        if (it == applied_.end()) {
            return true;
        }
        ResolvConfItem &item = std::get<ResolvConfItem>(*it);
        catchUpWithDisplacedResolvConf(item);
        if (isWrittenResolvConf(item.path, item.written)) {
            return true;
        }
        change("resolv.conf " + item.path + " was changed by someone else; nameserver " + joinedServers(item.dns)
            + " again");
        ResolvConfBackup displaced;
        UniqueFd displacedFile;
        if (const int error = putResolvConfBack(item.path, item.written, displaced, &displacedFile)) {
            // Tried again: if ours is in place by then, what it displaced could not be read; it
            // stays beside the file and is what returns when the tunnel stops.
            logger_.error("cannot put the tunnel's resolv.conf back in " + item.path + ": " + std::strerror(error));
            return false;
        }
        const bool oursChanged = displaced.existed && !displaced.symlinkTarget && displaced.content == item.written;
        if (oursChanged) {
            forgetDisplacedResolvConf(item.path);
            return true;
        }
        item.backup = displaced;
        displacedResolvConf_ = std::move(displacedFile);
        // The displaced file goes only once what it holds is recorded: a crash before that leaves
        // it for the restart's revert.
        if (const int error = saveState()) {
            logger_.error("cannot write the state file " + state_.path().string() + ": " + std::strerror(error));
        } else {
            forgetDisplacedResolvConf(item.path);
        }
        return true;
    }

    // A writer that truncated the file and writes into it bit by bit may have had it swapped for
    // ours halfway: what it writes after that lands in the file it still holds, which we hold
    // too. Its newest content is the network's version that a disconnect gives back.
    void catchUpWithDisplacedResolvConf(ResolvConfItem &item)
    {
        if (caughtUpWithDisplacedResolvConf(item.backup)) {
            saveStateOrSay();
        }
    }

    // Whether the backup changed (its content, or the mode or owner the writer gave it since).
    bool caughtUpWithDisplacedResolvConf(ResolvConfBackup &backup) const
    {
        std::string content;
        struct stat status { };
        if (!displacedResolvConf_.valid() || readOpenFile(displacedResolvConf_.get(), content) != 0
            || ::fstat(displacedResolvConf_.get(), &status) != 0) {
            return false;
        }
        const unsigned mode = status.st_mode & 07777;
        if (content == backup.content && mode == backup.mode && backup.owner == status.st_uid
            && backup.group == status.st_gid) {
            return false;
        }
        backup.content = std::move(content);
        backup.mode = mode;
        backup.owner = status.st_uid;
        backup.group = status.st_gid;
        return true;
    }

    void saveStateOrSay()
    {
        if (const int error = saveState()) {
            logger_.error("cannot write the state file " + state_.path().string() + ": " + std::strerror(error));
        }
    }

    Result failure(int code, std::string text)
    {
        logger_.error("Applying tunnel network settings failed: " + text);
        return Result {-1, code == 0 ? EIO : code, std::move(text), {}};
    }

    Result kernelFailure(int code, const std::string &what) { return failure(code, what + ": " + std::strerror(code)); }

    Result stateFailure(int code)
    {
        return failure(code, "cannot write the state file " + state_.path().string() + ": " + std::strerror(code));
    }

    void change(const std::string &text) const { logger_.info("[#] " + text); }

    bool isApplied(const AppliedItem &item) const
    {
        return std::find(applied_.begin(), applied_.end(), item) != applied_.end();
    }

    // Writes the item into the state file before it is applied.
    int record(const AppliedItem &item)
    {
        applied_.push_back(item);
        if (const int error = saveState()) {
            applied_.pop_back();
            return error;
        }
        return 0;
    }

    // Drops the item from what is applied; the state file is written by the caller, once.
    void forget(const AppliedItem &item)
    {
        const auto it = std::find(applied_.begin(), applied_.end(), item);
        if (it != applied_.end()) {
            applied_.erase(it);
        }
    }

    // Writes what is applied now together with every item of the plan not applied yet.
    int recordIntended(const NetworkPlan &plan)
    {
        std::vector<AppliedItem> intended = applied_;
        const auto add = [&](AppliedItem item) {
            if (std::find(intended.begin(), intended.end(), item) == intended.end()) {
                intended.push_back(std::move(item));
            }
        };
        if (tunFd_ < 0) {
            add(LinkItem {options_.tunName});
        }
        for (const Ipv4Prefix &address : plan.addresses) {
            add(AddressItem {address});
        }
        for (const PlannedRoute &route : plan.routes) {
            add(RouteItem {route});
        }
        for (const PlannedRule &rule : plan.rules) {
            add(RuleItem {rule});
        }
        const auto directory = state_.path().parent_path();
        if (!directory.empty() && !std::filesystem::exists(directory)) {
            paths::ensurePrivateDir(directory, std::filesystem::perms::owner_all);
        }
        return state_.save(intended);
    }

    int saveState()
    {
        const auto directory = state_.path().parent_path();
        if (!directory.empty() && !std::filesystem::exists(directory)) {
            paths::ensurePrivateDir(directory, std::filesystem::perms::owner_all);
        }
        return state_.save(applied_);
    }

    void finishState(const std::vector<AppliedItem> &kept)
    {
        if (kept.empty()) {
            state_.remove();
            return;
        }
        // What could not be undone stays recorded, for the next clear or start to try again.
        state_.save(kept);
    }

    // The extension's forwarder reads a queue per packet thread. Attached here, as root, since
    // the extension's user may not be allowed to open /dev/net/tun; a device with fewer queues
    // still works.
    void attachFurtherQueues()
    {
        for (unsigned i = 1; i < tunQueueCount(); ++i) {
            const int queue = attachTunQueue(options_.tunName);
            if (queue < 0) {
                logger_.error("cannot attach a further queue to " + options_.tunName + ": " + std::strerror(errno));
                return;
            }
            furtherQueues_.push_back(queue);
        }
    }

    void closeTun()
    {
        for (const int queue : furtherQueues_) {
            ::close(queue);
        }
        furtherQueues_.clear();
        if (tunFd_ >= 0) {
            ::close(tunFd_);
            tunFd_ = -1;
        }
        linkIndex_ = 0;
        appliedMtu_.reset();
    }

    bool useResolved(std::unique_ptr<ResolvedClient> &client, std::string &error)
    {
        if (options_.resolved == NetworkApplierOptions::Resolved::off) {
            return false;
        }
        client = ResolvedClient::connect(options_.resolvedBusAddress, error);
        if (options_.resolved == NetworkApplierOptions::Resolved::on) {
            return true;
        }
        if (!client || !client->running()) {
            return false;
        }
        // Per-link servers only matter to programs that ask resolved; a resolv.conf that names
        // other servers is what they read instead.
        if (!resolvConfUsesResolvedStub(options_.resolvConfPath)) {
            logger_.notice("systemd-resolved runs but " + options_.resolvConfPath.string()
                + " does not point at its stub; DNS goes into that file instead");
            return false;
        }
        return true;
    }

    int applyDns(const PlannedDns &dns, const std::optional<AppliedItem> &current, std::string &error)
    {
        std::unique_ptr<ResolvedClient> client;
        if (useResolved(client, error)) {
            if (!client) {
                error = "cannot reach systemd-resolved: " + error;
                return EHOSTUNREACH;
            }
            if (current && !std::holds_alternative<ResolvedDnsItem>(*current)) {
                dropDnsItem(*current);
            }
            const ResolvedDnsItem item {linkIndex_, dns};
            if (const int code = replaceDnsRecord(item)) {
                error = "cannot write the state file: " + std::string(std::strerror(code));
                return code;
            }
            change("resolvectl dns " + options_.tunName + " " + joinedServers(dns));
            change("resolvectl domain " + options_.tunName + " " + joinedDomains(dns));
            change("resolvectl default-route " + options_.tunName + (dns.defaultRoute ? " true" : " false"));
            return client->setLink(linkIndex_, dns, error);
        }

        if (!dns.defaultRoute) {
            // resolv.conf cannot send only some names to these servers.
            logger_.notice("resolv.conf cannot route only " + joinedDomains(dns) + " to the tunnel; DNS left as it is");
            if (current) {
                dropDnsItem(*current);
            }
            return 0;
        }
        ResolvConfItem item;
        item.path = options_.resolvConfPath.string();
        if (current && std::holds_alternative<ResolvConfItem>(*current)) {
            item.backup = std::get<ResolvConfItem>(*current).backup; // the file as it was before the tunnel
            caughtUpWithDisplacedResolvConf(item.backup);
        } else {
            if (current) {
                dropDnsItem(*current);
            }
            // A displaced file no record knows of belongs to no tunnel.
            forgetDisplacedResolvConf(options_.resolvConfPath);
            if (const int code = captureResolvConf(options_.resolvConfPath, item.backup)) {
                error = "cannot read " + item.path + ": " + std::strerror(code);
                return code;
            }
        }
        item.written = renderResolvConf(dns);
        item.dns = dns;
        if (const int code = replaceDnsRecord(item)) {
            error = "cannot write the state file: " + std::string(std::strerror(code));
            return code;
        }
        change("resolv.conf " + item.path + " nameserver " + joinedServers(dns));
        if (const int code = writeResolvConf(options_.resolvConfPath, item.written)) {
            error = "cannot write " + item.path + ": " + std::strerror(code);
            return code;
        }
        return 0;
    }

    // Reverts a DNS item of another kind before the new one takes over.
    void dropDnsItem(const AppliedItem &item)
    {
        displacedResolvConf_.reset();
        revertItem(static_cast<RtNetlink *>(nullptr), item);
        forget(item);
        saveState();
    }

    int replaceDnsRecord(const AppliedItem &item)
    {
        const auto it = std::find_if(applied_.begin(), applied_.end(), isDnsItem);
        if (it == applied_.end()) {
            return record(item);
        }
        const AppliedItem previous = *it;
        *it = item;
        if (const int error = saveState()) {
            *it = previous;
            return error;
        }
        return 0;
    }

    void restoreEarlierDns(const std::optional<AppliedItem> &earlier)
    {
        const auto it = std::find_if(applied_.begin(), applied_.end(), isDnsItem);
        if (it == applied_.end()) {
            return;
        }
        const AppliedItem failed = *it;
        if (!earlier || failed.index() != earlier->index()) {
            revertItem(static_cast<RtNetlink *>(nullptr), failed);
            forget(failed);
            saveState();
            return;
        }
        *it = *earlier;
        saveState();
        std::string error;
        if (const auto *resolved = std::get_if<ResolvedDnsItem>(&*earlier)) {
            std::unique_ptr<ResolvedClient> client;
            if (useResolved(client, error) && client) {
                change("resolvectl dns " + options_.tunName + " " + joinedServers(resolved->dns));
                client->setLink(resolved->linkIndex, resolved->dns, error);
            }
        } else if (const auto *file = std::get_if<ResolvConfItem>(&*earlier)) {
            change("resolv.conf " + file->path + " nameserver " + joinedServers(file->dns));
            writeResolvConf(file->path, file->written);
        }
    }

    // Items of the earlier settings that the new ones no longer hold.
    void removeStaleItems(RtNetlink &netlink, const NetworkPlan &plan)
    {
        std::vector<AppliedItem> stale;
        std::vector<AppliedItem> replacedInPlace;
        for (const AppliedItem &item : applied_) {
            bool keep = true;
            if (const auto *address = std::get_if<AddressItem>(&item)) {
                keep
                    = std::find(plan.addresses.begin(), plan.addresses.end(), address->address) != plan.addresses.end();
            } else if (const auto *route = std::get_if<RouteItem>(&item)) {
                // A route the plan replaced in place (same destination) is already gone; deleting
                // it by destination would take the new one with it.
                const bool replaced = std::any_of(plan.routes.begin(), plan.routes.end(), [&](const PlannedRoute &r) {
                    return r.table == route->route.table && r.destination == route->route.destination
                        && r.unreachable == route->route.unreachable && r != route->route;
                });
                if (replaced) {
                    replacedInPlace.push_back(item);
                    continue;
                }
                keep = std::find(plan.routes.begin(), plan.routes.end(), route->route) != plan.routes.end();
            } else if (const auto *rule = std::get_if<RuleItem>(&item)) {
                keep = std::find(plan.rules.begin(), plan.rules.end(), rule->rule) != plan.rules.end();
            } else if (isDnsItem(item)) {
                keep = plan.dns.has_value();
            }
            if (!keep) {
                stale.push_back(item);
            }
        }
        for (const AppliedItem &item : replacedInPlace) {
            forget(item);
        }
        for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
            revertItem(netlink, *it);
            forget(*it);
        }
    }

    bool revertItem(RtNetlink &netlink, const AppliedItem &item) { return revertItem(&netlink, item); }

    // Undoes every item: the resolver first (lookups under way then ask the network's own
    // resolver while the rules still hold their queries in), then the routing into the device,
    // then, once the extension has read what that routing led in, the device's address and the
    // device; each group newest first. Returns what is still in place, in the order given.
    std::vector<AppliedItem> revertAll(RtNetlink *netlink, const std::vector<AppliedItem> &items)
    {
        std::vector<bool> gone(items.size(), false);
        auto revertWhere = [&](auto &&belongs) {
            for (std::size_t i = items.size(); i-- > 0;) {
                if (belongs(items[i])) {
                    gone[i] = revertItem(netlink, items[i]);
                }
            }
        };
        revertWhere(isDnsItem);
        revertWhere([](const AppliedItem &item) { return !isDnsItem(item) && !isDeviceItem(item); });
        if (std::any_of(items.begin(), items.end(), isDeviceItem)) {
            awaitTheExtensionsReads();
        }
        revertWhere(isDeviceItem);
        std::vector<AppliedItem> kept;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!gone[i]) {
                kept.push_back(items[i]);
            }
        }
        return kept;
    }

    // What the routing led into the device just before it went is still in the device's queues:
    // the extension answers it (a reset for a new connection) only while the device and its
    // address are there to carry the answer back, so they go once it has been read.
    void awaitTheExtensionsReads()
    {
        if (tunFd_ < 0) {
            return;
        }
        std::vector<int> queues {tunFd_};
        queues.insert(queues.end(), furtherQueues_.begin(), furtherQueues_.end());
        if (!awaitQueuesRead(queues, QueueDrain {options_.queueDrainLimit, options_.queueDrainSettle})) {
            logger_.info("The TUN device's queues were not read within "
                + std::to_string(options_.queueDrainLimit.count()) + " ms; removing it");
        }
    }

    // Undoes one item; true when it is gone (or was never there), false when it is still in place.
    bool revertItem(RtNetlink *netlink, const AppliedItem &item)
    {
        auto kernel = [&](int error, std::initializer_list<int> gone, const std::string &what) {
            if (error == 0 || std::find(gone.begin(), gone.end(), error) != gone.end()) {
                return true;
            }
            logger_.error(what + ": " + std::strerror(error));
            return false;
        };
        if (const auto *link = std::get_if<LinkItem>(&item)) {
            // Deleted while our descriptor still holds it, so the journal shows it going.
            const bool gone = netlink == nullptr || deleteOurLink(*netlink, link->name);
            if (tunFd_ >= 0 && link->name == options_.tunName) {
                closeTun();
            }
            return gone;
        }
        if (const auto *address = std::get_if<AddressItem>(&item)) {
            if (netlink == nullptr) {
                return false;
            }
            const auto link = netlink->link(options_.tunName);
            if (!link || link->kind != "tun") {
                return true; // the address went with the device
            }
            const std::string text
                = formatIpv4(address->address.address) + "/" + std::to_string(address->address.length);
            change("address del " + text + " dev " + options_.tunName);
            return kernel(
                netlink->deleteAddress(link->index, address->address), {EADDRNOTAVAIL, ENODEV}, "address del " + text);
        }
        if (const auto *route = std::get_if<RouteItem>(&item)) {
            if (netlink == nullptr) {
                return false;
            }
            const std::string text = describeRoute(route->route, options_.tunName);
            change("route del " + text);
            return kernel(netlink->deleteRoute(route->route), {ESRCH, ENOENT, ENODEV}, "route del " + text);
        }
        if (const auto *rule = std::get_if<RuleItem>(&item)) {
            if (netlink == nullptr) {
                return false;
            }
            const std::string text = describeRule(rule->rule);
            change("rule del " + text);
            return kernel(netlink->deleteRule(rule->rule), {ENOENT, ESRCH}, "rule del " + text);
        }
        if (const auto *resolved = std::get_if<ResolvedDnsItem>(&item)) {
            return revertResolved(netlink, *resolved);
        }
        if (const auto *file = std::get_if<ResolvConfItem>(&item)) {
            if (std::filesystem::path(file->path) != options_.resolvConfPath) {
                logger_.error("the state file names " + file->path + " as resolv.conf, not the configured "
                    + options_.resolvConfPath.string() + "; it is left alone");
                return true;
            }
            change("resolv.conf restore " + file->path);
            bool changedSince = false;
            const int error = restoreResolvConf(file->path, file->backup, file->written, changedSince);
            if (changedSince) {
                logger_.notice(file->path + " was changed by someone else since the tunnel wrote it; left as it is");
            }
            return kernel(error, {}, "restoring " + file->path);
        }
        return true;
    }

    bool revertResolved(RtNetlink *netlink, const ResolvedDnsItem &item)
    {
        // Resolved forgets a link's settings when the link goes; only a live TUN needs reverting.
        if (netlink != nullptr) {
            const auto link = netlink->link(options_.tunName);
            if (!link || link->index != item.linkIndex || link->kind != "tun") {
                return true;
            }
        }
        std::string error;
        auto client = ResolvedClient::connect(options_.resolvedBusAddress, error);
        if (!client) {
            logger_.error("cannot reach systemd-resolved to revert DNS: " + error);
            return false;
        }
        change("resolvectl revert " + options_.tunName);
        if (client->revertLink(item.linkIndex, error) != 0) {
            logger_.error(error);
            return false;
        }
        return true;
    }

    // Deletes the device of that name only when it is a TUN device, the kind we make.
    bool deleteOurLink(RtNetlink &netlink, const std::string &name)
    {
        const auto link = netlink.link(name);
        if (!link || link->kind != "tun") {
            return true;
        }
        change("link del " + name);
        const int error = netlink.deleteLink(link->index);
        if (error != 0 && error != ENODEV) {
            logger_.error("link del " + name + ": " + std::strerror(error));
            return false;
        }
        return true;
    }

    // Deletes whatever carries our mark: rules in our priority range, routes in our table.
    // Repeats until nothing matches.
    void sweep(RtNetlink &netlink)
    {
        for (int pass = 0; pass < maximumSweepPasses; ++pass) {
            bool deleted = false;
            std::vector<PlannedRule> rules;
            if (netlink.rules(rules) == 0) {
                for (const PlannedRule &rule : rules) {
                    const bool ours = rule.action == RuleAction::unreachable || rule.table == marks_.table
                        || rule.table == mainTable;
                    if (!marks_.ownsPriority(rule.priority) || !ours) {
                        continue;
                    }
                    change("rule del " + describeRule(rule));
                    PlannedRule match; // family, priority, action and table identify it
                    match.family = rule.family;
                    match.priority = rule.priority;
                    match.action = rule.action;
                    match.table = rule.table;
                    deleted |= netlink.deleteRule(match) == 0;
                }
            }
            std::vector<TableRoute> routes;
            if (netlink.routes(marks_.table, routes) == 0) {
                for (const TableRoute &route : routes) {
                    const PlannedRoute match {route.table, route.destination, std::nullopt, route.unreachable};
                    change(std::string("route del ") + (route.unreachable ? "unreachable " : "")
                        + formatPrefix(route.destination) + " table " + std::to_string(route.table));
                    deleted |= netlink.deleteRoute(match) == 0;
                }
            }
            if (!deleted) {
                break;
            }
        }
        // No device is deleted by its name alone: ours ends with our descriptor, and one that
        // outlived it is deleted only where the state file records it (a device of that name
        // may be another user's).
    }

    std::vector<AppliedItem> revertLeftoversWith(RtNetlink &netlink)
    {
        std::vector<AppliedItem> leftovers;
        std::vector<AppliedItem> kept;
        switch (state_.load(leftovers)) {
        case AppliedStateFile::Load::absent:
            break;
        case AppliedStateFile::Load::unreadable:
            logger_.error("The network state file " + state_.path().string()
                + " cannot be read; it is kept aside and only marked routes, rules and devices are removed");
            state_.setAside();
            break;
        case AppliedStateFile::Load::loaded:
            if (!leftovers.empty()) {
                logger_.notice("Reverting network changes left by an earlier run");
            }
            kept = revertAll(&netlink, leftovers);
            break;
        }
        sweep(netlink);
        finishState(kept);
        return kept;
    }

    NetworkApplierOptions options_;
    RoutingMarks marks_;
    AppliedStateFile state_;
    Journal logger_;
    std::mutex mutex_;
    std::vector<AppliedItem> applied_;
    std::optional<TunnelNetworkSettings> lastSettings_; // what the live tunnel was applied with
    uid_t lastUid_ = 0;
    LocalSubnets localSubnets_; // as the live rules were made for
    std::unique_ptr<NetworkChangeWatcher> watcher_;
    UniqueFd displacedResolvConf_; // the network's resolver file that ours last displaced
    bool following_ = true; // the last change the watcher reported was followed
    int tunFd_ = -1;
    std::vector<int> furtherQueues_; // the device's queues after the first
    int linkIndex_ = 0;
    std::optional<int> appliedMtu_;
};

} // namespace

std::unique_ptr<NetworkApplier> makeLinuxNetworkApplier(NetworkApplierOptions options)
{
    return std::make_unique<LinuxNetworkApplier>(std::move(options));
}

} // namespace kelvra::netext
