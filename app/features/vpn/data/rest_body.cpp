#include "features/vpn/data/rest_body.h"

namespace kelvra::vpn {

std::optional<Json> bodyAsJson(const RestResponse &response)
{
    if (!hasBody(response)) {
        return std::nullopt;
    }
    if (!response.body.is_string() && !response.body.is_null()) {
        return response.body;
    }
    const std::string &text = response.body.is_string() ? response.body.get_ref<const std::string &>() : response.text;
    Json decoded = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace kelvra::vpn
