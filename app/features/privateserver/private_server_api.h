#pragma once

// Servers that other users share with this device: redeeming an invite code, listing and
// removing them at the backend. Nothing here registers the device or throws to its caller.

#include "features/vpn/data/rest_body.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::privateserver {

struct PrivateServer {
    std::string tag; // the server's key at the backend, never empty
    std::string label;

    bool operator==(const PrivateServer &) const = default;

    // Nothing unless a JSON object with a non-empty text "tag".
    static std::optional<PrivateServer> fromJson(const vpn::Json &value);
};

enum class PrivateAddResult { added, invalid, notRegistered, unreachable };

struct PrivateAddOutcome {
    PrivateAddResult result = PrivateAddResult::unreachable;
    std::optional<PrivateServer> server; // only with added
};

class PrivateServerApi {
public:
    // The stored device token, or nothing; it never registers.
    using TokenProvider = std::function<std::optional<std::string>()>;

    // The client must outlive the api.
    PrivateServerApi(vpn::RestClient &client, TokenProvider token);

    QCoro::Task<std::vector<PrivateServer>> list();
    QCoro::Task<PrivateAddOutcome> add(std::string code, std::string label);
    QCoro::Task<bool> remove(std::string tag);

private:
    std::optional<std::string> currentToken() const;
    static vpn::RestRequest withHeaders(vpn::RestRequest request, const std::string &token);

    vpn::RestClient &client_;
    TokenProvider token_;
};

} // namespace kelvra::privateserver
