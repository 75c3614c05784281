#pragma once

// Runs a coroutine task to its end on a nested Qt event loop and hands back its value or
// rethrows its error (QCoro 0.8's waitFor never returns when the task throws). A task that has
// not ended after `limit` of real time fails the test with std::runtime_error instead of hanging.

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>

namespace kelvra::testing {

template <typename T> T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        bool done = false;
        QEventLoop *loop = nullptr;
    };
    // Shared with the driver, so a task that ends after the limit still writes somewhere valid.
    auto outcome = std::make_shared<Outcome>();
    auto driver = [](QCoro::Task<T> work, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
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
        if (out->loop != nullptr) {
            out->loop->quit();
        }
    };
    auto running = driver(std::move(task), outcome);
    if (!outcome->done) {
        QEventLoop loop;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
        watchdog.start(limit);
        outcome->loop = &loop;
        loop.exec();
        outcome->loop = nullptr;
        if (!outcome->done) {
            throw std::runtime_error("the task did not finish in time");
        }
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

} // namespace kelvra::testing
