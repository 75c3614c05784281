#include "proxy_settings_guard.h"

#include "gnome_system_proxy.h"
#include "plugin_debug_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace morvane_vless_linux {

namespace {

// How long an ending host may still hold the state file's lock after its channel closed.
constexpr auto lockWait = std::chrono::seconds(5);

// The host's requests on the channel: one byte each, "hold" carrying sockets.
constexpr char holdRequest = 'H';
constexpr char releaseRequest = 'R';
constexpr char released = 'r';
constexpr std::size_t socketsPerMessage = 8;
constexpr std::size_t mostSocketsHeld = 64;
constexpr std::chrono::milliseconds longestPortGrace {60000};

void closeAll(std::vector<int> &sockets)
{
    for (const int socket : sockets) {
        ::close(socket);
    }
    sockets.clear();
}

// Serves the host's requests until the host is gone; the sockets it handed over are in `held` then.
void serveHostUntilGone(std::vector<int> &held)
{
    for (;;) {
        char request = 0;
        iovec data {&request, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * socketsPerMessage)];
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int socket = -1;
                std::memcpy(&socket, CMSG_DATA(header) + i * sizeof(int), sizeof socket);
                if (request == holdRequest && held.size() < mostSocketsHeld) {
                    held.push_back(socket);
                } else {
                    ::close(socket);
                }
            }
        }
        if (got <= 0) {
            return;
        }
        if (request == releaseRequest) {
            closeAll(held);
            [[maybe_unused]] const auto sent = ::send(STDIN_FILENO, &released, 1, MSG_NOSIGNAL);
        }
    }
}

} // namespace

std::optional<StartedGuard> startProxySettingsGuard(const std::vector<std::string> &command,
    const std::filesystem::path &stateFile, std::chrono::milliseconds portGrace)
{
    // Close-on-exec: no other program the host starts (the engine) keeps the channel open.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        pluginLog().error(std::string("System proxy: the settings' guard cannot start: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::vector<std::string> arguments = command;
    arguments.push_back(stateFile.string());
    arguments.push_back(std::to_string(std::clamp(portGrace, std::chrono::milliseconds(0), longestPortGrace).count()));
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
    guard.channel = ends[1];
    return guard;
}

bool proxySettingsGuardRuns(const StartedGuard &guard)
{
    // A socket whose other end is closed polls as hung up.
    pollfd channel {guard.channel, 0, 0};
    return guard.channel >= 0 && ::poll(&channel, 1, 0) == 0;
}

bool handPortsToGuard(const StartedGuard &guard, const std::vector<int> &listeners)
{
    for (std::size_t first = 0; first < listeners.size(); first += socketsPerMessage) {
        const std::size_t count = std::min(socketsPerMessage, listeners.size() - first);
        char request = holdRequest;
        iovec data {&request, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * socketsPerMessage)] = {};
        msghdr message {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(header), listeners.data() + first, sizeof(int) * count);
        ssize_t sent;
        do {
            sent = ::sendmsg(guard.channel, &message, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) {
            return false;
        }
    }
    return true;
}

bool takePortsBackFromGuard(const StartedGuard &guard, std::chrono::milliseconds limit)
{
    if (::send(guard.channel, &releaseRequest, 1, MSG_NOSIGNAL) != 1) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd channel {guard.channel, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&channel, 1, static_cast<int>(left.count())) == 0) {
            return false;
        }
        char answer = 0;
        const ssize_t got = ::recv(guard.channel, &answer, 1, MSG_DONTWAIT);
        if (got == 1 && answer == released) {
            return true;
        }
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
}

void endProxySettingsGuard(StartedGuard &guard, std::chrono::milliseconds limit)
{
    if (guard.channel >= 0) {
        ::close(guard.channel);
        guard.channel = -1;
    }
    if (guard.pid <= 0) {
        return;
    }
    // The guard sees the channel's end and ends soon; it is collected then, so no zombie stays.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, guard.pid, 0));
    if (process >= 0) {
        pollfd ended {process, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        ::close(process);
    }
    if (::waitpid(guard.pid, nullptr, WNOHANG) == 0) {
        pluginLog().error("System proxy: the settings' guard did not end in time");
    }
    guard.pid = -1;
}

int runProxySettingsGuard(const std::filesystem::path &stateFile, std::chrono::milliseconds portGrace)
{
    // A session of its own, so that a terminal's Ctrl-C or hang-up for the host's process group
    // does not end it first (the host starts it as a session leader already; then this fails).
    ::setsid();
    for (const int signal : {SIGINT, SIGHUP, SIGPIPE}) {
        std::signal(signal, SIG_IGN);
    }
    // Nothing the host had open stays open here: above all not its lock on the state file.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    std::vector<int> heldPorts;
    serveHostUntilGone(heldPorts);
    pluginLog().info("System proxy: the host has ended; its guard checks the desktop's proxy settings");
    GnomeSystemProxy(GnomeSystemProxy::Options {stateFile, {}, {}}).restoreAfterHostEnded(lockWait);
    // The desktop no longer points at the ports, but a program that read the settings a moment ago
    // may still send there: the ports go once that moment has passed.
    if (!heldPorts.empty()) {
        std::this_thread::sleep_for(portGrace);
    }
    closeAll(heldPorts);
    return 0;
}

std::optional<int> runProxySettingsGuardIfAsked(int argc, char *argv[])
{
    if ((argc != 3 && argc != 4) || argv[1] != proxySettingsGuardFlag) {
        return std::nullopt;
    }
    auto portGrace = GnomeSystemProxy::defaultPortGrace;
    if (argc == 4) {
        const std::string_view text = argv[3];
        long long milliseconds = 0;
        const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
        if (failure == std::errc() && end == text.data() + text.size() && milliseconds >= 0
            && milliseconds <= longestPortGrace.count()) {
            portGrace = std::chrono::milliseconds(milliseconds);
        }
    }
    return runProxySettingsGuard(argv[2], portGrace);
}

int restoreProxySettingsLeftBehind()
{
    GnomeSystemProxy settings;
    std::error_code error;
    if (std::filesystem::exists(settings.stateFile(), error)) {
        settings.restoreAfterCrash();
    }
    return 0;
}

std::optional<int> runProxySettingsRestoreIfAsked(int argc, char *argv[])
{
    if (argc != 2 || argv[1] != restoreProxySettingsFlag) {
        return std::nullopt;
    }
    return restoreProxySettingsLeftBehind();
}

} // namespace morvane_vless_linux
