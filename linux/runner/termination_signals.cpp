/*
 * Takes SIGTERM and SIGINT on a detached thread with sigwaitinfo, runs the stored clean-up, then
 * ends the process by that signal. setTerminationCleanup and the signal thread share the clean-up
 * under cleanupMutex. The thread holds the lock while the clean-up runs, so a replacement waits
 * for it to finish.
 */
#include "termination_signals.h"

#include "kelvra/system/log.h"

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kelvra::host {

namespace {

std::mutex cleanupMutex;
std::function<void(int)> cleanupFunction;

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

[[noreturn]] void waitForSignal()
{
    const sigset_t set = terminationSignals();
    int signal = 0;
    for (;;) {
        siginfo_t info {};
        // A negative result, such as an interrupted wait, loops back to wait again.
        signal = ::sigwaitinfo(&set, &info);
        if (signal > 0) {
            break;
        }
    }
    log::Logger("com.kelvravpn.app", "host").notice("termination signal " + std::to_string(signal) + " received");
    {
        const std::lock_guard lock(cleanupMutex);
        if (cleanupFunction) {
            cleanupFunction(signal);
        }
    }
    // The default action, taken on this thread: the process ends by the signal.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    for (;;) {
        ::pause();
    }
}

} // namespace

void blockTerminationSignals()
{
    const sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startTerminationSignalThread()
{
    static std::once_flag started;
    std::call_once(started, [] { std::thread(waitForSignal).detach(); });
}

void setTerminationCleanup(std::function<void(int signal)> cleanup)
{
    const std::lock_guard lock(cleanupMutex);
    cleanupFunction = std::move(cleanup);
}

} // namespace kelvra::host
