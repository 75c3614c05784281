/*
 * Stores the relay records as one string preference under a fixed key. It reads the string back as
 * it is and turns a refused write into an exception.
 */
#include "core/network/relay/prefs_relay_store.h"

#include <stdexcept>

namespace kelvra::app::relay {

PrefsRelayStore::PrefsRelayStore(std::shared_ptr<Preferences> preferences, std::string key)
    : preferences_(std::move(preferences))
    , key_(std::move(key))
{
}

std::optional<std::string> PrefsRelayStore::read()
{
    return preferences_->getString(key_);
}

QCoro::Task<> PrefsRelayStore::write(std::string text)
{
    if (!preferences_->setString(key_, std::move(text))) {
        throw std::runtime_error("relay records could not be stored");
    }
    co_return;
}

} // namespace kelvra::app::relay
