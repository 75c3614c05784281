#include "engine_process.h"

#include "exec_only_image.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvra::xraycore {
namespace {

constexpr std::size_t keptLines = 64;

std::atomic<GroupSignal> groupSignal {&::kill};

void signalGroup(pid_t pid, int sig)
{
    groupSignal.load()(-pid, sig);
}
constexpr std::size_t longestLine = 8192;
// How long a stop waits for the supervisor to end an engine that outlived its grace.
constexpr std::chrono::milliseconds supervisorEndLimit {5000};

// Supervisors are forked from this one thread, which lives as long as the process: signals stay
// blocked here (the supervisor keeps that mask), and no pool thread's end reaches a child.
class Spawner {
public:
    static Spawner &instance()
    {
        static Spawner *spawner = new Spawner(); // never destroyed: the thread must outlive every child
        return *spawner;
    }

    pid_t spawn(std::function<pid_t()> job)
    {
        std::packaged_task<pid_t()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    Spawner()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::packaged_task<pid_t()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<pid_t()>> jobs_;
};

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (auto &text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Only async-signal-safe calls between fork and exec.
// `image` is an exec-only image of the executable to run instead of its path, or -1.
[[noreturn]] void becomeEngine(pid_t parent, int input, int output, int image, char *const *argv, char *const *envp)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127);
    }
    struct sigaction standard { };
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
        ::_exit(127);
    }
    if (image >= 0) {
        constexpr int imageFd = 3;
        if (image != imageFd && ::dup3(image, imageFd, O_CLOEXEC) < 0) {
            ::_exit(127);
        }
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        ::syscall(SYS_execveat, imageFd, "", argv, envp, AT_EMPTY_PATH);
    } else {
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execve(argv[0], argv, envp);
    }
    static constexpr char message[] = "cannot run the engine executable\n";
    [[maybe_unused]] auto written = ::write(2, message, sizeof message - 1);
    ::_exit(127);
}

// Removes the files directly inside `path`, then the directory. Only system calls: the supervisor
// is a fork of a threaded process.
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

