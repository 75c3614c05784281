/*
 * Trims the report, refuses an empty one as failed, and looks up the device token without ever
 * registering. It then posts the text as a JSON body field with the token as bearer. A missing,
 * empty or throwing token gives notRegistered before any request is made; a non-success response
 * or any exception gives failed.
 */
#include "features/support/support_report_api.h"

#include <nlohmann/json.hpp>

namespace kelvra::support {

using app::network::RestRequest;

namespace {

std::string trimmed(const std::string &text)
{
    // Text made only of spaces, tabs and line breaks yields an empty string, which send treats as
    // failed.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

SupportReportApi::SupportReportApi(app::network::RestClient &client, TokenProvider token)
    : client_(client)
    , token_(std::move(token))
{
}

QCoro::Task<SupportSendResult> SupportReportApi::send(std::string body)
{
    const std::string text = trimmed(body);
    if (text.empty()) {
        co_return SupportSendResult::failed;
    }
    std::optional<std::string> token;
    try {
        token = token_ ? token_() : std::nullopt;
    } catch (...) {
        token.reset();
    }
    // An empty token is handled like a missing one, so no request goes out.
    if (!token || token->empty()) {
        co_return SupportSendResult::notRegistered;
    }
    try {
        auto request = RestRequest::post(QStringLiteral("/v1/support/report"),
            nlohmann::ordered_json {{"body",
                text}}).withBearer(*token);
        app::network::setHeader(request.headers, "Content-Type", "application/json");
        const auto response = co_await client_.send(std::move(request));
        co_return response.isSuccessful() ? SupportSendResult::sent : SupportSendResult::failed;
    } catch (...) {
        co_return SupportSendResult::failed;
    }
}

} // namespace kelvra::support
