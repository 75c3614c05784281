#pragma once

#include "core/network/relay/relay_ports.h"
#include "kelvra/system/preferences.h"

namespace kelvra::app::relay {

// Keeps the relay records as one text preference.
class PrefsRelayStore final : public RelayStore {
public:
    PrefsRelayStore(std::shared_ptr<Preferences> preferences, std::string key);
    std::optional<std::string> read() override;
    QCoro::Task<> write(std::string text) override;

private:
    std::shared_ptr<Preferences> preferences_;
    std::string key_;
};

} // namespace kelvra::app::relay
