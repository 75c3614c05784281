/*
 * Resolves the extension's user and groups and starts its executable in a PID namespace of its
 * own. resolveUser and resolveGroup turn names or numbers into ids, and isPrivilegedGroup and
 * extensionIdentity decide which groups the child may carry. launchExtension refuses root ids and
 * prepares every string, descriptor and limit before cloning; the child then drops to those ids
 * and execs. A close-on-exec status pipe carries either a message written by the failing child or
 * nothing, and end of file on it means exec succeeded. On success the caller gets the pid and a
 * pidfd that tells when the process ends.
 */
#include "extension_launcher.h"

#include "kelvra/system/log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

// Accepts only a whole string of decimal digits: "12" gives 12, while "", "12a" and "-1" give
// nothing, so such text is looked up as a name.
std::optional<unsigned long> parseNumber(const std::string &text)
{
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Runs in the cloned child: errno is saved before snprintf can change it, the message goes to the
// status pipe for the parent's error text, and _exit ends the child without running the parent's
// exit handlers.
[[noreturn]] void childFail(int pipeFd, const char *step)
{
    const int err = errno;
    char message[128];
    const int n = std::snprintf(message, sizeof(message), "%s: %s", step, std::strerror(err));
    if (n > 0) {
        [[maybe_unused]] const ssize_t w = ::write(pipeFd, message, static_cast<std::size_t>(n));
    }
    ::_exit(127);
}

} // namespace

