#pragma once

#include <algorithm>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kelvra::netext {

// The transmit queue length the TUN device gets. The default 500 packets overflow in bursts
// when the extension's packet thread is briefly descheduled on a busy machine (a few percent of
// packets dropped with ten streams, and TCP backs off); 2,000 absorbs a stall of about 2 ms at
// 10 Gbit/s with 1,280-byte packets, yet stays under about 20 ms of queueing at 1 Gbit/s.
inline constexpr int kTunTransmitQueueLength = 2000;

// Opens /dev/net/tun and makes a TUN device (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR |
// IFF_MULTI_QUEUE) of that name: every packet read or written carries a virtio-net header,
// checksum and TCP segmentation offload (IPv4) are on, so the reader is handed whole 64 KiB
// segments, and the transmit queue is kTunTransmitQueueLength long. The descriptor is the
// device's first queue; `owner` (the extension's user) may attach further queues to the device,
// so its forwarder can read them on several threads (the kernel spreads flows over the queues).
// Ownership gives nothing else a holder of the descriptor could not already do. The device
// lives while a queue of it is open. The descriptor, or -1 with errno set.
int createTunDevice(const std::string &name, uid_t owner);

// The queues the device gets: one per packet thread of the extension's forwarder, half the cores
// and at most 4 (the relay threads take the other half).
inline unsigned tunQueueCount()
{
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

// Attaches a further queue to the device createTunDevice made (its flags, header size and
// offloads are the device's). The service attaches them all and hands them over, so the
// extension never opens /dev/net/tun itself (mode 0600 in containers and on hardened systems).
// Never makes a device: one of that name must exist in the caller's network namespace. The
// descriptor, or -1 with errno set.
int attachTunQueue(const std::string &name);

} // namespace kelvra::netext
