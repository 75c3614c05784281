#pragma once

#include <chrono>
#include <span>

namespace kelvra::netext {

// How long a clear waits for the extension to read what was routed into its device.
struct QueueDrain {
    // At most this long in all: a device nobody reads any more is removed after it.
    std::chrono::milliseconds limit {300};
    // How long the queues must then stay empty: the reader writes its answer to the last packet
    // it took just after taking it, and that answer must still find the device and its address.
    std::chrono::milliseconds settle {20};
};

// Waits until no queue of a TUN device holds a packet, and none has for drain.settle, or until
// drain.limit is up. `queues` are descriptors of the device's queues, the same open files its
// reader has (a descriptor handed over shares the queue): looking never takes a packet. True
// when the queues were read, false when the limit came first.
bool awaitQueuesRead(std::span<const int> queues, const QueueDrain &drain);

} // namespace kelvra::netext
