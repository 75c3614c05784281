#pragma once

// The backend's sharing calls: this device's sharing assignment, its invitations and its
// emergency links. Nothing here throws to its caller; without a device token nothing is sent.

#include "features/sharing/sharing_models.h"

#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::sharing {

class SharingApi {
public:
    // The stored device token, or nothing; it never registers.
    using TokenProvider = std::function<std::optional<std::string>()>;

    // The client must outlive the api.
    SharingApi(vpn::RestClient &client, TokenProvider token);
    virtual ~SharingApi() = default;

    virtual QCoro::Task<SharingOutcome> status();
    virtual QCoro::Task<SharingOutcome> start(std::string region);
    virtual QCoro::Task<SharingOutcome> stop();

    // Nothing when the backend could not be reached.
    virtual QCoro::Task<std::optional<std::vector<Invite>>> invites();
    // Empty when the backend could not be reached.
    virtual QCoro::Task<std::vector<ShareLink>> links();
    virtual QCoro::Task<std::optional<Invite>> createInvite();
    virtual QCoro::Task<std::optional<ShareLink>> createLink();
    virtual QCoro::Task<bool> revokeInvite(std::string id);
    virtual QCoro::Task<bool> revokeLink(std::string id);

private:
    std::optional<std::string> currentToken() const;
    QCoro::Task<SharingOutcome> provider(vpn::RestRequest request);
    // An empty object for 204, the decoded body for another 2xx, nothing otherwise.
    QCoro::Task<std::optional<Json>> listCall(vpn::RestRequest request);
    // A withdrawal: true when anything came back (204, or a 2xx with any body, JSON or not).
    QCoro::Task<bool> withdrawCall(vpn::RestRequest request);

    vpn::RestClient &client_;
    TokenProvider token_;
};

} // namespace kelvra::sharing
