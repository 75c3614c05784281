/*
 * Builds the namespace helpers from the ip command, run through popen, and from setns on
 * descriptors under /run/netns. Every namespace is named kvnet-<pid>-<tag>, which lets each
 * constructor read the pid back and delete namespaces whose process has exited. A thread joins a
 * namespace either briefly on a worker thread (runInside, used by waitForListener) or until
 * leave() through enter(), which saves the thread's original namespace descriptor.
 * NamespaceProcess forks a child that enters the namespace before exec, feeds it optional input
 * through a socket pair and reaps it in running() or stop().
 */
#include "kelvra/testing/network_namespace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvra::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char *kPrefix = "kvnet-";

// Namespaces of earlier test runs that died before their destructors ran.
void removeStaleNamespaces()
{
    std::error_code error;
    // A missing /run/netns sets error and yields no entries instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) {
            continue;
        }
        const std::string rest = name.substr(std::char_traits<char>::length(kPrefix));
        // atol stops at the '-' after the pid, so "kvnet-4321-near" gives 4321; a name with no
        // leading digits gives 0 and is skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
        // Signal 0 only probes for the process, and just ESRCH counts as gone. EPERM means it
        // exists under another user, so its namespace is kept. This process's own namespaces are
        // left alone too.
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
            runCommand("ip netns del " + name);
        }
    }
}

int openNamespace(const std::string &name)
{
    return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

bool acceptsConnections(const std::string &address, std::uint16_t port)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The socket is closed at once, so a listener sees a connection that ends immediately. A
    // refused port fails at once rather than waiting.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
}

bool pollForListener(const std::string &address, std::uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (acceptsConnections(address, port)) {
            return true;
        }
        // The check comes after an attempt, so a zero timeout still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "[ns] nothing listens on " << address << ":" << port << "\n";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

std::string shellQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and
            // reopens the quote.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string runCommand(const std::string &command, int *status)
{
    std::cerr << "[ns] " << command << "\n";
    std::string output;
    // 2>&1 folds the command's standard error into the returned output.
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, got);
    }
    const int result = ::pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return output;
}

std::string pidName(const std::string &prefix)
{
    return prefix + std::to_string(::getpid());
}

NetworkNamespace::NetworkNamespace(const std::string &tag)
    : name_(std::string(kPrefix) + std::to_string(::getpid()) + "-" + tag)
{
    // Run on every construction, so namespaces left by crashed runs are cleared before new ones
    // are added.
    removeStaleNamespaces();
    int status = 0;
    runCommand("ip netns add " + name_, &status);
    // Only the add command's status decides created_; a failed "link set lo up" leaves it true.
    created_ = status == 0;
    if (created_) {
        ip("link set lo up");
    }
}

NetworkNamespace::~NetworkNamespace()
{
    // leave() does nothing unless enter() succeeded. Otherwise it restores the saved namespace on
    // the thread running the destructor.
    leave();
    if (created_) {
        runCommand("ip netns del " + name_);
    }
}

std::string NetworkNamespace::ip(const std::string &arguments, int *status) const
{
    return runCommand("ip -n " + name_ + " " + arguments, status);
}

std::string NetworkNamespace::run(const std::string &command, int *status) const
{
    return runCommand("ip netns exec " + name_ + " sh -c " + shellQuoted(command), status);
}

bool NetworkNamespace::runInside(const std::function<void()> &body) const
{
    bool entered = false;
    // setns moves only the calling thread, so a fresh thread keeps the caller's own network
    // untouched. entered is read only after join().
    std::thread worker([&] {
        const int fd = openNamespace(name_);
        entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (entered) {
            body();
        }
    });
    worker.join();
    if (!entered) {
        std::cerr << "[ns] cannot enter " << name_ << "\n";
    }
    return entered;
}

bool NetworkNamespace::enter()
{
    // A second enter() would overwrite the saved original descriptor, so it is refused while one
    // is active.
    if (!created_ || originalFd_ >= 0) {
        return false;
    }
    // thread-self refers to this thread's namespace, which may differ from the process's if this
    // thread already moved.
    originalFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = openNamespace(name_);
    const bool entered = originalFd_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) {
        ::close(target);
    }
    if (!entered && originalFd_ >= 0) {
        ::close(originalFd_);
        originalFd_ = -1;
    }
    std::cerr << "[ns] enter " << name_ << (entered ? "" : " failed") << "\n";
    return entered;
}

