#include "kelvra/fwd/fwd_api.h"

#include "fwd_engine.h"
#include "fwd_run_clock.h"
#include "kelvra/fwd/fwd_config.h"
#include "kelvra/fwd/fwd_log.h"
#include "kelvra/fwd/fwd_tun.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// The run handshake: one state word and one process-wide eventfd that quit writes to.
enum RunState : int { idle, running, stopping, quitPending };

std::atomic<int> runState {idle};
std::atomic<const Clock *> runClock {nullptr};
Counters counters;

// closeFlows' handshake with the active run; all under closeMutex.
std::mutex closeMutex;
std::condition_variable closeChanged;
bool runActive = false;
bool closeAsked = false;
bool flowsClosed = false;

int wakeFd()
{
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void drainWake()
{
    std::uint64_t value = 0;
    while (::read(wakeFd(), &value, sizeof value) > 0) { }
}

// Claims the run; false when a quit was pending (consumed) or another run is active.
std::int32_t claimRun()
{
    int expected = idle;
    if (runState.compare_exchange_strong(expected, running)) {
        return -1;
    }
    if (expected == quitPending && runState.compare_exchange_strong(expected, idle)) {
        return kExitQuit;
    }
    return expected == quitPending ? kExitQuit : kExitAlreadyRunning;
}

void raiseDescriptorLimit(int wanted, Log &log)
{
    if (wanted <= 0) {
        return;
    }
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t target = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) {
        FWD_LOG(log, warn, "limit-nofile %d is above the hard limit %llu; using the hard limit", wanted,
            static_cast<unsigned long long>(limit.rlim_max));
        target = limit.rlim_max;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) {
        return;
    }
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        FWD_LOG(log, warn, "cannot raise the descriptor limit: %s", std::strerror(errno));
    }
}

// Packet threads (device queues) a multi-queue device gets: half the cores, at most 4; the relay
// threads take the other half.
unsigned queuesWanted()
{
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

// The descriptors found in the process, when all of them are queues of one TUN device (a
// multi-queue device handed over as several queues): in ascending order, so the first is the
// lowest. Empty, with the problem said, when there are none, those of more than one device, or
// more queues than a run reads.
std::vector<int> queuesOfTheOnlyTunDevice(const std::vector<int> &found, std::string &problem)
{
    if (found.empty()) {
        problem = "found 0 TUN descriptors; one TUN device is needed";
        return {};
    }
    const std::optional<std::string> device = tunDeviceName(found.front());
    for (int fd : found) {
        if (tunDeviceName(fd) != device) {
            problem = "found TUN descriptors of more than one device (" + device.value_or("?") + " and "
                + tunDeviceName(fd).value_or("?") + "); exactly one is needed";
            return {};
        }
    }
    if (found.size() > kMaxQueues) {
        problem = "found " + std::to_string(found.size()) + " queues of TUN device " + device.value_or("?")
            + "; at most " + std::to_string(kMaxQueues) + " are read";
        return {};
    }
    return found;
}

// Runs with the text on the device's queues; none means find the descriptor. Handed a single
// queue of a multi-queue device, it attaches further queues itself, `attachQueues` being set.
std::int32_t runClaimed(std::string_view text, std::vector<int> queueFds, bool attachQueues)
{
    counters.reset();
    Config config;
    std::string error;
    Log log;
    if (!parseConfig(text, config, error)) {
        // Report where the text asked for lines to go, if it got that far, and on standard error.
        if (!config.logFile.empty() && log.init(config.logFile, LogLevel::error)) {
            log.write(LogLevel::error, "configuration error: %s", error.c_str());
        }
        std::fprintf(stderr, "fwd: configuration error: %s\n", error.c_str());
        return kExitBadConfig;
    }
    if (!log.init(config.logFile, config.logLevel)) {
        std::fprintf(stderr, "fwd: cannot open the log file %s: %s\n", config.logFile.c_str(), std::strerror(errno));
    }
    if (queueFds.empty()) {
        std::string problem;
        queueFds = queuesOfTheOnlyTunDevice(findTunDescriptors(), problem);
        if (queueFds.empty()) {
            FWD_LOG(log, error, "%s", problem.c_str());
            return kExitNoTunDevice;
        }
        if (queueFds.size() == 1) {
            FWD_LOG(log, info, "using TUN descriptor %d", queueFds.front());
        } else {
            // Each queue the process holds is attached and gets its share of the flows: all are
            // read, and none is added.
            FWD_LOG(log, info, "using TUN descriptor %d, the first of %zu queues of %s", queueFds.front(),
                queueFds.size(), tunDeviceName(queueFds.front()).value_or("?").c_str());
            attachQueues = false;
        }
    }
    for (int fd : queueFds) {
        if (!tunDeviceName(fd)) {
            FWD_LOG(log, error, "descriptor %d is not a TUN device", fd);
            return kExitNoTunDevice;
        }
    }
    std::vector<UniqueFd> attached;
    if (attachQueues && queueFds.size() == 1 && isMultiQueueTun(queueFds.front()) && queuesWanted() > 1) {
        std::string problem;
        attached = attachTunQueues(queueFds.front(), queuesWanted() - 1, problem);
        if (attached.size() + 1 < queuesWanted()) {
            FWD_LOG(log, warn, "using %zu of %u TUN queues: %s", attached.size() + 1, queuesWanted(), problem.c_str());
        }
        for (const UniqueFd &queue : attached) {
            queueFds.push_back(queue.get());
        }
    }
    raiseDescriptorLimit(config.limitNofile, log);
    const Clock *clock = runClock.load();
    Engine engine(config, log, counters, clock != nullptr ? *clock : Clock::system());
    return engine.run(
        queueFds, wakeFd(), [] { return runState.load() == stopping; },
        [] {
            std::lock_guard lock(closeMutex);
            return closeAsked;
        },
        [] {
            {
                std::lock_guard lock(closeMutex);
                flowsClosed = true;
            }
            closeChanged.notify_all();
        });
}

// Writing to a socket whose peer has gone raises SIGPIPE on the writing thread (splice has no
// MSG_NOSIGNAL). The run blocks it on its own thread and discards what arrived before returning,
// leaving the process's signal handling as it was.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigpipeBlock()
    {
        timespec zero {};
        while (sigtimedwait(&pipeOnly_, nullptr, &zero) == SIGPIPE) { }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
    sigset_t pipeOnly_ {};
    sigset_t previous_ {};
};

std::int32_t runGuarded(std::string_view text, std::vector<int> queueFds, bool attachQueues)
{
    SigpipeBlock sigpipeBlock;
    if (wakeFd() < 0) {
        std::fprintf(stderr, "fwd: cannot create the wake-up descriptor: %s\n", std::strerror(errno));
        return kExitSetupFailed;
    }
    std::int32_t early = claimRun();
    if (early >= 0) {
        return early;
    }
    drainWake();
    {
        std::lock_guard lock(closeMutex);
        runActive = true;
        closeAsked = false;
        flowsClosed = false;
    }
    std::int32_t code = runState.load() == stopping ? kExitQuit : runClaimed(text, std::move(queueFds), attachQueues);
    {
        std::lock_guard lock(closeMutex);
        runActive = false;
    }
    closeChanged.notify_all();
    runState.store(idle);
    return code;
}

std::int32_t runOnQueues(const std::uint8_t *configText, std::uint32_t length, const std::int32_t *queueDescriptors,
    std::uint32_t count, bool attachQueues)
{
    if ((configText == nullptr && length != 0) || (queueDescriptors == nullptr && count != 0)) {
        return kExitBadConfig;
    }
    if (count == 0 || count > kMaxQueues) {
        std::fprintf(stderr, "fwd: %u TUN queues given (1 to %u are taken)\n", count, kMaxQueues);
        return kExitNoTunDevice;
    }
    std::vector<int> queueFds(queueDescriptors, queueDescriptors + count);
    for (std::size_t i = 0; i < queueFds.size(); ++i) {
        if (queueFds[i] < 0 || std::count(queueFds.begin(), queueFds.begin() + i, queueFds[i]) != 0) {
            std::fprintf(stderr, "fwd: %d is not a descriptor of its own\n", queueFds[i]);
            return kExitNoTunDevice;
        }
    }
    std::string_view text(reinterpret_cast<const char *>(configText), length);
    return runGuarded(text, std::move(queueFds), attachQueues);
}

} // namespace