// A number is tried as a uid; one without an account is taken as both uid and gid (1234 gives uid
// 1234, gid 1234). A name must exist. Either way uid 0 is refused with error set.
bool resolveUser(const std::string &user, uid_t &uid, gid_t &gid, std::string &error)
{
    const passwd *pw = nullptr;
    if (auto number = parseNumber(user)) {
        pw = ::getpwuid(static_cast<uid_t>(*number));
        if (pw == nullptr) {
            uid = static_cast<uid_t>(*number);
            gid = static_cast<gid_t>(*number);
            // The comma expression sets error and yields false only when uid is 0.
            return uid != 0 || (error = "the extension user must not be root", false);
        }
    } else {
        pw = ::getpwnam(user.c_str());
    }
    if (pw == nullptr) {
        error = "unknown user " + user;
        return false;
    }
    if (pw->pw_uid == 0) {
        error = "the extension user must not be root";
        return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

// gid 0 and unknown gids fall on opposite sides: 0 is privileged, while a gid missing from the
// group database is not.
bool isPrivilegedGroup(gid_t gid, uid_t extensionUid)
{
    if (gid == 0) {
        return true;
    }
    static const char *const administrative[] = {"root", "sudo", "wheel", "adm", "admin", "shadow", "disk", "kmem",
        "staff", "docker", "lxd", "libvirt", "systemd-journal"};
    const struct group *gr = ::getgrgid(gid);
    if (gr == nullptr) {
        return false;
    }
    const std::string name = gr->gr_name;
    for (const char *privileged : administrative) {
        if (name == privileged) {
            return true;
        }
    }
    // A group named after an account whose primary group it is counts as that user's own group,
    // unless the account is the extension user, whose own group stays allowed.
    const passwd *pw = ::getpwnam(name.c_str());
    return pw != nullptr && pw->pw_gid == gid && pw->pw_uid != extensionUid;
}

// Only the primary group can make this fail; the authorised group is simply left out when it
// equals the primary group or is privileged.
std::optional<ExtensionIdentity> extensionIdentity(uid_t uid, gid_t gid, gid_t authorisedGroup, std::string &error)
{
    if (isPrivilegedGroup(gid, uid)) {
        error = "refusing to run the extension with the privileged group " + std::to_string(gid);
        return std::nullopt;
    }
    ExtensionIdentity identity {uid, gid, {}};
    if (authorisedGroup != gid && !isPrivilegedGroup(authorisedGroup, uid)) {
        identity.supplementaryGroups.push_back(authorisedGroup);
    }
    return identity;
}

// A number is taken as a gid without checking that the group exists; only names go through
// getgrnam.
bool resolveGroup(const std::string &group, gid_t &gid, std::string &error)
{
    if (auto number = parseNumber(group)) {
        gid = static_cast<gid_t>(*number);
        return true;
    }
    const struct group *gr = ::getgrnam(group.c_str());
    if (gr == nullptr) {
        error = "unknown group " + group;
        return false;
    }
    gid = gr->gr_gid;
    return true;
}

std::optional<ExtensionProcess> launchExtension(
    const std::string &executable, const ExtensionIdentity &identity, int channelFd, std::string &error)
{
    // Checked here as well, so any ExtensionIdentity with uid 0 or gid 0 among its groups is
    // refused, however it was built.
    if (identity.uid == 0) {
        error = "refusing to run an extension as root";
        return std::nullopt;
    }
    if (identity.gid == 0
        || std::find(identity.supplementaryGroups.begin(), identity.supplementaryGroups.end(), 0)
            != identity.supplementaryGroups.end()) {
        error = "refusing to run an extension in root's group";
        return std::nullopt;
    }
    // Everything the child needs is prepared here: after fork it may only make system calls.
    const std::string fdVariable = std::string(extensionChannelVariable) + "=" + std::to_string(extensionChannelFd);
    const char *argv[] = {executable.c_str(), nullptr};
    // The child gets this fixed environment, not the service's own; envp and argv point into
    // strings the child sees in its copy of memory until execve.
    const char *envp[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/",
        fdVariable.c_str(), nullptr};
    // Becomes the child's stdin.
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // Both ends close on exec, so a successful exec closes the child's write end and the parent
    // reads end of file.
    int statusPipe[2];
    if (!devNull.valid() || ::pipe2(statusPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot prepare the extension's start: ") + std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd readEnd(statusPipe[0]);
    UniqueFd writeEnd(statusPipe[1]);
    rlimit current {};
    ::getrlimit(RLIMIT_NOFILE, &current);
    // Never above the kernel's nr_open, which an unlimited hard limit would ask for.
    const rlim_t hard = current.rlim_max != RLIM_INFINITY && current.rlim_max > extensionOpenFileLimit
        ? current.rlim_max
        : extensionOpenFileLimit;
    // hard is never below 65535, so the soft limit is always 65535: a hard limit of 1048576 stays,
    // while 4096 or unlimited becomes 65535.
    const rlimit files {extensionOpenFileLimit > hard ? hard : extensionOpenFileLimit, hard};

    // Only a notice; the child falls back to the lower hard limit below.
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < extensionOpenFileLimit) {
        log::Logger("netextd", "launcher")
            .notice("the extension may get only " + std::to_string(current.rlim_max)
                + " open files unless the service may raise its limit");
    }
    // The extension is the first process of a PID namespace of its own: when it ends, the
    // kernel ends every process it left behind (a setsid grandchild included), so nothing of a
    // session outlives it. The child is a plain copy of this thread that only makes system
    // calls (raw ones where the C library would address the parent's other threads) until exec.
    const pid_t pid
        = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    // No CLONE_VM, so the child has its own copy of memory; SIGCHLD lets waitpid reap it like a
    // forked child.
    if (pid < 0) {
        error = std::string("cannot start the extension in a PID namespace of its own: ") + std::strerror(errno);
        return std::nullopt;
    }
    // From here to execve the code runs in the child, and every failure ends it through childFail.
    if (pid == 0) {
        const int report = writeEnd.get();
        // Set first, so the child is killed if the parent dies before exec.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            childFail(report, "PR_SET_PDEATHSIG");
        // The child inherits the calling thread's signal mask and dispositions; exec resets caught
        // signals but keeps the mask and ignored signals, so all three are reset here.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        // On EPERM, when the hard limit may not be raised, the current hard limit is used as both
        // soft and hard limit; any other failure ends the child.
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
            // Without CAP_SYS_RESOURCE (a confined service) the most there is is the hard limit.
            const rlimit most {current.rlim_max, current.rlim_max};
            if (errno != EPERM || ::setrlimit(RLIMIT_NOFILE, &most) != 0)
                childFail(report, "RLIMIT_NOFILE");
        }
        // Moved to 10 or above so the dup2 onto descriptor 3 cannot overwrite the status pipe or
        // the channel if either happens to be descriptor 3.
        const int reportFd = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
        if (reportFd < 0)
            childFail(report, "status pipe");
        const int channel = ::fcntl(channelFd, F_DUPFD_CLOEXEC, 10);
        if (channel < 0)
            childFail(reportFd, "channel");
        // Only stdin is replaced; descriptors 1 and 2 stay as inherited.
        if (::dup2(devNull.get(), 0) < 0)
            childFail(reportFd, "stdin");
        // dup2 leaves descriptor 3 without close-on-exec, so the channel survives exec while its
        // copy at 10 or above does not.
        if (::dup2(channel, extensionChannelFd) < 0)
            childFail(reportFd, "channel");
        // Keep only stdio, the channel and the status pipe (closed by exec).
        ::syscall(SYS_close_range, extensionChannelFd + 1, reportFd - 1, 0);
        ::syscall(SYS_close_range, reportFd + 1, ~0U, 0);
        // Groups and gid before uid: once the uid is dropped the child may no longer change them.
        if (::syscall(SYS_setgroups, identity.supplementaryGroups.size(), identity.supplementaryGroups.data()) != 0)
            childFail(reportFd, "setgroups");
        if (::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0)
            childFail(reportFd, "setresgid");
        if (::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
            childFail(reportFd, "setresuid");
        // EINVAL means the kernel has no ambient capabilities, so there is nothing to clear.
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
            childFail(reportFd, "ambient capabilities");
        // Keeps setuid files and file capabilities from giving privileges back at exec or later.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            childFail(reportFd, "no_new_privs");
        // The death signal is cleared by a change of credentials; set it again.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            childFail(reportFd, "PR_SET_PDEATHSIG");
        ::umask(007);
        // With umask 007 above, files the extension creates stay closed to others; the working
        // directory is reset to /.
        if (::chdir("/") != 0)
            childFail(reportFd, "chdir");
        ::execve(executable.c_str(), const_cast<char *const *>(argv), const_cast<char *const *>(envp));
        // Reached only when execve has failed.
        childFail(reportFd, "exec");
    }
    // The parent's copy of the write end must be closed, or the read below would never see end of
    // file.
    writeEnd.reset();
    char message[256];
    ssize_t n;
    do {
        // Returns a message when the child failed, or 0 once exec or exit closes the child's write
        // end; a message is cut at 255 bytes.
        n = ::read(readEnd.get(), message, sizeof(message) - 1);
    } while (n < 0 && errno == EINTR);
    ExtensionProcess process;
    process.pid = pid;
    // Opened while the child is still unreaped, so pid cannot yet name another process.
    process.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The child has already called _exit; waitpid only reaps it.
    if (n > 0) {
        error = "cannot start the extension " + executable + ": " + std::string(message, static_cast<std::size_t>(n));
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    // A running extension without a pidfd could not be watched, so it is killed and reaped.
    if (!process.pidfd.valid()) {
        error = std::string("cannot watch the extension: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return process;
}

} // namespace kelvra::netext
