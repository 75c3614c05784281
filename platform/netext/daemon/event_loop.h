#pragma once

// The service's single-threaded event loop: descriptors watched for input, tasks posted from
// other threads, and timers measured on a Clock.

#include "kelvra/netext/wire.h"
#include "kelvra/system/clock.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvra::netext {

class EventLoop final : public TimerSource {
public:
    explicit EventLoop(const Clock &clock = Clock::system());
    ~EventLoop() override;

    // Calls onReadable on the loop whenever fd has input or hangs up, until unwatch(fd).
    void watch(int fd, std::function<void()> onReadable);
    // Also removes a writable watch of fd.
    void unwatch(int fd);
    // Calls onWritable on the loop whenever fd has room for output (or an error), until
    // unwatchWritable(fd) or unwatch(fd).
    void watchWritable(int fd, std::function<void()> onWritable);
    void unwatchWritable(int fd);

    // Runs task on the loop; safe from any thread.
    void post(std::function<void()> task);

    std::unique_ptr<Timer> singleShot(std::chrono::milliseconds delay, Callback callback) override;
    std::unique_ptr<Timer> repeating(std::chrono::milliseconds interval, Callback callback) override;

    // Runs until stop() (safe from any thread and from signal-driven tasks).
    void run();
    // One round: waits at most timeoutMs for something to do, then does it.
    void runOnce(int timeoutMs);
    void stop();

private:
    struct TimerEntry;
    class LoopTimer;

    void fireDueTimers();
    int millisUntilNextTimer() const;

    const Clock &clock_;
    UniqueFd wakeFd_;
    std::map<int, std::shared_ptr<std::function<void()>>> watches_;
    std::map<int, std::shared_ptr<std::function<void()>>> writeWatches_;
    std::mutex postMutex_;
    std::vector<std::function<void()>> posted_;
    std::map<std::uint64_t, std::shared_ptr<TimerEntry>> timers_;
    std::uint64_t nextTimerId_ = 1;
    std::atomic<bool> stopped_ {false};
};

} // namespace kelvra::netext
