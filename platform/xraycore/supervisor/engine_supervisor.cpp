// kelvra-engine-supervisor: runs one engine below it and ends it with the process that started it.
//
//   kelvra-engine-supervisor <private directory or ""> image|path <engine argv...>
//
// Started by the client with: descriptor 0 the engine's input, 1 its output (also its error
// output), 3 the lifeline (a socket whose other end only the client holds) and, with "image", 4
// an execute-only image of the engine to run in place of its path. The environment is the
// engine's. It leads the process group the engine runs in, keeps every signal but SIGKILL blocked
// (the group's SIGTERM is the engine's alone) and exits with the engine's status: the exit code,
// or 128 + the signal, and before it exits it writes on the lifeline how the engine ended. A byte
// on the lifeline asks it to end the engine; when the lifeline closes,
// the client is gone, however it ended: the engine is killed at once and the private directory
// removed. The kernel's parent-death signal alone would not do: it is cleared when a process that
// is not root runs an executable with file capabilities, as Debian's v2ray has.
//
// Only system calls: nothing of the client's memory is kept, and nothing here allocates.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int inputFd = 0;
constexpr int outputFd = 1;
constexpr int lifelineFd = 3;
constexpr int imageFd = 4;
constexpr int failedToRun = 127;

void say(const char *text)
{
    [[maybe_unused]] auto written = ::write(2, text, std::strlen(text));
}

// In the engine's process, before it runs: a default signal state, the standard descriptors, and
// nothing of the supervisor's own.
[[noreturn]] void becomeEngine(pid_t supervisor, bool fromImage, char *const *argv, char *const *envp)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) {
        ::_exit(failedToRun);
    }
    struct sigaction standard { };
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(outputFd, 2) < 0) {
        ::_exit(failedToRun);
    }
    ::close(lifelineFd);
    ::syscall(SYS_close_range, static_cast<unsigned>(imageFd + 1), ~0U, 0U);
    if (fromImage) {
        ::fcntl(imageFd, F_SETFD, FD_CLOEXEC);
        ::syscall(SYS_execveat, imageFd, "", argv, envp, AT_EMPTY_PATH);
    } else {
        ::close(imageFd);
        ::execve(argv[0], argv, envp);
    }
    say("cannot run the engine executable\n");
    ::_exit(failedToRun);
}

// Removes the files directly inside `path`, then the directory.
void removeFlatDirectory(const char *path)
{
    const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
            const char *name = entry->d_name;
            const bool self = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
            if (!self && ::unlinkat(directory, name, 0) != 0 && errno == EISDIR) {
                ::unlinkat(directory, name, AT_REMOVEDIR);
            }
            offset += entry->d_reclen;
        }
    }
    ::close(directory);
    ::rmdir(path);
}

int statusOf(const siginfo_t &info)
{
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (argc < 4 || (std::strcmp(argv[2], "image") != 0 && std::strcmp(argv[2], "path") != 0)) {
        say("usage: kelvra-engine-supervisor <private directory or \"\"> image|path <engine argv...>\n");
        return failedToRun;
    }
    const char *privateDirectory = argv[1][0] != '\0' ? argv[1] : nullptr;
    const bool fromImage = std::strcmp(argv[2], "image") == 0;
    const pid_t self = ::getpid();
    const pid_t engine = ::fork();
    if (engine == 0) {
        becomeEngine(self, fromImage, argv + 3, envp);
    }
    if (engine < 0) {
        return failedToRun;
    }
    // The engine's input and output are the engine's alone: its end closes them for the client.
    ::close(inputFd);
    ::close(outputFd);
    ::close(2);
    ::syscall(SYS_close_range, static_cast<unsigned>(lifelineFd + 1), ~0U, 0U);
    const int engineFd = static_cast<int>(::syscall(SYS_pidfd_open, engine, 0));
    siginfo_t info {};
    bool clientGone = false;
    for (;;) {
        pollfd fds[2] = {{lifelineFd, POLLIN, 0}, {engineFd, POLLIN, 0}};
        const int ready = ::poll(fds, engineFd >= 0 ? 2 : 1, engineFd >= 0 ? -1 : 100);
        bool endEngine = false;
        if (ready < 0 && errno != EINTR) {
            clientGone = true;
        } else if (ready > 0 && fds[0].revents != 0) {
            char request = 0;
            clientGone = ::read(lifelineFd, &request, 1) != 1;
            endEngine = true;
        }
        if (endEngine || clientGone) {
            ::kill(engine, SIGKILL);
            int result;
            do {
                result = ::waitid(P_PID, static_cast<id_t>(engine), &info, WEXITED);
            } while (result < 0 && errno == EINTR);
            break;
        }
        info = {};
        if (::waitid(P_PID, static_cast<id_t>(engine), &info, WEXITED | WNOHANG) == 0 && info.si_pid == engine) {
            break;
        }
    }
    if (clientGone && privateDirectory != nullptr) {
        removeFlatDirectory(privateDirectory);
    }
    if (info.si_pid != engine) {
        return failedToRun;
    }
    // The client learns how the engine ended from this report ('x' and the exit status, or 's'
    // and the signal): the exit status alone cannot tell a signal from an exit with 128 + it, nor
    // the engine's end from this program's.
    if (!clientGone) {
        const char report[2] = {info.si_code == CLD_EXITED ? 'x' : 's', static_cast<char>(info.si_status)};
        [[maybe_unused]] auto written = ::send(lifelineFd, report, sizeof report, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return statusOf(info);
}
