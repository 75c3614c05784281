#include "kelvra/fwd/fwd_api.h"

#include "fwd_engine.h"
#include "kelvra/fwd/fwd_config.h"
#include "kelvra/fwd/fwd_log.h"
#include "kelvra/fwd/fwd_tun.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kelvra::fwd {

namespace {

// The run handshake: one state word and one process-wide eventfd that quit writes to.
enum RunState : int { idle, running, stopping, quitPending };

std::atomic<int> runState {idle};
Counters counters;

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

// Runs with the text; `tunFd` < 0 means find the descriptor.
std::int32_t runClaimed(std::string_view text, int tunFd)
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
    if (tunFd < 0) {
        std::vector<int> found = findTunDescriptors();
        if (found.size() != 1) {
            FWD_LOG(log, error, "found %zu TUN descriptors; exactly one is needed", found.size());
            return kExitNoTunDevice;
        }
        tunFd = found.front();
        FWD_LOG(log, info, "using TUN descriptor %d", tunFd);
    } else if (!tunDeviceName(tunFd)) {
        FWD_LOG(log, error, "descriptor %d is not a TUN device", tunFd);
        return kExitNoTunDevice;
    }
    raiseDescriptorLimit(config.limitNofile, log);
    Engine engine(config, log, counters, Clock::system());
    return engine.run(tunFd, wakeFd(), [] { return runState.load() == stopping; });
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

std::int32_t runGuarded(std::string_view text, int tunFd)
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
    std::int32_t code = runState.load() == stopping ? kExitQuit : runClaimed(text, tunFd);
    runState.store(idle);
    return code;
}

} // namespace

std::int32_t runWithDescriptor(const std::uint8_t *configText, std::uint32_t length, std::int32_t tunDescriptor)
{
    if (configText == nullptr && length != 0) {
        return kExitBadConfig;
    }
    if (tunDescriptor < 0) {
        std::fprintf(stderr, "fwd: %d is not a descriptor\n", tunDescriptor);
        return kExitNoTunDevice;
    }
    std::string_view text(reinterpret_cast<const char *>(configText), length);
    return runGuarded(text, tunDescriptor);
}

std::int32_t runFindingDescriptor(std::string_view configText)
{
    return runGuarded(configText, -1);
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

Statistics statistics()
{
    Statistics result;
    result.sentPackets = counters.sentPackets.load(std::memory_order_relaxed);
    result.sentBytes = counters.sentBytes.load(std::memory_order_relaxed);
    result.receivedPackets = counters.receivedPackets.load(std::memory_order_relaxed);
    result.receivedBytes = counters.receivedBytes.load(std::memory_order_relaxed);
    return result;
}

} // namespace kelvra::fwd
