#pragma once

// A stream of values that any number of listeners hear, each value as it is published. A
// listener stays attached while its Subscription lives; one that is dropped while a value is being
// delivered hears nothing more, and one that is added then hears only later values.

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kelvra::vpn {

template <typename T> class Broadcast {
    struct Listeners {
        int nextId = 1;
        std::map<int, std::shared_ptr<std::function<void(const T &)>>> byId;
    };

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        Subscription(Subscription &&other) noexcept
            : listeners_(std::move(other.listeners_))
            , id_(other.id_)
        {
            other.listeners_.reset();
        }
        Subscription &operator=(Subscription &&other) noexcept
        {
            if (this != &other) {
                cancel();
                listeners_ = std::move(other.listeners_);
                id_ = other.id_;
                other.listeners_.reset();
            }
            return *this;
        }
        ~Subscription() { cancel(); }

        void cancel()
        {
            if (auto listeners = listeners_.lock()) {
                listeners->byId.erase(id_);
            }
            listeners_.reset();
        }

    private:
        friend class Broadcast;
        Subscription(std::weak_ptr<Listeners> listeners, int id)
            : listeners_(std::move(listeners))
            , id_(id)
        {
        }

        std::weak_ptr<Listeners> listeners_;
        int id_ = 0;
    };

    [[nodiscard]] Subscription listen(std::function<void(const T &)> listener)
    {
        const int id = listeners_->nextId++;
        listeners_->byId.emplace(id, std::make_shared<std::function<void(const T &)>>(std::move(listener)));
        return Subscription(listeners_, id);
    }

    void publish(const T &value)
    {
        auto keepAlive = listeners_;
        std::vector<int> ids;
        ids.reserve(keepAlive->byId.size());
        for (const auto &[id, listener] : keepAlive->byId) {
            ids.push_back(id);
        }
        for (int id : ids) {
            auto found = keepAlive->byId.find(id);
            if (found == keepAlive->byId.end()) {
                continue;
            }
            auto listener = found->second;
            (*listener)(value);
        }
    }

private:
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

} // namespace kelvra::vpn
