#pragma once

#include "kelvra/system/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::fwd {

// The name of the TUN device (IFF_TUN) behind a descriptor, or nothing when it is not one.
std::optional<std::string> tunDeviceName(int fd);

// The process's open descriptors that are TUN devices, in ascending order.
std::vector<int> findTunDescriptors();

// What the forwarder needs to know of the device.
struct TunDevice {
    std::string name;
    bool packetInfo = false; // created without IFF_NO_PI
    // Bytes of the virtio-net header before each packet when the device was created with
    // IFF_VNET_HDR (0 otherwise); such a device can carry TSO/GSO packets with checksum offload.
    int vnetHeaderSize = 0;
    std::uint32_t address = 0; // its first IPv4 address (host byte order)
    std::uint32_t netmask = 0;
    std::vector<std::uint32_t> localAddresses; // all its IPv4 addresses
    // A free address routed to the device, used as the translated peer of TCP flows.
    std::uint32_t translatedPeer = 0;
};

// Turns on checksum offload and TCP segmentation offload for a device with a virtio-net header,
// so the kernel hands over and takes whole 64 KiB TCP segments; false when it refuses.
bool enableTunOffloads(int fd);
// Turns every offload off, so the kernel hands over only whole, checksummed packets.
bool disableTunOffloads(int fd);

// Whether the device behind the descriptor is a multi-queue one (IFF_MULTI_QUEUE).
bool isMultiQueueTun(int fd);

// Attaches up to `count` further queues to the multi-queue device behind `fd`, with the same
// flags, and returns them (fewer, or none, when the kernel refuses one: attaching needs the
// device's owner, TUNSETOWNER, or CAP_NET_ADMIN). It attaches only to a device of that name that
// already exists in the caller's network namespace, never making a new one.
std::vector<UniqueFd> attachTunQueues(int fd, unsigned count, std::string &error);

// Reads the device's addresses and picks the translated peer; on failure sets `error`.
std::optional<TunDevice> describeTun(int fd, std::string &error);

// The translated peer for a device address and mask: the next free host address of the subnet
// (wrapping inside it), or nothing when the subnet has none.
std::optional<std::uint32_t> pickTranslatedPeer(
    std::uint32_t address, std::uint32_t netmask, const std::vector<std::uint32_t> &taken);

} // namespace kelvra::fwd
