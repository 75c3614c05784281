/*
 * Turns stopping signals into readable descriptor events and escalates from an orderly shutdown to
 * an immediate stop.
 */
#include "termination.h"

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kelvra::netext {

UniqueFd blockStoppingSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Nonblocking, so the read loop in stopOnSignal ends once the queue is empty.
    return UniqueFd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
}

void stopOnSignal(EventLoop &loop, Service &service, int signals)
{
    // received counts signals across wakeups. When two arrive in one wakeup, both shutDown and
    // stopNow run.
    loop.watch(signals, [&loop, &service, signals, received = 0]() mutable {
        signalfd_siginfo info {};
        const int before = received;
        while (::read(signals, &info, sizeof(info)) == sizeof(info)) {
            ++received;
        }
        if (before == 0 && received > 0) {
            service.shutDown([&loop] { loop.stop(); });
        }
        // A second signal: the orderly stop is not waited for.
        if (received > 1 && received > before) {
            service.stopNow();
        }
    });
}

} // namespace kelvra::netext
