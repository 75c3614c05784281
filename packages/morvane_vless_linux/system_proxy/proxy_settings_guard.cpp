#include "proxy_settings_guard.h"

#include "gnome_system_proxy.h"
#include "plugin_debug_log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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

std::optional<StartedGuard> startProxySettingsGuard(
    const std::vector<std::string> &command, const std::filesystem::path &stateFile)
{
    // Close-on-exec: no other program the host starts (the engine) keeps the pipe open.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        pluginLog().error(std::string("System proxy: the settings' guard cannot start: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::vector<std::string> arguments = command;
    arguments.push_back(stateFile.string());
    std::vector<char *> argv;
    for (auto &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    // The host blocks its termination signals for its signal thread: the guard gets none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    StartedGuard guard;
    const int failed = ::posix_spawn(&guard.pid, argv.front(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (failed != 0) {
        ::close(ends[1]);
        pluginLog().error(std::string("System proxy: the settings' guard cannot start: ") + std::strerror(failed));
        return std::nullopt;
    }
    guard.pipe = ends[1];
    return guard;
}

bool proxySettingsGuardRuns(const StartedGuard &guard)
{
    // A pipe whose reading end is closed polls as an error.
    pollfd pipe {guard.pipe, 0, 0};
    return guard.pipe >= 0 && ::poll(&pipe, 1, 0) == 0;
}

void endProxySettingsGuard(StartedGuard &guard)
{
    if (guard.pipe >= 0) {
        ::close(guard.pipe);
        guard.pipe = -1;
    }
    if (guard.pid > 0) {
        ::waitpid(guard.pid, nullptr, WNOHANG);
        guard.pid = -1;
    }
}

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
