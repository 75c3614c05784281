#include "proxy_settings_guard.h"

#include "gnome_system_proxy.h"
#include "plugin_debug_log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <unistd.h>

namespace morvane_vless_linux {

namespace {

// How long an ending host may still hold the state file's lock after its pipe closed.
constexpr auto lockWait = std::chrono::seconds(5);

void waitForEndOfInput()
{
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

} // namespace

int runProxySettingsGuard(const std::filesystem::path &stateFile)
{
    // A session of its own, so that a terminal's Ctrl-C or hang-up for the host's process group
    // does not end it first (the host starts it as a session leader already; then this fails).
    ::setsid();
    for (const int signal : {SIGINT, SIGHUP, SIGPIPE}) {
        std::signal(signal, SIG_IGN);
    }
    // Nothing the host had open stays open here: above all not its lock on the state file.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    waitForEndOfInput();
    pluginLog().info("System proxy: the host has ended; its guard checks the desktop's proxy settings");
    GnomeSystemProxy(GnomeSystemProxy::Options {stateFile, {}, {}}).restoreAfterHostEnded(lockWait);
    return 0;
}

std::optional<int> runProxySettingsGuardIfAsked(int argc, char *argv[])
{
    if (argc != 3 || argv[1] != proxySettingsGuardFlag) {
        return std::nullopt;
    }
    return runProxySettingsGuard(argv[2]);
}

} // namespace morvane_vless_linux
