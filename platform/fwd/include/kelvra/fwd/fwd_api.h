#pragma once

// The tun-to-SOCKS5 forwarder: the four calls its host program makes.
//
// One forwarder runs per process at a time. It reads IP packets from a TUN device
// (IFF_TUN | IFF_NO_PI; with IFF_VNET_HDR, as the tunnel service makes it, it turns on checksum
// and TCP segmentation offload and carries whole segments of up to 64 KiB), relays every TCP flow over a SOCKS5 CONNECT
// and every UDP flow over a SOCKS5 UDP ASSOCIATE, and writes the answers back to the device. TCP goes through the
// kernel's own TCP stack: each flow is translated to a listener on the device's address.
//
// Threading and lifetime:
// - runWithDescriptor and runFindingDescriptor block the calling thread until the forwarder ends
//   and return its exit code. A second run while one is active returns kExitAlreadyRunning.
// - quit may be called from any thread at any time. It ends the active run soon after; a quit that
//   comes while no run is active is kept and makes the next run return kExitQuit at once, so a
//   quit asked just before a run starts is never lost. Call quit only for a run you started.
// - closeFlows may be called from any thread while a run is active (see below); the run goes on
//   until quit.
// - statistics may be called from any thread; it reads the counters of the active run, or of
//   the last one once it has ended (zero before the first run).
// - The TUN descriptor stays the caller's: the forwarder never closes it. It sets it non-blocking
//   for the run and restores its flags before returning.
// - Queues: on a multi-queue device (IFF_MULTI_QUEUE, as the tunnel service makes it) the kernel
//   spreads flows over the queues by their hash, and every attached queue must be read. Handed one
//   queue (runWithDescriptor, or runFindingDescriptor finding one), the forwarder attaches further
//   queues of that device itself for the run (up to half the cores, at most 4; it needs to own the
//   device, as the service arranges, else it stays on the one queue) and reads each on a packet
//   thread of its own; runWithDescriptors takes exactly the queues it is given, and so does
//   runFindingDescriptor finding several.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kelvra::fwd {

// Exit codes of a run.
inline constexpr std::int32_t kExitQuit = 0; // ended by quit
inline constexpr std::int32_t kExitBadConfig = 1; // the configuration text is malformed
inline constexpr std::int32_t kExitNoTunDevice = 2; // no usable TUN descriptor (none or several found)
inline constexpr std::int32_t kExitSetupFailed = 3; // listener, event loop or device addresses failed
inline constexpr std::int32_t kExitAlreadyRunning = 4; // another run is active in this process
inline constexpr std::int32_t kExitTunFailed = 5; // the TUN device failed while running

// Traffic of applications' flows, counted at the TUN device as whole IP packets:
// "sent" were read from the device (going up to the proxy), "received" were written to it.
struct Statistics {
    std::uint64_t sentPackets = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t receivedPackets = 0;
    std::uint64_t receivedBytes = 0;
    // New TCP and UDP flows refused because the session limit was reached.
    std::uint64_t refusedFlows = 0;
};

// Runs with the YAML configuration text (its UTF-8 bytes and their length) on the given TUN
// descriptor until quit is called or the forwarder fails.
std::int32_t runWithDescriptor(const std::uint8_t *configText, std::uint32_t length, std::int32_t tunDescriptor);

// Runs on exactly these queues of one multi-queue TUN device (IFF_MULTI_QUEUE), one descriptor
// per queue, at most kMaxQueues: the first queue is read on the calling thread, each further one
// on a packet thread of its own. The descriptors stay the caller's.
inline constexpr std::uint32_t kMaxQueues = 16;
std::int32_t runWithDescriptors(
    const std::uint8_t *configText, std::uint32_t length, const std::int32_t *queueDescriptors, std::uint32_t count);

// Same, finding the TUN descriptor among the process's own open descriptors. Several queues of
// one multi-queue device (as the tunnel service hands them over) are all read, the lowest
// descriptor on the calling thread, as runWithDescriptors does; with none, with descriptors of
// more than one TUN device, or with more than kMaxQueues queues it returns kExitNoTunDevice at once.
std::int32_t runFindingDescriptor(std::string_view configText);

// Asks the active (or the next) run to end. A run ends every flow it carries before it returns:
// each application's TCP connection gets a reset it accepts (its end is checked and the reset
// written again while it is not seen) and each UDP flow an unreachable.
void quit();

// Asks the active run to close its flows while it goes on reading the device: every open TCP
// connection is ended as a quit ends it, and from now until the run ends every new flow is refused
// at once (a TCP connect with a reset, a UDP datagram with an ICMP unreachable), so nothing the
// routes still lead into the device waits for an answer while they are taken down. The run then
// ends at quit, or when its device goes away, which after this is its expected end (kExitQuit).
// Returns true once the open connections' ending is over (each seen gone, or its time up); false
// when no run is active, when the run ended first, or after `limit`. From any thread; call it only
// for a run you started.
bool closeFlows(std::chrono::milliseconds limit);

// Counters since the active (or last) run started.
Statistics statistics();

} // namespace kelvra::fwd
