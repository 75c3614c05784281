/*
 * Presents the VPN profile service to the start-up as lists of ServerProfile. VpnProfileSource
 * owns the service, builds it over the REST client and preferences it keeps alive, and converts
 * both fetched and cached transport profiles. VpnImportedServers reads the imported servers
 * through a shared VpnProfileSource.
 */
#include "app/vpn_data_wiring.h"

#include "features/vpn/data/profiles_contract.h"

namespace kelvra::app {

ServerProfile toServerProfile(const vpn::TransportProfile &profile)
{
    // An unset region or SNI becomes "". The fields are positional, so their order must follow
    // ServerProfile's declaration.
    return ServerProfile {profile.id, std::string(vpn::kindName(profile.kind)), profile.region.value_or(""),
        profile.isPrivate, profile.label, profile.host, profile.sni.value_or(""), profile.config};
}

namespace {

std::vector<ServerProfile> converted(const std::vector<vpn::TransportProfile> &profiles)
{
    std::vector<ServerProfile> result;
    result.reserve(profiles.size());
    for (const auto &profile : profiles) {
        result.push_back(toServerProfile(profile));
    }
    return result;
}

} // namespace

VpnProfileSource::VpnProfileSource(std::shared_ptr<network::RestClient> rest, std::shared_ptr<Preferences> preferences,
    vpn::ProfileService::TimeZoneProvider timeZone)
    : rest_(std::move(rest))
    , preferences_(std::move(preferences))
    , service_(std::make_unique<vpn::ProfileService>(*rest_, *preferences_, std::move(timeZone)))
{
}

QCoro::Task<std::vector<ServerProfile>> VpnProfileSource::fetchProfiles()
{
    co_return converted(co_await service_->fetchProfiles());
}

std::vector<ServerProfile> VpnProfileSource::cachedProfiles() const
{
    try {
        // The cache is read straight from preferences under the service's key. Missing or empty
        // text yields an empty list without parsing.
        if (auto text = preferences_->getString(vpn::ProfileService::cacheKey); text && !text->empty()) {
            return converted(vpn::ProfilesResponse::parse(*text).transportProfiles());
        }
    } catch (...) {
        // A damaged cache holds nothing usable.
    }
    return {};
}

std::vector<ServerProfile> VpnImportedServers::profiles() const
{
    return converted(profiles_->service().importedServers().profiles());
}

} // namespace kelvra::app
