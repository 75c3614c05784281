// Runs the forwarder on a TUN device until SIGINT or SIGTERM:
//   fwd_run <tun-device-name> <configuration-file> [offload] [--queues N] [--user UID:GID]
// The device must exist (ip tuntap add <name> mode tun); it is attached with IFF_NO_PI, and with
// "offload" also with IFF_VNET_HDR, so the forwarder turns on segmentation and checksum offload.
// A multi-queue device (ip tuntap add ... multi_queue) is attached as such: the forwarder is
// handed one queue and attaches further ones itself, as in the extension; with --queues N it is
// handed exactly N queues attached here and attaches none.
// With --user the device is attached first and the forwarder then runs as that user, as the
// extension does with the descriptors the tunnel service hands it.
// On SIGUSR1 it prints the forwarder's counters to standard error as one line:
//   statistics <sent packets> <sent bytes> <received packets> <received bytes>
#include "kelvra/fwd/fwd_api.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void onSignal(int)
{
    kelvra::fwd::quit();
}

// Answers SIGUSR1 (blocked in every thread) with the counters, so a benchmark can read them
// around each transfer.
void reportStatisticsOnRequest()
{
    sigset_t request;
    sigemptyset(&request);
    sigaddset(&request, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &request, nullptr);
    std::thread([request] {
        for (;;) {
            int signal = 0;
            if (sigwait(&request, &signal) != 0) {
                return;
            }
            const kelvra::fwd::Statistics stats = kelvra::fwd::statistics();
            std::fprintf(stderr, "statistics %llu %llu %llu %llu\n", static_cast<unsigned long long>(stats.sentPackets),
                static_cast<unsigned long long>(stats.sentBytes),
                static_cast<unsigned long long>(stats.receivedPackets),
                static_cast<unsigned long long>(stats.receivedBytes));
            std::fflush(stderr);
        }
    }).detach();
}

} // namespace

int main(int argc, char **argv)
{
    bool offload = false;
    unsigned queues = 0;
    std::optional<std::pair<uid_t, gid_t>> user;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        unsigned uid = 0;
        unsigned gid = 0;
        if (std::strcmp(argv[i], "offload") == 0) {
            offload = true;
        } else if (std::strcmp(argv[i], "--queues") == 0 && i + 1 < argc && std::sscanf(argv[i + 1], "%u", &queues) == 1
            && queues >= 1 && queues <= kelvra::fwd::kMaxQueues) {
            ++i;
        } else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc
            && std::sscanf(argv[i + 1], "%u:%u", &uid, &gid) == 2) {
            user = std::make_pair(uid_t(uid), gid_t(gid));
            ++i;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr,
            "usage: %s <tun-device-name> <configuration-file> [offload] [--queues N] [--user UID:GID]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    std::string config = text.str();
    std::ifstream flagsFile(std::string("/sys/class/net/") + argv[1] + "/tun_flags");
    unsigned deviceFlags = 0;
    flagsFile >> std::hex >> deviceFlags;
    const bool multiQueue = (deviceFlags & IFF_MULTI_QUEUE) != 0;
    if (queues > 1 && !multiQueue) {
        std::fprintf(stderr, "%s is not a multi-queue device\n", argv[1]);
        return 2;
    }
    std::vector<std::int32_t> fds;
    for (unsigned i = 0; i < std::max(queues, 1u); ++i) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request {};
        std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
        request.ifr_flags = static_cast<short>(
            IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (multiQueue ? IFF_MULTI_QUEUE : 0));
        if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
            std::perror("cannot attach the TUN device");
            return 1;
        }
        fds.push_back(fd);
    }
    if (user
        && (::setgroups(0, nullptr) != 0 || ::setresgid(user->second, user->second, user->second) != 0
            || ::setresuid(user->first, user->first, user->first) != 0)) {
        std::perror("cannot switch to the user");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    reportStatisticsOnRequest();
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(config.data());
    const auto length = static_cast<std::uint32_t>(config.size());
    int code = queues > 0
        ? kelvra::fwd::runWithDescriptors(bytes, length, fds.data(), static_cast<std::uint32_t>(fds.size()))
        : kelvra::fwd::runWithDescriptor(bytes, length, fds.front());
    kelvra::fwd::Statistics stats = kelvra::fwd::statistics();
    std::fprintf(stderr, "forwarder exited with %d; sent %llu packets / %llu bytes, received %llu / %llu\n", code,
        static_cast<unsigned long long>(stats.sentPackets), static_cast<unsigned long long>(stats.sentBytes),
        static_cast<unsigned long long>(stats.receivedPackets), static_cast<unsigned long long>(stats.receivedBytes));
    for (int fd : fds) {
        ::close(fd);
    }
    return code;
}
