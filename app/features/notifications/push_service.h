#pragma once

// Push: registers the messaging service's token with the backend, asks once for permission to
// notify, and turns an opened message into a destination of the app shell.
//
// This computer has no push service: the messaging service gives no token (so nothing is
// registered), no message ever arrives, and a permission request answers "denied" without
// asking anyone.

#include "core/network/rest_client.h"
#include "kelvra/cloud/cloud_services.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::notifications {

enum class PushDestination { home, servers, settings };

// The data field "route": "servers" and "settings" (exactly), anything else home.
PushDestination destinationFromPayload(const std::map<std::string, std::string> &data);
// "home", "servers" or "settings".
std::string routeName(PushDestination destination);

enum class AuthorizationStatus { authorized, denied, notDetermined, provisional };

struct PushMessage {
    std::map<std::string, std::string> data;
};

// What the push service needs of a messaging service.
class PushMessaging {
public:
    virtual ~PushMessaging() = default;
    virtual QCoro::Task<std::optional<std::string>> token() = 0;
    virtual QCoro::Task<AuthorizationStatus> requestPermission() = 0;
    // The message that launched the application, if any.
    virtual QCoro::Task<std::optional<PushMessage>> initialMessage() = 0;
    virtual void onTokenRefresh(std::function<void(std::string)> listener) = 0;
    virtual void onMessageOpened(std::function<void(PushMessage)> listener) = 0;
};

// The messaging service of the cloud services. Their messaging has neither token refreshes nor
// opened messages; a refused permission is "denied".
class CloudPushMessaging final : public PushMessaging {
public:
    explicit CloudPushMessaging(std::shared_ptr<cloud::Messaging> messaging);

    QCoro::Task<std::optional<std::string>> token() override;
    QCoro::Task<AuthorizationStatus> requestPermission() override;
    QCoro::Task<std::optional<PushMessage>> initialMessage() override;
    void onTokenRefresh(std::function<void(std::string)>) override { }
    void onMessageOpened(std::function<void(PushMessage)>) override { }

private:
    std::shared_ptr<cloud::Messaging> messaging_;
};

class PushService {
public:
    struct Providers {
        std::function<std::optional<std::string>()> deviceToken;
        std::function<std::string()> timeZone;
        std::function<std::string()> platform;
        // Test-and-set of a boolean preference: true when it was already set.
        std::function<QCoro::Task<bool>(std::string)> markOnce;
    };

    static constexpr const char *permissionAskedKey = "kelvra.push.permission_asked";

    // The client must outlive the service.
    PushService(app::network::RestClient &client, Providers providers, std::shared_ptr<PushMessaging> messaging);

    // Set by the start-up: where an opened message leads.
    std::function<void(PushDestination)> onOpened;

    // Subscribes (once each), handles the launch message and registers the current token.
    QCoro::Task<> start();
    // Asks for permission the first time only; nothing on every later call or on failure.
    QCoro::Task<std::optional<AuthorizationStatus>> requestPermissionOnce();

private:
    void handleOpened(const PushMessage &message);
    QCoro::Task<> registerCurrentToken();
    QCoro::Task<> registerToken(std::string pushToken);

    app::network::RestClient &client_;
    Providers providers_;
    std::shared_ptr<PushMessaging> messaging_;
    bool tokenSubscribed_ = false;
    bool openedSubscribed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::notifications
