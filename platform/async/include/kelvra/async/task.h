#pragma once

// Small building blocks for coroutine code on the Qt event loop (QCoro tasks):
//  - detach(): fire-and-forget; an escaping exception reaches the error hook instead of vanishing;
//  - withTimeLimit(): wait at most N; the awaited work goes on (its late error reaches the hook);
//  - sleepFor(): wait on an injectable TimerSource;
//  - SingleFlight: a second caller joins the call in flight instead of starting another;
//  - Lifetime: lets a screen touch its state after an await only while it still exists.
// Everything here runs on one thread: resolve, await and resume happen on the loop that owns it.

#include "kelvra/system/clock.h"

#include <QPointer>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <type_traits>
#include <vector>

namespace kelvra::async {

using ErrorHook = std::function<void(std::exception_ptr)>;

// Where errors escaping detached work go. Without a hook they are printed on standard error.
void setErrorHook(ErrorHook hook);
void reportError(std::exception_ptr error);

// The error's own text (what() for a std::exception), or "unknown error".
std::string describe(std::exception_ptr error);

namespace detail {

// A one-shot result that any number of coroutines can await. The first resolve or fail wins.
template <typename T> class Latch {
public:
    bool resolve(T value)
    {
        if (done_) {
            return false;
        }
        value_.emplace(std::move(value));
        finish();
        return true;
    }
    bool fail(std::exception_ptr error)
    {
        if (done_) {
            return false;
        }
        error_ = std::move(error);
        finish();
        return true;
    }
    bool done() const { return done_; }

    auto wait()
    {
        struct Awaiter {
            std::shared_ptr<Latch> latch;
            bool await_ready() const noexcept { return latch->done_; }
            void await_suspend(std::coroutine_handle<> handle) { latch->waiters_.push_back(handle); }
            T await_resume()
            {
                if (latch->error_) {
                    std::rethrow_exception(latch->error_);
                }
                return *latch->value_;
            }
        };
        return Awaiter {self_.lock()};
    }

    static std::shared_ptr<Latch> create()
    {
        auto latch = std::shared_ptr<Latch>(new Latch);
        latch->self_ = latch;
        return latch;
    }

private:
    Latch() = default;
    void finish()
    {
        done_ = true;
        auto keepAlive = self_.lock();
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto handle : waiters) {
            handle.resume();
        }
    }

    std::weak_ptr<Latch> self_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::vector<std::coroutine_handle<>> waiters_;
};

struct Unit { };

template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Runs the work to its end and hands its outcome to the latch; an error that comes after the
// latch was already resolved (by a time limit) goes to the error hook.
template <typename T, typename Convert>
QCoro::Task<> forwardInto(
    QCoro::Task<T> work, std::shared_ptr<Latch<std::invoke_result_t<Convert, Stored<T>>>> latch, Convert convert)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            latch->resolve(convert(Unit {}));
        } else {
            latch->resolve(convert(co_await std::move(work)));
        }
    } catch (...) {
        if (!latch->fail(std::current_exception())) {
            reportError(std::current_exception());
        }
    }
}

template <typename T> QCoro::Task<> detachedRunner(QCoro::Task<T> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
        reportError(std::current_exception());
    }
}

} // namespace detail

// Lets the work run on without anyone awaiting it; an escaping exception goes to the error hook.
template <typename T> void detach(QCoro::Task<T> work)
{
    detail::detachedRunner(std::move(work));
}

// Waits for the work at most `limit`. Returns the value, or nullopt when the limit passed first.
// The work is not cancelled: it runs to its end, and an error it raises later goes to the hook.
template <typename T>
QCoro::Task<std::optional<T>> withTimeLimit(TimerSource &timers, std::chrono::milliseconds limit, QCoro::Task<T> work)
{
    auto latch = detail::Latch<std::optional<T>>::create();
    detail::forwardInto(std::move(work), latch, [](T value) { return std::optional<T>(std::move(value)); });
    auto timer = timers.singleShot(limit, [latch] { latch->resolve(std::nullopt); });
    co_return co_await latch->wait();
}

// The same for work without a value: true when it finished within the limit.
QCoro::Task<bool> withTimeLimit(TimerSource &timers, std::chrono::milliseconds limit, QCoro::Task<> work);

// Resumes after `delay` on the given timer source.
QCoro::Task<> sleepFor(TimerSource &timers, std::chrono::milliseconds delay);

// Joins concurrent callers: while a call is in flight, run() awaits that call's outcome
// (value or error) instead of starting a new one. The next call after it ends starts afresh.
template <typename T> class SingleFlight {
public:
    using Result = detail::Stored<T>;

    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start)
    {
        auto flight = slot_->current;
        if (!flight) {
            flight = detail::Latch<Result>::create();
            slot_->current = flight;
            launch(start(), flight, slot_);
        }
        if constexpr (std::is_void_v<T>) {
            co_await flight->wait();
        } else {
            co_return co_await flight->wait();
        }
    }

    bool inFlight() const { return slot_->current != nullptr; }

private:
    struct Slot {
        std::shared_ptr<detail::Latch<Result>> current;
    };

    static QCoro::Task<> launch(
        QCoro::Task<T> work, std::shared_ptr<detail::Latch<Result>> flight, std::shared_ptr<Slot> slot)
    {
        std::exception_ptr error;
        std::optional<Result> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                value.emplace();
            } else {
                value.emplace(co_await std::move(work));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (slot->current == flight) {
            slot->current.reset();
        }
        if (error) {
            flight->fail(error);
        } else {
            flight->resolve(std::move(*value));
        }
    }

    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// Owned by a screen (or any object that awaits). Its tokens say whether the owner still exists
// and is still shown; end() (or the owner's destruction) turns every token off.
class Lifetime {
public:
    class Token {
    public:
        bool alive() const
        {
            auto flag = flag_.lock();
            return flag && *flag;
        }
        explicit operator bool() const { return alive(); }

    private:
        friend class Lifetime;
        explicit Token(std::weak_ptr<bool> flag)
            : flag_(std::move(flag))
        {
        }
        std::weak_ptr<bool> flag_;
    };

    Lifetime() = default;
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;
    ~Lifetime() { end(); }

    Token token() const { return Token(flag_); }
    void end() { *flag_ = false; }
    bool alive() const { return *flag_; }

private:
    std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
};

} // namespace kelvra::async