void NetworkNamespace::leave()
{
    if (originalFd_ < 0) {
        return;
    }
    // Staying inside would let later tests run in the wrong network, so the process aborts
    // instead.
    if (::setns(originalFd_, CLONE_NEWNET) != 0) {
        std::cerr << "[ns] cannot return from " << name_ << "; aborting\n";
        std::abort();
    }
    ::close(originalFd_);
    originalFd_ = -1;
    std::cerr << "[ns] leave " << name_ << "\n";
}

bool enterOwnNetworkNamespace()
{
    // The static namespace is created and entered once, by the first caller's thread; later calls
    // return the stored result without entering. It is deleted at process exit.
    static NetworkNamespace own("own");
    static const bool entered = own.created() && own.enter();
    return entered;
}

bool addVethPair(const NetworkNamespace &near, const std::string &nearName, const std::string &nearAddress,
    const NetworkNamespace &far, const std::string &farName, const std::string &farAddress)
{
    int status = 0;
    // The netns argument puts the peer directly into far, so no separate move is needed.
    near.ip("link add " + nearName + " type veth peer name " + farName + " netns " + far.name(), &status);
    if (status != 0) {
        return false;
    }
    // status is shared and overwritten by each step, so configure fails at the first failing
    // command. A failure on near skips far.
    auto configure = [&](const NetworkNamespace &ns, const std::string &name, const std::string &address) {
        ns.ip("addr add " + address + " dev " + name, &status);
        if (status == 0) {
            ns.ip("link set " + name + " up", &status);
        }
        return status == 0;
    };
    return configure(near, nearName, nearAddress) && configure(far, farName, farAddress);
}

NamespaceProcess::NamespaceProcess(
    const NetworkNamespace &ns, std::vector<std::string> arguments, const std::string &input)
{
    std::string logged;
    for (const auto &argument : arguments) {
        logged += " " + argument;
    }
    std::cerr << "[ns] " << ns.name() << ":" << logged << "\n";
    // With no arguments, pid_ stays -1 and started() is false.
    if (arguments.empty()) {
        return;
    }
    std::vector<char *> argv;
    for (auto &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int nsFd = openNamespace(ns.name());
    // Standard input as a socket, so writing to a child that has gone raises no SIGPIPE here.
    int stdinPair[2] = {-1, -1};
    if (nsFd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdinPair) != 0) {
        if (nsFd >= 0) {
            ::close(nsFd);
        }
        return;
    }
    // The child dup2s either /dev/null or its end of the socket pair onto standard input, and
    // standard error onto standard output. The close-on-exec originals vanish at exec.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only calls that are safe after fork() in a threaded process from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG kills the child with the test, and the getppid check catches a parent
        // that died before prctl took effect.
        if (::getppid() != parent || ::setns(nsFd, CLONE_NEWNET) != 0) {
            ::_exit(127);
        }
        ::dup2(input.empty() ? devNull : stdinPair[1], STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(nsFd);
    ::close(devNull);
    ::close(stdinPair[1]);
    // After a failed fork, nothing is sent. Once the input is written, the parent's end is closed,
    // so the child reads end-of-file.
    if (pid_ > 0 && !input.empty()) {
        std::size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = ::send(stdinPair[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            // MSG_NOSIGNAL turns a gone child into an error instead of SIGPIPE. Only EINTR
            // retries; any other failure stops sending.
            if (n <= 0 && errno != EINTR) {
                break;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(stdinPair[0]);
}

NamespaceProcess::~NamespaceProcess()
{
    stop();
}

bool NamespaceProcess::running()
{
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs. A reaped pid cannot be waited for again, so its
    // status is cached.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Example: a child ended by SIGTERM (15) gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int NamespaceProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0) {
        return -1;
    }
    // A child that has already exited gets no signal; its cached status is returned.
    if (running()) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // After SIGKILL, the blocking waitpid returns promptly and reaps the child.
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return status_;
}

bool waitForListener(
    const NetworkNamespace &ns, const std::string &address, std::uint16_t port, std::chrono::milliseconds timeout)
{
    bool listening = false;
    // If the thread cannot enter ns, listening stays false.
    ns.runInside([&] { listening = pollForListener(address, port, timeout); });
    return listening;
}

bool waitForListener(const std::string &address, std::uint16_t port, std::chrono::milliseconds timeout)
{
    return pollForListener(address, port, timeout);
}

} // namespace kelvra::testing
