#include "engine_process.h"

#include "exec_only_image.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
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

// Supervisors are started from this one thread, which lives as long as the process: signals stay
// blocked here, so no handler of this process runs in the child that borrows its memory.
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

// The exit status the supervisor passes on: the engine's exit code, or 128 + its signal.
int statusOf(const siginfo_t &info)
{
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// How the engine ended: the supervisor's report on the lifeline, written just before it exits, or
// the supervisor's own end when it did not live to write one.
EngineEnd engineEndOf(const siginfo_t &supervisor, int lifeline)
{
    if (supervisor.si_code != CLD_EXITED) {
        return EngineEnd {EngineEnd::Kind::supervisorSignalled, supervisor.si_status};
    }
    unsigned char report[2] = {};
    if (lifeline >= 0 && ::recv(lifeline, report, sizeof report, MSG_DONTWAIT) == sizeof report) {
        if (report[0] == 'x') {
            return EngineEnd {EngineEnd::Kind::exited, report[1]};
        }
        if (report[0] == 's') {
            return EngineEnd {EngineEnd::Kind::signalled, report[1]};
        }
    }
    return EngineEnd {EngineEnd::Kind::exited, supervisor.si_status};
}

std::string signalText(int number)
{
    const char *name = ::sigabbrev_np(number);
    return "signal " + std::to_string(number) + (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
}

constexpr const char *supervisorName = "kelvra-engine-supervisor";

// Whether `program` lies inside `directory`.
bool inside(const std::filesystem::path &program, const std::filesystem::path &directory)
{
    const auto relative = program.lexically_relative(directory);
    return !relative.empty() && *relative.begin() != "..";
}

// The supervisor program: beside the running program (the extension, installed), in the private
// library directory next to its `bin` (the client, installed), or the build tree's own for a
// program of the build tree. Nothing outside those places: no argument or environment of ours
// chooses it.
std::optional<std::filesystem::path> supervisorProgram()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute()) {
        return std::nullopt;
    }
    std::vector<std::filesystem::path> candidates {
        program.parent_path() / supervisorName, (program.parent_path() / "../lib/kelvra" / supervisorName)};
#ifdef KELVRA_ENGINE_SUPERVISOR_IN_BUILD_TREE
    if (inside(program.lexically_normal(), std::filesystem::path(KELVRA_BUILD_TREE).lexically_normal())) {
        candidates.insert(candidates.begin(), KELVRA_ENGINE_SUPERVISOR_IN_BUILD_TREE);
    }
#endif
    for (const auto &candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.lexically_normal();
        }
    }
    return std::nullopt;
}

// What the supervisor is started with; read by the child of vfork, which shares this memory.
struct SupervisorLaunch {
    const char *path; // the supervisor's file, used when there is no image
    int image; // an exec-only image of the supervisor, or -1
    int input;
    int output;
    int lifeline;
    int engineImage; // an exec-only image of the engine, or -1
    char *const *argv;
    char *const *envp;
};

// In the child of vfork: only system calls, nothing written to memory the parent owns. Puts the
// descriptors where the supervisor expects them (0 input, 1 and 2 output, 3 lifeline, 4 the
// engine's image) and runs it in a process group of its own.
[[noreturn]] void runSupervisor(const SupervisorLaunch &launch)
{
    ::setpgid(0, 0);
    constexpr int above = 10;
    const int input = ::fcntl(launch.input, F_DUPFD, above);
    const int output = ::fcntl(launch.output, F_DUPFD, above);
    const int lifeline = ::fcntl(launch.lifeline, F_DUPFD, above);
    const int engineImage = launch.engineImage >= 0 ? ::fcntl(launch.engineImage, F_DUPFD, above) : -1;
    const int image = launch.image >= 0 ? ::fcntl(launch.image, F_DUPFD, above) : -1;
    if (input < 0 || output < 0 || lifeline < 0 || (launch.engineImage >= 0 && engineImage < 0)
        || (launch.image >= 0 && image < 0)) {
        ::_exit(127);
    }
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 || ::dup2(lifeline, 3) < 0
        || (engineImage >= 0 && ::dup2(engineImage, 4) < 0) || (image >= 0 && ::dup3(image, 5, O_CLOEXEC) < 0)) {
        ::_exit(127);
    }
    if (engineImage < 0) {
        ::close(4);
    }
    if (image < 0) {
        ::close(5);
    }
    ::syscall(SYS_close_range, 6U, ~0U, 0U);
    if (image >= 0) {
        ::syscall(SYS_execveat, 5, "", launch.argv, launch.envp, AT_EMPTY_PATH);
    } else {
        ::execve(launch.path, launch.argv, launch.envp);
    }
    ::_exit(127);
}

