#pragma once

// Sends the support report the user read and agreed to, exactly as shown (trimmed), to the
// backend.

#include "core/network/rest_client.h"

#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::support {

enum class SupportSendResult { sent, notRegistered, failed };

class SupportReportApi {
public:
    // The stored device token, or nothing; it never registers.
    using TokenProvider = std::function<std::optional<std::string>()>;

    // The client must outlive the api.
    SupportReportApi(app::network::RestClient &client, TokenProvider token);

    // Never throws.
    QCoro::Task<SupportSendResult> send(std::string body);

private:
    app::network::RestClient &client_;
    TokenProvider token_;
};

} // namespace kelvra::support
