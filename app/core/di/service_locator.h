#pragma once

// The UI layer's one registry of long-lived services, keyed by type (and an optional instance
// name). Each key is registered once and never replaced or removed.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace kelvra::app {

class ServiceLocator {
public:
    struct Key {
        std::type_index type;
        std::string instanceName;
        auto operator<=>(const Key &other) const = default;
    };

    template <typename T> void registerSingleton(std::shared_ptr<T> service, std::string instanceName = {})
    {
        Key key {std::type_index(typeid(T)), std::move(instanceName)};
        if (services_.contains(key)) {
            throw std::logic_error(std::string("service registered twice: ") + typeid(T).name());
        }
        services_.emplace(key, std::static_pointer_cast<void>(std::move(service)));
        order_.push_back(key);
    }

    // Throws std::out_of_range when the service is not registered.
    template <typename T> std::shared_ptr<T> get(const std::string &instanceName = {}) const
    {
        auto it = services_.find(Key {std::type_index(typeid(T)), instanceName});
        if (it == services_.end()) {
            throw std::out_of_range(std::string("service not registered: ") + typeid(T).name());
        }
        return std::static_pointer_cast<T>(it->second);
    }

    template <typename T> bool isRegistered(const std::string &instanceName = {}) const
    {
        return services_.contains(Key {std::type_index(typeid(T)), instanceName});
    }

    // The keys in the order they were registered.
    const std::vector<Key> &registrationOrder() const { return order_; }

private:
    std::map<Key, std::shared_ptr<void>> services_;
    std::vector<Key> order_;
};

} // namespace kelvra::app
