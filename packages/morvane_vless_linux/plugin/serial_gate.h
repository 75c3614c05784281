#pragma once

// Runs awaited operations one at a time, in the order they asked: acquire() resumes when every
// earlier holder has released. Single-threaded: use it on one event loop.

#include <coroutine>
#include <deque>
#include <memory>

namespace morvane_vless_linux {

class SerialGate {
    struct State {
        bool held = false;
        std::deque<std::coroutine_handle<>> waiting;
    };

public:
    // Releases the gate when it goes out of scope.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<State> state)
            : state_(std::move(state))
        {
        }
        Hold(Hold &&other) noexcept = default;
        Hold &operator=(Hold &&) = delete;
        Hold(const Hold &) = delete;
        ~Hold()
        {
            if (!state_) {
                return;
            }
            if (state_->waiting.empty()) {
                state_->held = false;
                return;
            }
            auto next = state_->waiting.front();
            state_->waiting.pop_front();
            next.resume(); // the gate passes straight to the next waiter
        }

    private:
        std::shared_ptr<State> state_;
    };

    auto acquire()
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready()
            {
                if (state->held) {
                    return false;
                }
                state->held = true;
                return true;
            }
            void await_suspend(std::coroutine_handle<> handle) { state->waiting.push_back(handle); }
            Hold await_resume() { return Hold(state); }
        };
        return Awaiter {state_};
    }

    bool held() const { return state_->held; }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace morvane_vless_linux
