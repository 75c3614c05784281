/*
 * Turns a REST response into JSON: an answer with empty raw text gives nothing, an already decoded
 * non-text body is returned as is, and otherwise the body string or raw text is parsed.
 */
#include "features/vpn/data/rest_body.h"

#include "kelvra/system/bounded_json.h"

namespace kelvra::vpn {

std::optional<Json> bodyAsJson(const RestResponse &response)
{
    if (!hasBody(response)) {
        return std::nullopt;
    }
    // A decoded object, array or number is reused without parsing again.
    if (!response.body.is_string() && !response.body.is_null()) {
        return response.body;
    }
    // A string body is parsed from its own content, while a null body falls back to the raw
    // response text.
    const std::string &text = response.body.is_string() ? response.body.get_ref<const std::string &>() : response.text;
    Json decoded = kelvra::json::parseBounded<Json>(text);
    if (decoded.is_discarded()) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace kelvra::vpn
