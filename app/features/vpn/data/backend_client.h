#pragma once

// The slice of the backend REST client the VPN data layer uses: one request in, one response out.
// A transport failure raises; a status outside 200-299 is an ordinary response.

#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvra::vpn {

using Json = nlohmann::ordered_json;

struct BackendRequest {
    std::string method; // "GET", "POST", "DELETE"
    std::string path; // "/v1/..."
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Json> body; // a JSON object
};

struct BackendResponse {
    int status = 0;
    // A 2xx body arrives decoded when it is JSON, as text otherwise; other bodies as text.
    std::optional<std::variant<std::string, Json>> body;
};

class BackendClient {
public:
    virtual ~BackendClient() = default;
    virtual QCoro::Task<BackendResponse> send(BackendRequest request) = 0;
};

inline bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// The body as a JSON value: decoded JSON as it is, a text body decoded (nothing when it does
// not parse), no body nothing.
std::optional<Json> bodyAsJson(const BackendResponse &response);

} // namespace kelvra::vpn
