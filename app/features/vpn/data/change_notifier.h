#pragma once

// A value holder that tells its listeners when the value changes.

#include <functional>
#include <map>

namespace kelvra::vpn {

template <typename T> class ChangeNotifier {
public:
    using Listener = std::function<void(const T &)>;

    explicit ChangeNotifier(T initial = T())
        : value_(std::move(initial))
    {
    }

    const T &value() const { return value_; }

    // Listeners hear only real changes.
    void set(T value)
    {
        if (value == value_) {
            return;
        }
        value_ = std::move(value);
        auto listeners = listeners_;
        for (const auto &[id, listener] : listeners) {
            listener(value_);
        }
    }

    int listen(Listener listener)
    {
        const int id = nextId_++;
        listeners_.emplace(id, std::move(listener));
        return id;
    }
    void unlisten(int id) { listeners_.erase(id); }

private:
    T value_;
    int nextId_ = 1;
    std::map<int, Listener> listeners_;
};

} // namespace kelvra::vpn
