/*
 * Reads a backend response body as JSON, passing an already-decoded body through and parsing a
 * text body without exceptions, so unparsable text gives nothing.
 */
#include "vpn/data/backend_client.h"

namespace kelvra::vpn {

std::optional<Json> bodyAsJson(const BackendResponse &response)
{
    if (!response.body) {
        return std::nullopt;
    }
    // The variant holds either decoded JSON or raw text, so when it is not JSON, std::get on the
    // string alternative cannot throw.
    if (const auto *json = std::get_if<Json>(&*response.body)) {
        return *json;
    }
    const auto &text = std::get<std::string>(*response.body);
    // With exceptions off, bad text yields a discarded value rather than throwing, which is then
    // mapped to nothing.
    Json decoded = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace kelvra::vpn
