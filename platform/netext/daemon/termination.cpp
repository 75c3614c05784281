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
    return UniqueFd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
}

void stopOnSignal(EventLoop &loop, Service &service, int signals)
{
    loop.watch(signals, [&loop, &service, signals] {
        signalfd_siginfo info {};
        bool signalled = false;
        while (::read(signals, &info, sizeof(info)) == sizeof(info)) {
            signalled = true;
        }
        if (signalled) {
            service.shutDown([&loop] { loop.stop(); });
        }
    });
}

} // namespace kelvra::netext
