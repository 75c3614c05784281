#include "vpn_data_wiring.h"

#include "vpn/data/profiles_contract.h"

#include <QUrlQuery>

namespace kelvra::app {

QCoro::Task<vpn::BackendResponse> RestBackendClient::send(vpn::BackendRequest request)
{
    network::RestRequest rest;
    rest.method = QByteArray::fromStdString(request.method);
    QUrl url(QString::fromStdString(request.path));
    if (!request.query.empty()) {
        QUrlQuery query;
        for (const auto &[name, value] : request.query) {
            query.addQueryItem(QString::fromStdString(name), QString::fromStdString(value));
        }
        url.setQuery(query);
    }
    rest.url = url;
    for (const auto &[name, value] : request.headers) {
        network::setHeader(rest.headers, QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (request.body) {
        rest.body = *request.body;
    }
    const auto response = co_await rest_->send(std::move(rest));
    vpn::BackendResponse answer;
    answer.status = response.status;
    if (!response.text.empty()) {
        auto json = nlohmann::ordered_json::parse(response.text, nullptr, false);
        if (response.isSuccessful() && !json.is_discarded()) {
            answer.body = std::move(json);
        } else {
            answer.body = response.text;
        }
    }
    co_return answer;
}

ServerProfile toServerProfile(const vpn::TransportProfile &profile)
{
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
    : client_(std::make_shared<RestBackendClient>(std::move(rest)))
    , preferences_(std::move(preferences))
    , service_(std::make_unique<vpn::ProfileService>(*client_, *preferences_, std::move(timeZone)))
{
}

QCoro::Task<std::vector<ServerProfile>> VpnProfileSource::fetchProfiles()
{
    co_return converted(co_await service_->fetchProfiles());
}

std::vector<ServerProfile> VpnProfileSource::cachedProfiles() const
{
    try {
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