// The exit status the supervisor passes on: the engine's exit code, or 128 + its signal.
int statusOf(const siginfo_t &info)
{
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// The supervisor, forked from the spawner thread; only system calls. It leads the process group the
// engine runs in, keeps every signal but SIGKILL blocked (the group's SIGTERM is the engine's
// alone) and exits with the engine's status. A byte on `lifeline` asks it to end the engine; when
// the other end of `lifeline` closes, this process is gone: the engine is ended at once and its
// private directory removed.
[[noreturn]] void becomeSupervisor(const int lifeline, int input, int output, int image, char *const *argv,
    char *const *envp, const char *privateDirectory)
{
    ::setpgid(0, 0);
    const pid_t self = ::getpid();
    const pid_t engine = ::fork();
    if (engine == 0) {
        becomeEngine(self, input, output, image, argv, envp);
    }
    if (engine < 0) {
        ::_exit(127);
    }
    // Nothing else of the host stays open here: its other engines' lifelines least of all.
    if (lifeline > 0) {
        ::syscall(SYS_close_range, 0U, static_cast<unsigned>(lifeline - 1), 0U);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(lifeline + 1), ~0U, 0U);
    const int engineFd = static_cast<int>(::syscall(SYS_pidfd_open, engine, 0));
    siginfo_t info {};
    bool endEngine = false;
    bool hostGone = false;
    for (;;) {
        pollfd fds[2] = {{lifeline, POLLIN, 0}, {engineFd, POLLIN, 0}};
        const int ready = ::poll(fds, engineFd >= 0 ? 2 : 1, engineFd >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) {
            hostGone = true;
        } else if (ready > 0 && fds[0].revents != 0) {
            char request = 0;
            hostGone = ::read(lifeline, &request, 1) != 1;
            endEngine = true;
        }
        if (endEngine || hostGone) {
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
    if (hostGone && privateDirectory != nullptr) {
        removeFlatDirectory(privateDirectory);
    }
    ::_exit(info.si_pid == engine ? statusOf(info) : 127);
}

// Writes all of `data` to a socket, giving up when the child exits or the limit passes.
void writeInput(int fd, int pidfd, const std::string &data, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {pidfd, POLLIN, 0}};
        if (::poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            return;
        }
        if ((fds[0].revents & POLLOUT) == 0) {
            continue;
        }
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

void setGroupSignalForTesting(GroupSignal send)
{
    groupSignal.store(send ? send : &::kill);
}

std::unique_ptr<EngineProcess> EngineProcess::start(const SpawnRequest &request, LineSink sink, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error) {
            *error = why;
        }
        return std::unique_ptr<EngineProcess>();
    };
    if (request.argv.empty()) {
        return fail("no executable given");
    }
    int inputPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) < 0) {
        return fail(std::string("cannot make the input socket: ") + std::strerror(errno));
    }
    UniqueFd input(inputPair[0]);
    UniqueFd childInput(inputPair[1]);
    int outputPair[2];
    if (::pipe2(outputPair, O_CLOEXEC) < 0) {
        return fail(std::string("cannot make the output pipe: ") + std::strerror(errno));
    }
    UniqueFd output(outputPair[0]);
    UniqueFd childOutput(outputPair[1]);
    // Only this process holds the lifeline's other end (close-on-exec: no program it starts keeps it).
    int lifelinePair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifelinePair) < 0) {
        return fail(std::string("cannot make the engine's lifeline: ") + std::strerror(errno));
    }
    UniqueFd lifeline(lifelinePair[0]);
    UniqueFd supervisorLifeline(lifelinePair[1]);
    // A process that may not be inspected runs its engine from an image its user cannot read, so
    // the engine may not be inspected either.
    UniqueFd image;
    if (processIsNotDumpable()) {
        std::string why;
        image = makeExecOnlyImage(request.argv.front(), &why);
        if (!image.valid()) {
            return fail(why);
        }
    }
    const int imageFd = image.get();
    std::vector<std::string> argvTexts = request.argv;
    std::vector<std::string> envTexts = request.environment;
    auto argv = pointers(argvTexts);
    auto envp = pointers(envTexts);
    const std::string directoryText = request.privateDirectory ? request.privateDirectory->string() : std::string();
    const char *directory = request.privateDirectory ? directoryText.c_str() : nullptr;
    const int childInputFd = childInput.get();
    const int childOutputFd = childOutput.get();
    const int supervisorLifelineFd = supervisorLifeline.get();
    const pid_t pid = Spawner::instance().spawn([&]() -> pid_t {
        const pid_t child = ::fork();
        if (child == 0) {
            becomeSupervisor(
                supervisorLifelineFd, childInputFd, childOutputFd, imageFd, argv.data(), envp.data(), directory);
        }
        return child < 0 ? -errno : child;
    });
    childInput.reset();
    childOutput.reset();
    supervisorLifeline.reset();
    image.reset();
    if (pid < 0) {
        return fail(std::string("cannot start the engine: ") + std::strerror(-pid));
    }

    std::unique_ptr<EngineProcess> process(new EngineProcess());
    process->pid_ = pid;
    process->lifeline_ = std::move(lifeline);
    process->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    process->outputFd_ = std::move(output);
    process->sink_ = std::move(sink);
    process->redact_ = request.redact;
    process->exited_ = request.exited;
    process->reader_ = std::thread([p = process.get()] { p->readOutput(); });
    writeInput(input.get(), process->pidfd_.get(), request.input, request.inputLimit);
    ::shutdown(input.get(), SHUT_WR);
    return process;
}

EngineProcess::~EngineProcess()
{
    stop(std::chrono::milliseconds(0));
}

bool EngineProcess::supervisorExited(int timeoutMs)
{
    if (pidfd_.valid()) {
        pollfd fd {pidfd_.get(), POLLIN, 0};
        return ::poll(&fd, 1, timeoutMs) > 0;
    }
    // Without a process descriptor (kernels before 5.3): look, then wait a little.
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
}

