/*
 * Maps opened-message payloads to shell destinations and adapts the cloud messaging service to
 * PushMessaging. PushService's start subscribes to token refreshes and opened messages, routes the
 * launch message, then registers the current token. requestPermissionOnce asks only while a
 * persisted flag is unset, then registers the token. Registration posts the push token, platform
 * and time zone under the device's bearer token, and sends nothing when either token is missing.
 * Failures in these paths are swallowed.
 */
#include "features/notifications/push_service.h"

#include "kelvra/async/task.h"

#include <nlohmann/json.hpp>

namespace kelvra::notifications {

using app::network::RestRequest;

PushDestination destinationFromPayload(const std::map<std::string, std::string> &data)
{
    const auto route = data.find("route");
    if (route == data.end()) {
        return PushDestination::home;
    }
    // Matches are exact and case-sensitive, so "Servers" falls through to home.
    if (route->second == "servers") {
        return PushDestination::servers;
    }
    if (route->second == "settings") {
        return PushDestination::settings;
    }
    return PushDestination::home;
}

std::string routeName(PushDestination destination)
{
    switch (destination) {
    case PushDestination::servers:
        return "servers";
    case PushDestination::settings:
        return "settings";
    case PushDestination::home:
        // The switch breaks here so the function still returns "home" for any value outside the
        // enum.
        break;
    }
    return "home";
}

CloudPushMessaging::CloudPushMessaging(std::shared_ptr<cloud::Messaging> messaging)
    : messaging_(std::move(messaging))
{
}

QCoro::Task<std::optional<std::string>> CloudPushMessaging::token()
{
    co_return messaging_ ? messaging_->token() : std::nullopt;
}

QCoro::Task<AuthorizationStatus> CloudPushMessaging::requestPermission()
{
    if (!messaging_) {
        co_return AuthorizationStatus::denied;
    }
    const bool granted = co_await messaging_->requestPermission();
    co_return granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
}

QCoro::Task<std::optional<PushMessage>> CloudPushMessaging::initialMessage()
{
    // The cloud messaging exposes no launch message, so this result is always empty.
    co_return std::nullopt;
}

PushService::PushService(
    app::network::RestClient &client, Providers providers, std::shared_ptr<PushMessaging> messaging)
    : client_(client)
    , providers_(std::move(providers))
    , messaging_(std::move(messaging))
{
}

QCoro::Task<> PushService::start()
{
    // The listeners capture this. The weak pointer to alive_ expires when the service is
    // destroyed, so a late callback then does nothing.
    std::weak_ptr<bool> alive = alive_;
    // These flags make repeated start calls subscribe once each. The launch message and token
    // registration still run on every call.
    if (!tokenSubscribed_) {
        tokenSubscribed_ = true;
        messaging_->onTokenRefresh([this, alive](std::string token) {
            if (!alive.expired()) {
                async::detach(registerToken(std::move(token)));
            }
        });
    }
    if (!openedSubscribed_) {
        openedSubscribed_ = true;
        messaging_->onMessageOpened([this, alive](const PushMessage &message) {
            if (!alive.expired()) {
                handleOpened(message);
            }
        });
    }
    const auto launchMessage = co_await messaging_->initialMessage();
    if (launchMessage) {
        handleOpened(*launchMessage);
    }
    co_await registerCurrentToken();
}

void PushService::handleOpened(const PushMessage &message)
{
    if (onOpened) {
        onOpened(destinationFromPayload(message.data));
    }
}

QCoro::Task<std::optional<AuthorizationStatus>> PushService::requestPermissionOnce()
{
    try {
        // The flag is set before asking, so a request that throws afterwards still counts as
        // asked.
        const bool alreadyAsked = co_await providers_.markOnce(permissionAskedKey);
        if (alreadyAsked) {
            co_return std::nullopt;
        }
        const AuthorizationStatus status = co_await messaging_->requestPermission();
        // A granted permission may now yield a token, so registration is retried straight away.
        co_await registerCurrentToken();
        co_return status;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<> PushService::registerCurrentToken()
{
    try {
        const auto token = co_await messaging_->token();
        if (!token || token->empty()) {
            co_return;
        }
        co_await registerToken(*token);
    } catch (...) {
        // Push failures are never the user's business.
    }
}

QCoro::Task<> PushService::registerToken(std::string pushToken)
{
    try {
        // Without the device's backend token there is no bearer to send, so nothing is posted.
        const auto deviceToken = providers_.deviceToken ? providers_.deviceToken() : std::nullopt;
        if (!deviceToken || deviceToken->empty()) {
            co_return;
        }
        // ordered_json keeps insertion order, so the body reads token, platform, timeZone.
        nlohmann::ordered_json body;
        body["token"] = pushToken;
        // A missing provider sends an empty string.
        body["platform"] = providers_.platform ? providers_.platform() : std::string();
        body["timeZone"] = providers_.timeZone ? providers_.timeZone() : std::string();
        auto request = RestRequest::post(QStringLiteral("/v1/devices/push"), std::move(body)).withBearer(*deviceToken);
        app::network::setHeader(request.headers, "Content-Type", "application/json");
        // The response is ignored; only a thrown failure reaches the catch.
        co_await client_.send(std::move(request));
    } catch (...) {
        // Swallowed: the next refresh or permission grant registers again.
    }
}

} // namespace kelvra::notifications
