// Runs the forwarder on a TUN device until SIGINT or SIGTERM:
//   fwd_run <tun-device-name> <configuration-file> [offload]
// The device must exist (ip tuntap add <name> mode tun); it is attached with IFF_NO_PI, and with
// "offload" also with IFF_VNET_HDR, so the forwarder turns on segmentation and checksum offload.
#include "kelvra/fwd/fwd_api.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

void onSignal(int)
{
    kelvra::fwd::quit();
}

} // namespace

int main(int argc, char **argv)
{
    bool offload = argc == 4 && std::strcmp(argv[3], "offload") == 0;
    if (argc != 3 && !offload) {
        std::fprintf(stderr, "usage: %s <tun-device-name> <configuration-file> [offload]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    std::string config = text.str();
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request {};
    std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
        std::perror("cannot attach the TUN device");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    int code = kelvra::fwd::runWithDescriptor(
        reinterpret_cast<const std::uint8_t *>(config.data()), static_cast<std::uint32_t>(config.size()), fd);
    kelvra::fwd::Statistics stats = kelvra::fwd::statistics();
    std::fprintf(stderr, "forwarder exited with %d; sent %llu packets / %llu bytes, received %llu / %llu\n", code,
        static_cast<unsigned long long>(stats.sentPackets), static_cast<unsigned long long>(stats.sentBytes),
        static_cast<unsigned long long>(stats.receivedPackets), static_cast<unsigned long long>(stats.receivedBytes));
    ::close(fd);
    return code;
}