void EngineProcess::readOutput()
{
    std::string pending;
    char buffer[4096];
    auto deliver = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (redact_) {
            line = redact_(std::move(line));
        }
        {
            std::lock_guard lock(mutex_);
            recentLines_.push_back(line);
            if (recentLines_.size() > keptLines) {
                recentLines_.pop_front();
            }
        }
        if (sink_) {
            sink_(line);
        }
    };
    // Once the supervisor is gone, what the engine wrote last is read for a moment longer.
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    bool outputOpen = true;
    for (;;) {
        if (!drainUntil && supervisorExited(0)) {
            reap(0);
            drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        if (!outputOpen || (drainUntil && std::chrono::steady_clock::now() >= *drainUntil)) {
            if (drainUntil) {
                break;
            }
            // The output closed before the supervisor ended: wait for its end, not for more lines.
            if (stopReading_.load()) {
                break;
            }
            supervisorExited(50);
            continue;
        }
        pollfd fds[2] = {{outputFd_.get(), POLLIN, 0}, {drainUntil ? -1 : pidfd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0 || fds[0].revents == 0) {
            if (stopReading_.load()) {
                break;
            }
            continue;
        }
        const ssize_t n = ::read(outputFd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            outputOpen = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            deliver(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
        if (pending.size() > longestLine) {
            deliver(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) {
        deliver(pending);
    }
    const auto status = exitStatus();
    if (status && exited_ && !stopRequested_.load()) {
        exited_(*status, errorLine());
    }
}

void EngineProcess::reap(int waitFlags)
{
    std::lock_guard reaping(reapMutex_);
    if (exitStatus()) {
        return;
    }
    siginfo_t info {};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | waitFlags);
    } while (result < 0 && errno == EINTR);
    if (result == 0 && info.si_pid == pid_) {
        // The exited child still holds its id: whatever it left in its group ends before the id is free.
        signalGroup(pid_, SIGKILL);
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        } while (result < 0 && errno == EINTR);
    }
    if (result == 0 && info.si_pid == pid_) {
        std::lock_guard lock(mutex_);
        exitStatus_ = statusOf(info);
    } else if (result < 0 && errno == ECHILD) {
        std::lock_guard lock(mutex_);
        exitStatus_ = -1;
    }
}

void EngineProcess::signalUnlessReaped(int sig)
{
    std::lock_guard reaping(reapMutex_);
    if (!exitStatus()) {
        signalGroup(pid_, sig);
    }
}

bool EngineProcess::waitForExit(std::chrono::milliseconds limit)
{
    if (exitStatus()) {
        return true;
    }
    if (pidfd_.valid()) {
        pollfd fd {pidfd_.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            return false;
        }
        reap(0);
        return exitStatus().has_value();
    }
    // Without a process descriptor (kernels before 5.3): look every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        reap(WNOHANG);
        if (exitStatus() || std::chrono::steady_clock::now() >= deadline) {
            return exitStatus().has_value();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void EngineProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ < 0) {
        return;
    }
    stopRequested_.store(true);
    if (!exitStatus()) {
        // The child leads its own process group; its id stays reserved until it is reaped, and
        // reaping ends the rest of the group first.
        signalUnlessReaped(SIGTERM);
        if (!waitForExit(grace)) {
            // The supervisor ends the engine and reaps it before it exits itself: once it is
            // reaped, so is the engine. A supervisor that cannot do so is killed with the group.
            const char request = 'k';
            const bool asked = lifeline_.valid() && ::send(lifeline_.get(), &request, 1, MSG_NOSIGNAL) == 1;
            if (!asked || !waitForExit(supervisorEndLimit)) {
                signalUnlessReaped(SIGKILL);
                reap(0);
            }
        }
    }
    finishOutput();
}

void EngineProcess::finishOutput()
{
    stopReading_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    outputFd_.reset();
    pidfd_.reset();
    lifeline_.reset();
}

std::optional<int> EngineProcess::exitStatus() const
{
    std::lock_guard lock(mutex_);
    return exitStatus_;
}

std::string EngineProcess::errorLine() const
{
    std::lock_guard lock(mutex_);
    for (const auto &line : recentLines_) {
        if (line.rfind("panic: ", 0) == 0 || line.rfind("fatal error: ", 0) == 0) {
            return line;
        }
    }
    for (auto it = recentLines_.rbegin(); it != recentLines_.rend(); ++it) {
        if (it->find_first_not_of(" \t") != std::string::npos) {
            return *it;
        }
    }
    return {};
}

RunResult runToCompletion(const SpawnRequest &request, std::chrono::milliseconds limit)
{
    RunResult result;
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::string error;
    auto process = EngineProcess::start(
        request,
        [&](const std::string &line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        },
        &error);
    if (!process) {
        return result;
    }
    result.finished = process->waitForExit(limit);
    process->stop(std::chrono::milliseconds(0));
    result.exitStatus = process->exitStatus().value_or(-1);
    std::lock_guard lock(linesMutex);
    result.lines = std::move(lines);
    return result;
}

} // namespace kelvra::xraycore
