#pragma once

// The VPN data layer's services on the start-up's slots: the profile service over the default
// REST client, its imported servers, and its profiles in the start-up's terms.

#include "app/service_slots.h"
#include "core/network/rest_client.h"
#include "features/vpn/data/profile_service.h"
#include "kelvra/system/preferences.h"

#include <memory>

namespace kelvra::app {

ServerProfile toServerProfile(const vpn::TransportProfile &profile);

class VpnProfileSource final : public ProfileSource {
public:
    VpnProfileSource(std::shared_ptr<network::RestClient> rest, std::shared_ptr<Preferences> preferences,
        vpn::ProfileService::TimeZoneProvider timeZone);

    QCoro::Task<std::vector<ServerProfile>> fetchProfiles() override;
    std::vector<ServerProfile> cachedProfiles() const override;
    std::optional<std::string> deviceToken() const override { return service_->token(); }

    vpn::ProfileService &service() { return *service_; }

private:
    std::shared_ptr<network::RestClient> rest_;
    std::shared_ptr<Preferences> preferences_;
    std::unique_ptr<vpn::ProfileService> service_;
};

class VpnImportedServers final : public ImportedServerSource {
public:
    explicit VpnImportedServers(std::shared_ptr<VpnProfileSource> profiles)
        : profiles_(std::move(profiles))
    {
    }
    std::vector<ServerProfile> profiles() const override;

private:
    std::shared_ptr<VpnProfileSource> profiles_;
};

} // namespace kelvra::app