// The supervisor's id, or -errno. vfork: the child borrows this process's memory until it runs the
// supervisor, so nothing of the client is copied, and no fork handler runs.
pid_t launchSupervisor(const SupervisorLaunch &launch)
{
    const pid_t child = ::vfork();
    if (child == 0) {
        runSupervisor(launch);
    }
    return child < 0 ? -errno : child;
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

std::string describeEngineEnd(const EngineEnd &end)
{
    switch (end.kind) {
    case EngineEnd::Kind::exited:
        return "exited with status " + std::to_string(end.value);
    case EngineEnd::Kind::signalled:
        return "killed by " + signalText(end.value);
    case EngineEnd::Kind::supervisorSignalled:
        return "its supervisor was killed by " + signalText(end.value);
    }
    return "ended";
}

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
    const auto supervisor = supervisorProgram();
    if (!supervisor) {
        return fail(std::string("cannot find the engine's supervisor program ") + supervisorName);
    }
    // A process that may not be inspected runs its supervisor and engine from images its user
    // cannot read, so that neither may be inspected either.
    UniqueFd image;
    UniqueFd supervisorImage;
    if (processIsNotDumpable()) {
        std::string why;
        image = makeExecOnlyImage(request.argv.front(), &why);
        if (!image.valid()) {
            return fail(why);
        }
        supervisorImage = makeExecOnlyImage(supervisor->string(), &why);
        if (!supervisorImage.valid()) {
            return fail(why);
        }
    }
    std::vector<std::string> argvTexts {supervisorName,
        request.privateDirectory ? request.privateDirectory->string() : std::string(),
        image.valid() ? "image" : "path"};
    argvTexts.insert(argvTexts.end(), request.argv.begin(), request.argv.end());
    std::vector<std::string> envTexts = request.environment;
    auto argv = pointers(argvTexts);
    auto envp = pointers(envTexts);
    const std::string supervisorPath = supervisor->string();
    const SupervisorLaunch launch {supervisorPath.c_str(), supervisorImage.get(), childInput.get(), childOutput.get(),
        supervisorLifeline.get(), image.get(), argv.data(), envp.data()};
    const pid_t pid = Spawner::instance().spawn([&launch] { return launchSupervisor(launch); });
    childInput.reset();
    childOutput.reset();
    supervisorLifeline.reset();
    image.reset();
    supervisorImage.reset();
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
    // Once the supervisor is gone, what the engine wrote is read to the end; should something
    // still hold the output open, reading ends once it has been quiet past a moment.
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    bool outputOpen = true;
    for (;;) {
        if (!drainUntil && supervisorExited(0)) {
            reap(0);
            drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        if (!outputOpen) {
            if (drainUntil || stopReading_.load()) {
                break;
            }
            // The output closed before the supervisor ended: wait for its end, not for more lines.
            supervisorExited(50);
            continue;
        }
        pollfd fds[2] = {{outputFd_.get(), POLLIN, 0}, {drainUntil ? -1 : pidfd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0 || fds[0].revents == 0) {
            const bool quiet = ready == 0;
            const bool drained = drainUntil && std::chrono::steady_clock::now() >= *drainUntil;
            if (quiet && (stopReading_.load() || drained)) {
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
    const auto ended = end();
    if (ended && exited_ && !stopRequested_.load()) {
        exited_(*ended, errorLine());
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
        const EngineEnd ended = engineEndOf(info, lifeline_.get());
        std::lock_guard lock(mutex_);
        exitStatus_ = statusOf(info);
        end_ = ended;
    } else if (result < 0 && errno == ECHILD) {
        std::lock_guard lock(mutex_);
        exitStatus_ = -1;
        end_ = EngineEnd {EngineEnd::Kind::exited, -1};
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

std::optional<EngineEnd> EngineProcess::end() const
{
    std::lock_guard lock(mutex_);
    return end_;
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
    auto process = EngineProcess::start(
        request,
        [&](const std::string &line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        },
        &result.startError);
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
