/*
 * Implements the queues declared in the header. ThreadQueue keeps ready work in a deque and
 * delayed work in a multimap sorted by due time, both under one mutex, and its workers move due
 * entries across and run them unlocked. ManualQueue keeps one list ordered by virtual due time,
 * then by insertion order. RepeatingTimer re-arms itself through asyncAfter on any Queue.
 */
#include "kelvra/dispatch/dispatch.h"

#include <algorithm>
#include <future>
#include <optional>

namespace kelvra::dispatch {

namespace {
// Set by each worker thread when it starts, so sync can tell whether its caller already runs on
// this queue.
thread_local const ThreadQueue *currentQueue = nullptr;
}

// A maxThreads of 0 becomes 1. No thread starts here; enqueue starts them on demand.
ThreadQueue::ThreadQueue(std::string label, std::size_t maxThreads)
    : label_(std::move(label))
    , maxThreads_(std::max<std::size_t>(1, maxThreads))
{
}

// With delayed_ cleared, workers drain ready_ and then return. A worker destroying its own queue
// cannot join itself, so it is detached.
ThreadQueue::~ThreadQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        delayed_.clear();
    }
    changed_.notify_all();
    for (std::thread &thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ThreadQueue::async(Work work)
{
    enqueue(std::chrono::steady_clock::now(), Entry {std::move(work), nullptr});
}

// Only a serial queue runs nested work inline. Otherwise the caller blocks until the queued work
// has set the promise.
void ThreadQueue::sync(Work work)
{
    if (currentQueue == this && maxThreads_ == 1) {
        work();
        return;
    }
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

std::shared_ptr<WorkItem> ThreadQueue::asyncAfter(Duration delay, Work work)
{
    auto item = std::make_shared<WorkItem>();
    enqueue(std::chrono::steady_clock::now() + delay, Entry {std::move(work), item});
    return item;
}

// Work queued after destruction began is dropped. A thread starts only when none is idle and the
// cap is not reached: on the pool, a blocked worker leaves idle_ at 0, so the next async starts
// another.
void ThreadQueue::enqueue(TimePoint due, Entry entry)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        if (due <= std::chrono::steady_clock::now()) {
            ready_.push_back(std::move(entry));
        } else {
            delayed_.emplace(due, std::move(entry));
        }
        if (idle_ == 0 && threads_.size() < maxThreads_) {
            threads_.emplace_back([this] { workerLoop(); });
        }
    }
    changed_.notify_one();
}

// Cancellation is checked just before running. The entry is reset before relocking, so its
// captures are destroyed outside the mutex. idle_ brackets the wait so enqueue can see a free
// worker.
void ThreadQueue::workerLoop()
{
    currentQueue = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (!ready_.empty()) {
            Entry entry = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            if (!entry.item || !entry.item->cancelled()) {
                entry.work();
            }
            entry = {};
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
        ++idle_;
        if (delayed_.empty()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, delayed_.begin()->first);
        }
        --idle_;
    }
}

// Never deleted, so its workers are never joined at exit.
Queue &utilityPool()
{
    static ThreadQueue *pool = new ThreadQueue("com.kelvravpn.dispatch.utility", 64);
    return *pool;
}

// The order counter keeps entries with equal due times in scheduling order.
void ManualQueue::async(Work work)
{
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry {now_, nextOrder_++, std::move(work), nullptr});
}

std::shared_ptr<WorkItem> ManualQueue::asyncAfter(Duration delay, Work work)
{
    auto item = std::make_shared<WorkItem>();
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry {now_ + delay, nextOrder_++, std::move(work), item});
    return item;
}

// Work runs unlocked and may schedule more; anything it makes due now is picked up on the next
// pass. Cancelled entries are removed without being counted.
std::size_t ManualQueue::runReady()
{
    std::size_t ran = 0;
    for (;;) {
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            auto next = std::min_element(entries_.begin(), entries_.end(),
                [](const Entry &a, const Entry &b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
            if (next == entries_.end() || next->due > now_) {
                return ran;
            }
            entry = std::move(*next);
            entries_.erase(next);
        }
        if (!entry.item || !entry.item->cancelled()) {
            entry.work();
            ++ran;
        }
    }
}

// now_ steps to each next due time, so work a firing schedules is seen on the way. Example: from 0
// with an entry due at 1500, advance(1499) sets now_ to 1499 and runs nothing.
void ManualQueue::advance(Duration by)
{
    const Duration end = now_ + by;
    for (;;) {
        runReady();
        std::optional<Duration> next;
        {
            std::lock_guard lock(mutex_);
            for (const Entry &entry : entries_) {
                if (entry.due > now_ && (!next || entry.due < *next)) {
                    next = entry.due;
                }
            }
            if (!next || *next > end) {
                now_ = end;
            } else {
                now_ = *next;
            }
        }
        if (!next || *next > end) {
            runReady();
            return;
        }
    }
}

// Cancelled entries stay in the list until runReady takes them out, so they are skipped here.
std::size_t ManualQueue::pending() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const Entry &entry) { return !entry.item || !entry.item->cancelled(); }));
}

struct RepeatingTimer::State {
    Queue &queue;
    Duration interval;
    Work work;
    std::mutex mutex;
    std::shared_ptr<WorkItem> pending;
    bool cancelled = false;
};

RepeatingTimer::RepeatingTimer(Queue &queue, Duration first, Duration interval, Work work)
    : state_(std::make_shared<State>(queue, interval, std::move(work)))
{
    arm(state_, first);
}

// The closure holds only a weak pointer, so it does nothing once the timer is gone. The next
// firing is armed before the work runs, so a cancel from inside the work stops it.
void RepeatingTimer::arm(const std::shared_ptr<State> &state, Duration delay)
{
    std::weak_ptr<State> weak = state;
    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
        return;
    }
    state->pending = state->queue.asyncAfter(delay, [weak] {
        auto strong = weak.lock();
        if (!strong) {
            return;
        }
        {
            std::lock_guard lock(strong->mutex);
            if (strong->cancelled) {
                return;
            }
        }
        arm(strong, strong->interval);
        strong->work();
    });
}

// The flag stops any later arm; cancelling pending stops the firing already queued.
void RepeatingTimer::cancel()
{
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    if (state_->pending) {
        state_->pending->cancel();
    }
}

} // namespace kelvra::dispatch
