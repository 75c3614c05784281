/*
 * Makes and opens queues of a multi-queue TUN device through /dev/net/tun and the TUN ioctls.
 * createTunDevice opens the first queue, which creates the device when none exists, then sets the
 * virtio-net header size, checksum and IPv4 segmentation offloads, the owner and the transmit
 * queue length. attachTunQueue only opens another queue on a device that already exists. Failures
 * return -1 with errno set, and a descriptor opened on the way is closed first without losing the
 * errno of the call that failed.
 */
#include "tun_device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::netext {

namespace {

// struct virtio_net_hdr (linux/virtio_net.h, which does not compile as C++): flags, gso_type,
// hdr_len, gso_size, csum_start, csum_offset.
constexpr int kVirtioNetHeaderSize = 10;

// Keeps the errno of the failed call across close, which may overwrite it, and returns -1 so
// callers can return its result directly.
int failWith(int fd)
{
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

bool setTransmitQueueLength(const std::string &name, int length)
{
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return false;
    }
    ifreq request {};
    // Copies without the terminator; the zeroed request supplies it. This holds because
    // createTunDevice calls this only after openQueue has checked that the name is shorter than
    // IFNAMSIZ.
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    request.ifr_qlen = length;
    const bool ok = ::ioctl(control, SIOCSIFTXQLEN, &request) == 0;
    // Saved before close so that a failing SIOCSIFTXQLEN reports its own errno through
    // createTunDevice.
    const int error = errno;
    ::close(control);
    errno = error;
    return ok;
}

bool deviceExists(const std::string &name)
{
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return false;
    }
    ifreq request {};
    // attachTunQueue checks the length before calling, so the copy fits and stays NUL-terminated.
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    // SIOCGIFINDEX succeeds only when an interface of that name exists in the caller's network
    // namespace; a socket failure also reads as absent.
    const bool found = ::ioctl(control, SIOCGIFINDEX, &request) == 0;
    ::close(control);
    return found;
}

// Opens /dev/net/tun and attaches it to the multi-queue device of that name, making the device
// when there is none.
int openQueue(const std::string &name)
{
    // IFNAMSIZ counts the terminator, so with 16 the name has at most 15 characters.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request {};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        return failWith(fd);
    }
    return fd;
}

} // namespace

int createTunDevice(const std::string &name, uid_t owner)
{
    const int fd = openQueue(name);
    if (fd < 0) {
        return -1;
    }
    // TUNSETVNETHDRSZ takes a pointer to an int, while TUNSETOFFLOAD and TUNSETOWNER take their
    // value directly as the ioctl argument.
    int headerSize = kVirtioNetHeaderSize;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0
        || ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0
        || ::ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(owner)) != 0
        || !setTransmitQueueLength(name, kTunTransmitQueueLength)) {
        return failWith(fd);
    }
    return fd;
}

int attachTunQueue(const std::string &name)
{
    // Checked before openQueue so that TUNSETIFF cannot make a new device here; an overlong name
    // and a missing device both report ENODEV.
    if (name.size() >= IFNAMSIZ || !deviceExists(name)) {
        errno = ENODEV;
        return -1;
    }
    return openQueue(name);
}

} // namespace kelvra::netext
