#pragma once

#include <utility>

namespace kelvra {

// Runs an action when it leaves its scope, unless dismissed first: the roll-back of a set-up of
// several steps, kept only when the last step succeeded.
//
//     ScopeGuard undo([&] { tearDown(); });
//     if (!stepOne() || !stepTwo()) {
//         return false; // tearDown() runs
//     }
//     undo.dismiss();
template <typename Action> class ScopeGuard {
public:
    explicit ScopeGuard(Action action)
        : action_(std::move(action))
    {
    }
    ~ScopeGuard()
    {
        if (armed_) {
            action_();
        }
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

} // namespace kelvra
