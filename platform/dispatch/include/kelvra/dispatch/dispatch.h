#pragma once

// Work queues for the extension: serial queues, a shared utility pool, delayed work items and
// repeating timers, in plain C++ threads. Every user takes a Queue, so tests hand in a
// ManualQueue whose time moves only when the test says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::dispatch {

using Work = std::function<void()>;
using Duration = std::chrono::milliseconds;

// A scheduled piece of work that can still be called off; cancelling after it ran does nothing.
class WorkItem {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_ {false};
};

class Queue {
public:
    virtual ~Queue() = default;
    // Runs the work later on the queue.
    virtual void async(Work work) = 0;
    // Runs the work on the queue and returns once it ran. From the queue's own thread (serial
    // queues) it runs at once, so a nested sync cannot deadlock.
    virtual void sync(Work work) = 0;
    // Runs the work after the delay unless the returned item was cancelled first.
    virtual std::shared_ptr<WorkItem> asyncAfter(Duration delay, Work work) = 0;
};

// A queue run by its own threads: one for a serial queue, up to maxThreads for a concurrent one
// (threads are started as work waits and none is idle).
class ThreadQueue final : public Queue {
public:
    ThreadQueue(std::string label, std::size_t maxThreads = 1);
    ~ThreadQueue() override; // runs what is ready, drops what is still delayed, joins the threads
    ThreadQueue(const ThreadQueue &) = delete;
    ThreadQueue &operator=(const ThreadQueue &) = delete;

    void async(Work work) override;
    void sync(Work work) override;
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, Work work) override;

    const std::string &label() const { return label_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Entry {
        Work work;
        std::shared_ptr<WorkItem> item;
    };
    void enqueue(TimePoint due, Entry entry);
    void workerLoop();

    std::string label_;
    std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> ready_;
    std::multimap<TimePoint, Entry> delayed_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The process's shared pool for background and long-running work (blocking work included: a
// blocked worker makes the pool start another). Never destroyed.
Queue &utilityPool();

// A queue for tests: nothing runs until runReady() or advance(); sync runs at once on the caller.
class ManualQueue final : public Queue {
public:
    void async(Work work) override;
    void sync(Work work) override { work(); }
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, Work work) override;

    // Runs what is due now (also what that schedules for now); returns how many ran.
    std::size_t runReady();
    // Moves the queue's time forward step by step, running everything that comes due on the way.
    void advance(Duration by);
    Duration now() const { return now_; }
    std::size_t pending() const;

private:
    struct Entry {
        Duration due;
        std::uint64_t order;
        Work work;
        std::shared_ptr<WorkItem> item;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Duration now_ {0};
    std::uint64_t nextOrder_ = 0;
};

// A repeating timer on a queue: first after `first`, then every `interval`, until cancelled or
// destroyed.
class RepeatingTimer {
public:
    RepeatingTimer(Queue &queue, Duration first, Duration interval, Work work);
    ~RepeatingTimer() { cancel(); }
    RepeatingTimer(const RepeatingTimer &) = delete;
    RepeatingTimer &operator=(const RepeatingTimer &) = delete;
    void cancel();

private:
    struct State;
    static void arm(const std::shared_ptr<State> &state, Duration delay);
    std::shared_ptr<State> state_;
};

} // namespace kelvra::dispatch
