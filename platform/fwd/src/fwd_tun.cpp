/*
 * Finds and inspects TUN devices reached through file descriptors and works out the addresses that
 * translation uses. findTunDescriptors lists this process's descriptors that are TUN devices;
 * describeTun reads a device's flags, its virtio-net header size and its IPv4 addresses, then
 * picks a translated peer address with pickTranslatedPeer. The remaining functions switch checksum
 * and segmentation offloads and attach extra queues to a multi-queue device.
 */
#include "kelvra/fwd/fwd_tun.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

namespace kelvra::fwd {

// TUNGETIFF fails on descriptors that are not tun or tap devices, and IFF_TUN then tells TUN from
// TAP. The name is cut at IFNAMSIZ since it may lack a terminator.
std::optional<std::string> tunDeviceName(int fd)
{
    ifreq request {};
    if (::ioctl(fd, TUNGETIFF, &request) != 0) {
        return std::nullopt;
    }
    if ((request.ifr_flags & IFF_TUN) == 0) {
        return std::nullopt;
    }
    return std::string(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
}

std::vector<int> findTunDescriptors()
{
    std::vector<int> found;
    // Without /proc, descriptors 0 to 1024 are probed one by one.
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        for (int fd = 0; fd <= 1024; ++fd) {
            if (tunDeviceName(fd)) {
                found.push_back(fd);
            }
        }
        return found;
    }
    // The directory's own descriptor appears in the listing too and is skipped.
    int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Entries that are not whole numbers, such as . and .., are skipped.
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        if (tunDeviceName(static_cast<int>(fd))) {
            found.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    // Directory order is not defined, so the result is sorted to give an ascending order.
    std::sort(found.begin(), found.end());
    return found;
}

bool enableTunOffloads(int fd)
{
    // With these offloads the device may hand over packets with partial checksums and large IPv4
    // TCP segments, which the reader then has to handle.
    return ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) == 0;
}

bool disableTunOffloads(int fd)
{
    return ::ioctl(fd, TUNSETOFFLOAD, 0UL) == 0;
}

bool isMultiQueueTun(int fd)
{
    ifreq request {};
    return ::ioctl(fd, TUNGETIFF, &request) == 0 && (request.ifr_flags & IFF_TUN) != 0
        && (request.ifr_flags & IFF_MULTI_QUEUE) != 0;
}

// Each queue opens /dev/net/tun and attaches with the device's own name and flags. On failure the
// queues attached so far are returned with error set, so fewer than count may come back.
std::vector<UniqueFd> attachTunQueues(int fd, unsigned count, std::string &error)
{
    std::vector<UniqueFd> queues;
    ifreq device {};
    if (::ioctl(fd, TUNGETIFF, &device) != 0 || (device.ifr_flags & IFF_MULTI_QUEUE) == 0) {
        error = "not a multi-queue TUN device";
        return queues;
    }
    for (unsigned i = 0; i < count; ++i) {
        // TUNSETIFF makes a device when none has the name; the name must be there already.
        if (::if_nametoindex(device.ifr_name) == 0) {
            error = std::string("no device ") + device.ifr_name + " in this network namespace";
            break;
        }
        UniqueFd queue(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        ifreq request = device;
        if (!queue.valid() || ::ioctl(queue.get(), TUNSETIFF, &request) != 0) {
            error = std::string("cannot attach a queue to ") + device.ifr_name + ": " + std::strerror(errno);
            break;
        }
        queues.push_back(std::move(queue));
    }
    return queues;
}

std::optional<std::uint32_t> pickTranslatedPeer(
    std::uint32_t address, std::uint32_t netmask, const std::vector<std::uint32_t> &taken)
{
    std::uint32_t network = address & netmask;
    std::uint32_t hostBits = ~netmask;
    // A /31 or /32 mask leaves no room for a peer besides network, broadcast and the device's own
    // address.
    if (hostBits < 3) {
        return std::nullopt;
    }
    std::uint32_t broadcast = network | hostBits;
    std::uint32_t candidate = address;
    for (std::uint32_t tried = 0; tried < 256 && tried < hostBits; ++tried) {
        candidate = network | ((candidate + 1) & hostBits);
        if (candidate == network || candidate == broadcast) {
            continue;
        }
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<TunDevice> describeTun(int fd, std::string &error)
{
    ifreq request {};
    if (::ioctl(fd, TUNGETIFF, &request) != 0 || (request.ifr_flags & IFF_TUN) == 0) {
        error = "descriptor " + std::to_string(fd) + " is not a TUN device";
        return std::nullopt;
    }
    TunDevice device;
    device.name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    // Without IFF_NO_PI each packet carries a packet-information prefix.
    device.packetInfo = (request.ifr_flags & IFF_NO_PI) == 0;
    if ((request.ifr_flags & IFF_VNET_HDR) != 0) {
        int size = 0;
        // Packets on a device with IFF_VNET_HDR start with a virtio-net header of this size; sizes
        // outside 10 to 64 bytes are rejected.
        if (::ioctl(fd, TUNGETVNETHDRSZ, &size) != 0 || size < 10 || size > 64) {
            error = "TUN device " + device.name + " has an unusable virtio-net header size";
            return std::nullopt;
        }
        device.vnetHeaderSize = size;
    }
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        error = std::string("cannot read interface addresses: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint32_t> allLocal;
    std::optional<std::uint32_t> pointToPointPeer;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        std::uint32_t value = ntohl(reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
        allLocal.push_back(value);
        if (device.name != entry->ifa_name) {
            continue;
        }
        // The device's first IPv4 address sets address, netmask and the point-to-point peer; later
        // ones are only added to localAddresses.
        if (device.localAddresses.empty()) {
            device.address = value;
            if (entry->ifa_netmask != nullptr) {
                device.netmask = ntohl(reinterpret_cast<sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr);
            }
            if ((entry->ifa_flags & IFF_POINTOPOINT) != 0 && entry->ifa_dstaddr != nullptr
                && entry->ifa_dstaddr->sa_family == AF_INET) {
                std::uint32_t peer = ntohl(reinterpret_cast<sockaddr_in *>(entry->ifa_dstaddr)->sin_addr.s_addr);
                if (peer != value) {
                    pointToPointPeer = peer;
                }
            }
        }
        device.localAddresses.push_back(value);
    }
    ::freeifaddrs(list);
    if (device.localAddresses.empty()) {
        error = "TUN device " + device.name + " has no IPv4 address";
        return std::nullopt;
    }
    // allLocal holds every IPv4 address of the host, so the chosen peer collides with none of
    // them; only when no subnet address is free does the point-to-point peer serve instead.
    std::optional<std::uint32_t> peer = pickTranslatedPeer(device.address, device.netmask, allLocal);
    if (!peer && pointToPointPeer) {
        peer = pointToPointPeer;
    }
    if (!peer) {
        error = "TUN device " + device.name + " has no free address in its subnet for translated flows";
        return std::nullopt;
    }
    device.translatedPeer = *peer;
    return device;
}

} // namespace kelvra::fwd
