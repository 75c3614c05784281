#include "test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvra::xraycore::testing {
namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

void RecordingLogger::logInput(std::string line)
{
    {
        std::lock_guard lock(mutex_);
        // Appends under the lock and notifies only after releasing it, so a waiter woken by
        // notify_all can take the mutex at once and re-check lines_.
        lines_.push_back(std::move(line));
    }
    arrived_.notify_all();
}

std::vector<std::string> RecordingLogger::lines() const
{
    // Returns a copy taken under the lock, so callers can iterate while new lines arrive.
    std::lock_guard lock(mutex_);
    return lines_;
}

bool RecordingLogger::contains(const std::string &line) const
{
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::string RecordingLogger::waitForPrefix(const std::string &prefix, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    std::string found;
    // wait_for evaluates the predicate before sleeping, so a line already stored returns at once.
    // Otherwise each notification re-scans all lines in arrival order and the first one starting
    // with prefix wins. For example, with "pid 1234" stored, the prefix "pid " returns "pid 1234".
    // When the limit passes with no match, found stays empty.
    arrived_.wait_for(lock, limit, [&] {
        for (const auto &line : lines_) {
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

int freeTcpPort()
{
    // Binding port 0 lets the kernel choose an unused port, which getsockname reads back. The
    // socket closes before returning, so the caller binds the port later.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool tcpAccepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    // A connect that completes means some listener accepted on the port.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

namespace {

bool portIsFreeNow(int port, bool udp)
{
    // Binds the TCP port, and for udp also the UDP port. It returns false at the first bind that
    // fails.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        if (type == SOCK_DGRAM && !udp) {
            continue;
        }
        const int fd = ::socket(AF_INET, type, 0);
        if (type == SOCK_STREAM) {
            // Connections left in TIME_WAIT do not hold the port; a listener would.
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in address = loopback(port);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

bool portIsFree(int port, bool udp, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With a zero limit the port is checked once: a busy port finds the deadline already reached
    // and returns false. Otherwise it rechecks every 20 ms until the port is free or the deadline
    // has passed.
    while (!portIsFreeNow(port, udp)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool processGone(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string content;
        std::getline(stat, content);
        const auto close = content.rfind(')');
        // The process counts as gone if the file is missing (the process was reaped), if there is
        // no closing parenthesis, or if the state letter after ") " is Z. For "77 (v2ray) Z 1 ..."
        // the letter at close + 2 is Z.
        if (!stat || close == std::string::npos || content.substr(close + 2, 1) == "Z") {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int parentOf(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold anything, blanks and parentheses included.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // Skips ") " and reads the state, then the parent pid. Because of rfind, "123 (a) b) S 45 ..."
    // gives state S and parent 45.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

} // namespace kelvra::xraycore::testing
