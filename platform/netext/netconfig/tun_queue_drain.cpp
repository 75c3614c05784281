#include "tun_queue_drain.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

namespace kelvra::netext {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `timeout` for a packet in any queue; true when one is there.
bool anyQueueHolds(std::vector<pollfd> &watched, std::chrono::milliseconds timeout)
{
    for (pollfd &entry : watched) {
        entry.revents = 0;
    }
    int ready = 0;
    do {
        ready = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0
        && std::any_of(watched.begin(), watched.end(), [](const pollfd &entry) { return entry.revents & POLLIN; });
}

} // namespace

bool awaitQueuesRead(std::span<const int> queues, const QueueDrain &drain)
{
    std::vector<pollfd> watched;
    for (const int queue : queues) {
        if (queue >= 0) {
            watched.push_back(pollfd {queue, POLLIN, 0});
        }
    }
    if (watched.empty()) {
        return true;
    }
    const Clock::time_point deadline = Clock::now() + drain.limit;
    std::optional<Clock::time_point> emptySince;
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        if (anyQueueHolds(watched, std::chrono::milliseconds(0))) {
            // poll cannot wait for a queue to empty: look again shortly.
            emptySince.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!emptySince) {
            emptySince = now;
        }
        if (now - *emptySince >= drain.settle) {
            return true;
        }
        const auto left = std::min(*emptySince + drain.settle, deadline) - now;
        // Wakes at once when a packet arrives.
        anyQueueHolds(
            watched, std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
    }
    return false;
}

} // namespace kelvra::netext
