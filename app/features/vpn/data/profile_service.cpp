#include "vpn/data/profile_service.h"

#include "kelvra/system/preferences.h"
#include "vpn/data/profiles_contract.h"

namespace kelvra::vpn {

ProfileService::ProfileService(BackendClient &client, Preferences &preferences, TimeZoneProvider timeZone)
    : imported_(preferences)
    , client_(client)
    , preferences_(preferences)
    , timeZone_(std::move(timeZone))
{
}

std::optional<std::string> ProfileService::token() const
{
    return preferences_.getString(tokenKey);
}

QCoro::Task<std::optional<std::string>> ProfileService::ensureRegistered()
{
    if (auto stored = token(); stored && !stored->empty()) {
        co_return stored;
    }
    co_return co_await registration_.run([this] { return registerDevice(); });
}

QCoro::Task<std::optional<std::string>> ProfileService::registerDevice()
{
    try {
        BackendRequest request;
        request.method = "POST";
        request.path = "/v1/devices";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = Json {{"platform", "macos"}, {"model", "morvane"}};
        const auto response = co_await client_.send(std::move(request));
        if (!isSuccessStatus(response.status)) {
            co_return std::nullopt;
        }
        const auto body = bodyAsJson(response);
        if (!body || !body->is_object()) {
            co_return std::nullopt;
        }
        auto found = body->find("token");
        if (found == body->end() || found->is_null()) {
            co_return std::nullopt;
        }
        if (!found->is_string()) {
            co_return std::nullopt;
        }
        auto issued = found->get<std::string>();
        if (issued.empty()) {
            co_return std::nullopt;
        }
        preferences_.setString(tokenKey, issued);
        co_return issued;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::vector<TransportProfile>> ProfileService::fetchProfiles()
{
    auto profiles = co_await fetchBackendProfiles();
    for (auto &profile : imported_.profiles()) {
        profiles.push_back(std::move(profile));
    }
    co_return profiles;
}

QCoro::Task<std::vector<TransportProfile>> ProfileService::fetchBackendProfiles()
{
    const auto deviceToken = co_await ensureRegistered();
    if (!deviceToken) {
        co_return cachedProfiles();
    }
    try {
        BackendRequest request;
        request.method = "GET";
        request.path = "/v1/vpn/profiles";
        request.query = {{"tz", timeZone_ ? timeZone_() : std::string()}, {"p", "macos"}};
        request.headers = {{"Authorization", "Bearer " + *deviceToken}};
        const auto response = co_await client_.send(std::move(request));
        if (!isSuccessStatus(response.status) || !response.body) {
            co_return cachedProfiles();
        }
        const std::string text = std::holds_alternative<std::string>(*response.body)
            ? std::get<std::string>(*response.body)
            : std::get<Json>(*response.body).dump();
        const auto parsed = ProfilesResponse::parse(text);
        updateJson_.set(parsed.update);
        auto profiles = parsed.transportProfiles();
        if (!profiles.empty()) {
            preferences_.setString(cacheKey, text);
        }
        co_return profiles;
    } catch (...) {
        co_return cachedProfiles();
    }
}

std::vector<TransportProfile> ProfileService::cachedProfiles() const
{
    const auto cached = preferences_.getString(cacheKey);
    if (!cached || cached->empty()) {
        return {};
    }
    try {
        return ProfilesResponse::parse(*cached).transportProfiles();
    } catch (...) {
        return {};
    }
}

} // namespace kelvra::vpn
