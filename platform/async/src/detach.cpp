/*
 * Keeps the process-wide hook for errors that escape detached work, and implements the void
 * withTimeLimit and sleepFor on a one-shot latch. reportError copies the hook under the mutex and
 * calls it after releasing it, so a hook that calls setErrorHook does not deadlock on the
 * non-recursive mutex.
 */
#include "kelvra/async/task.h"
#include "kelvra/system/log.h"

#include <mutex>
#include <string>

namespace kelvra::async {

namespace {

std::mutex hookMutex;
ErrorHook &hookSlot()
{
    // A function-local static, built on first use.
    static ErrorHook hook;
    return hook;
}

} // namespace

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void setErrorHook(ErrorHook hook)
{
    std::lock_guard lock(hookMutex);
    hookSlot() = std::move(hook);
}

void reportError(std::exception_ptr error)
{
    ErrorHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = hookSlot();
    }
    if (hook) {
        hook(error);
        return;
    }
    log::printLine("Unhandled error in detached work: " + describe(error));
}

QCoro::Task<bool> withTimeLimit(TimerSource &timers, std::chrono::milliseconds limit, QCoro::Task<> work)
{
    auto latch = detail::Latch<bool>::create();
    // If the work finishes before the timer exists, the latch already holds true and the timer's
    // later resolve(false) is ignored, since the first resolve wins.
    detail::forwardInto(std::move(work), latch, [](detail::Unit) { return true; });
    auto timer = timers.singleShot(limit, [latch] { latch->resolve(false); });
    co_return co_await latch->wait();
}

QCoro::Task<> sleepFor(TimerSource &timers, std::chrono::milliseconds delay)
{
    auto latch = detail::Latch<detail::Unit>::create();
    auto timer = timers.singleShot(delay, [latch] { latch->resolve(detail::Unit {}); });
    co_await latch->wait();
}

} // namespace kelvra::async