std::int32_t runWithDescriptor(const std::uint8_t *configText, std::uint32_t length, std::int32_t tunDescriptor)
{
    return runOnQueues(configText, length, &tunDescriptor, 1, true);
}

std::int32_t runWithDescriptors(
    const std::uint8_t *configText, std::uint32_t length, const std::int32_t *queueDescriptors, std::uint32_t count)
{
    return runOnQueues(configText, length, queueDescriptors, count, false);
}

std::int32_t runFindingDescriptor(std::string_view configText)
{
    return runGuarded(configText, {}, true);
}

void useClockForRuns(const Clock *clock)
{
    runClock.store(clock);
}

void quit()
{
    int state = runState.load();
    for (;;) {
        int next = state == idle ? quitPending : state == running ? stopping : state;
        if (next == state || runState.compare_exchange_weak(state, next)) {
            break;
        }
    }
    if (state == running) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd(), &one, sizeof one);
        (void)ignored;
    }
}

bool closeFlows(std::chrono::milliseconds limit)
{
    std::unique_lock lock(closeMutex);
    if (!runActive) {
        return false;
    }
    closeAsked = true;
    // The run's wake-up: it looks at what it is asked (a quit or this) each time it wakes.
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd(), &one, sizeof one);
    (void)ignored;
    closeChanged.wait_for(lock, limit, [] { return flowsClosed || !runActive; });
    return flowsClosed;
}

Statistics statistics()
{
    Statistics result;
    result.sentPackets = counters.sentPackets.load(std::memory_order_relaxed);
    result.sentBytes = counters.sentBytes.load(std::memory_order_relaxed);
    result.receivedPackets = counters.receivedPackets.load(std::memory_order_relaxed);
    result.receivedBytes = counters.receivedBytes.load(std::memory_order_relaxed);
    result.refusedFlows = counters.refusedFlows.load(std::memory_order_relaxed);
    return result;
}

} // namespace kelvra::fwd
