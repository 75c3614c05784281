/*
 * Creates network namespaces with the ip command and lets the calling thread move into one and
 * back. Before adding its own, the constructor deletes earlier "kvnet-<pid>-…" namespaces whose
 * process no longer exists. enter() keeps a descriptor to the thread's current namespace, and
 * leave() switches back through it. The destructor calls leave() before deleting. Every command
 * goes through runCommand, which logs it and returns its stdout and stderr together.
 */
#include "namespace_fixture.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvra::testing {

namespace {

constexpr const char *prefix = "kvnet-";

// Namespaces of earlier test runs that died before their destructors ran.
void removeStaleNamespaces()
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string rest = name.substr(std::char_traits<char>::length(prefix));
        // A name with no number after the prefix gives 0 and is skipped below.
        const pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
        // Signal 0 only checks existence, so "kvnet-4242-X" is deleted only when pid 4242 is gone
        // (ESRCH); this process's own namespaces are kept.
        if (pid > 0 && pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
            runCommand("ip netns del " + name);
        }
    }
}

} // namespace

std::string runCommand(const std::string &command, int *status)
{
    std::cerr << "[ns] " << command << "\n";
    std::string output;
    // stderr is merged into the pipe, so the returned text holds both streams.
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
    // An abnormal exit or a failed popen gives -1; otherwise the exit code.
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return output;
}

NetworkNamespace::NetworkNamespace(const std::string &tag)
    : name_(std::string(prefix) + std::to_string(getpid()) + "-" + tag)
{
    removeStaleNamespaces();
    int status = 0;
    runCommand("ip netns add " + name_, &status);
    // Only a namespace this object added is later deleted or entered.
    created_ = status == 0;
}

NetworkNamespace::~NetworkNamespace()
{
    leave();
    if (created_) {
        runCommand("ip netns del " + name_);
    }
}

bool NetworkNamespace::enter()
{
    // A second enter is refused while one is active, since originalFd_ is the only way back.
    if (!created_ || originalFd_ >= 0) {
        return false;
    }
    // thread-self, not self, because setns moves only the calling thread.
    originalFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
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
    // Aborts rather than leave the thread running later tests inside this namespace.
    if (::setns(originalFd_, CLONE_NEWNET) != 0) {
        std::cerr << "[ns] cannot return from " << name_ << "; aborting\n";
        std::abort();
    }
    ::close(originalFd_);
    originalFd_ = -1;
    std::cerr << "[ns] leave " << name_ << "\n";
}

std::string NetworkNamespace::ip(const std::string &arguments, int *status) const
{
    return runCommand("ip -n " + name_ + " " + arguments, status);
}

} // namespace kelvra::testing
