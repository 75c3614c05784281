/*
 * Supplies the list of connectable servers. A live fetch needs a device token, which comes from
 * the preferences or from one registration request whose result is stored there. A good live
 * answer is written back to the preferences as the profile cache and publishes its "update" member
 * through a change notifier. A missing token, transport error, non-2xx status, empty body or
 * contract error in the answer all fall back to parsing the cache. Imported servers are always
 * appended after the backend part.
 */
#include "features/vpn/data/profile_service.h"

#include "core/preference_keys.h"
#include "features/vpn/data/profiles_contract.h"
#include "kelvra/system/preferences.h"

namespace kelvra::vpn {

ProfileService::ProfileService(RestClient &client, Preferences &preferences, TimeZoneProvider timeZone)
    : imported_(preferences)
    , client_(client)
    , preferences_(preferences)
    , timeZone_(std::move(timeZone))
{
}

std::optional<std::string> ProfileService::token() const
{
    return preferences_.getString(app::preference_keys::deviceToken);
}

QCoro::Task<std::optional<std::string>> ProfileService::ensureRegistered()
{
    // An empty stored token counts as no token, so the device registers again.
    if (auto stored = token(); stored && !stored->empty()) {
        co_return stored;
    }
    // The single-flight wrapper lets concurrent callers share one registerDevice coroutine instead
    // of each posting to /v1/devices.
    co_return co_await registration_.run([this] { return registerDevice(); });
}

QCoro::Task<std::optional<std::string>> ProfileService::registerDevice()
{
    // Any thrown error, including a transport failure from send, ends as no token, so callers only
    // ever see a value or nothing.
    try {
        auto request
            = RestRequest::post(QStringLiteral("/v1/devices"), Json {{"platform", "macos"}, {"model", "morvane"}});
        kelvra::app::network::setHeader(request.headers, "Content-Type", "application/json");
        const auto response = co_await client_.send(std::move(request));
        if (!response.isSuccessful()) {
            co_return std::nullopt;
        }
        const auto body = bodyAsJson(response);
        if (!body || !body->is_object()) {
            co_return std::nullopt;
        }
        auto found = body->find("token");
        // An absent, null, non-string or empty token each give nothing and leave the stored
        // preference untouched; only a non-empty text is persisted.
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
        preferences_.setString(app::preference_keys::deviceToken, issued);
        co_return issued;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::vector<TransportProfile>> ProfileService::fetchProfiles()
{
    auto profiles = co_await fetchBackendProfiles();
    // Imported profiles are appended even when the backend part came from the cache or is empty.
    for (auto &profile : imported_.profiles()) {
        profiles.push_back(std::move(profile));
    }
    co_return profiles;
}

QCoro::Task<std::vector<TransportProfile>> ProfileService::fetchBackendProfiles()
{
    // Without a token there is no request: the cached answer is used directly.
    const auto deviceToken = co_await ensureRegistered();
    if (!deviceToken) {
        co_return cachedProfiles();
    }
    try {
        // A missing provider sends an empty "tz" value rather than omitting the parameter.
        const QString timeZone = QString::fromStdString(timeZone_ ? timeZone_() : std::string());
        auto request = RestRequest::get(QStringLiteral("/v1/vpn/profiles"))
                           .withQuery(QStringLiteral("tz"), timeZone)
                           .withQuery(QStringLiteral("p"), QStringLiteral("macos"))
                           .withBearer(*deviceToken);
        const auto response = co_await client_.send(std::move(request));
        if (!response.isSuccessful() || !hasBody(response)) {
            co_return cachedProfiles();
        }
        // The answer exactly as it came is what the cache keeps.
        const std::string &text = response.text;
        const auto parsed = ProfilesResponse::parse(text);
        // The update member is published before the profile check, so an answer with no usable
        // profiles still updates listeners.
        updateJson_.set(parsed.update);
        auto profiles = parsed.transportProfiles();
        // An answer whose entries were all dropped is returned but does not replace a cache that
        // may hold usable profiles.
        if (!profiles.empty()) {
            preferences_.setString(app::preference_keys::profilesCache, text);
        }
        co_return profiles;
    } catch (...) {
        co_return cachedProfiles();
    }
}

std::vector<TransportProfile> ProfileService::cachedProfiles() const
{
    const auto cached = preferences_.getString(app::preference_keys::profilesCache);
    if (!cached || cached->empty()) {
        return {};
    }
    try {
        // The cache goes through the same contract checks as a live answer; a cached answer that
        // now fails them yields an empty list.
        return ProfilesResponse::parse(*cached).transportProfiles();
    } catch (...) {
        return {};
    }
}

} // namespace kelvra::vpn
