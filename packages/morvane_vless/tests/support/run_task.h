#pragma once

// Runs a coroutine whose awaits all resolve at once (fakes that answer synchronously) and
// hands back its value or rethrows its error.

#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>

namespace testing_support {

template <typename T> T runTask(QCoro::Task<T> task)
{
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        bool done = false;
    } outcome;
    auto driver = [](QCoro::Task<T> work, Outcome *out) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                out->value.emplace(true);
            } else {
                out->value.emplace(co_await std::move(work));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    };
    auto running = driver(std::move(task), &outcome);
    if (!outcome.done) {
        std::terminate(); // a fake that should answer at once did not
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

} // namespace testing_support
