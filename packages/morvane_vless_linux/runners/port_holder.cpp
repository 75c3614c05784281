#include "port_holder.h"

#include "kelvra/system/socket_owners.h"

#include <arpa/inet.h>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane_vless_linux {

namespace {

// Upper bound on the characters of a process name that go into the message.
constexpr std::size_t longestProgramName = 64;

// A process's name as the kernel keeps it, printable only.
std::string programName(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    std::string printable;
    for (const char c : name.substr(0, longestProgramName)) {
        printable.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    }
    return printable;
}

// One of this user's processes with the socket of that inode open.
std::optional<pid_t> processHolding(ino_t inode, uid_t user)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) {
            continue;
        }
        struct stat info { };
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != user) {
            continue;
        }
        std::error_code unreadable;
        for (const auto &fd : std::filesystem::directory_iterator(entry.path() / "fd", unreadable)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd.path(), gone).string() == wanted) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
    }
    return std::nullopt;
}

} // namespace

// owner stays empty when no listener is found. process and program are looked up only for the
// effective user's own listener.
PortHolder portHolder(int port)
{
    PortHolder holder;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    kelvra::TcpSocketOwners owners;
    const auto listener = owners.listenerAt(address);
    if (!listener) {
        return holder;
    }
    holder.owner = listener->owner;
    if (listener->owner == ::geteuid()) {
        holder.process = processHolding(listener->inode, listener->owner);
        if (holder.process) {
            holder.program = programName(*holder.process);
        }
    }
    return holder;
}

std::string portInUseText(int port, const PortHolder &holder, uid_t user)
{
    const std::string where = "127.0.0.1:" + std::to_string(port) + " is in use";
    const std::string orChangePort = "or change the profile's local port " + std::to_string(port);
    if (!holder.owner) {
        return where + ": close the program that holds it, " + orChangePort;
    }
    if (*holder.owner != user) {
        return where + " by another user (uid " + std::to_string(*holder.owner)
            + "): ask them or the administrator to free it, " + orChangePort;
    }
    if (holder.process) {
        return where + " by your program " + holder.program + " (pid " + std::to_string(*holder.process)
            + "): close it, " + orChangePort;
    }
    return where + " by another program of yours: close it, " + orChangePort;
}

} // namespace morvane_vless_linux
