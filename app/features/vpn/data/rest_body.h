#pragma once

// Reading the body of a backend answer the way the VPN data layer needs it.

#include "core/network/rest_client.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace kelvra::vpn {

using Json = nlohmann::ordered_json;
using kelvra::app::network::RestClient;
using kelvra::app::network::RestRequest;
using kelvra::app::network::RestResponse;

// Whether the answer carried a body at all.
inline bool hasBody(const RestResponse &response)
{
    return !response.text.empty();
}

// The body as a JSON value: a decoded body as it is, a text body decoded (nothing when it does
// not parse), no body nothing.
std::optional<Json> bodyAsJson(const RestResponse &response);

} // namespace kelvra::vpn
