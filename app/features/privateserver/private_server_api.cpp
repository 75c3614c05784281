/*
 * Talks to the backend's private-server endpoints for list, redeem and remove. Each call first
 * reads the device token and sends nothing without one. It then sends a request with a bearer
 * token and JSON content type through the shared RestClient, and it turns every non-success
 * status, unusable body or exception into an empty list, false, or a PrivateAddOutcome instead of
 * throwing.
 */
#include "features/privateserver/private_server_api.h"

#include <QByteArray>

namespace kelvra::privateserver {

using vpn::Json;
using vpn::RestRequest;

namespace {

// Strips the ASCII blanks listed below from both ends, for example "  ab \n" gives first 2 and
// last 3, so "ab". Empty or all-blank text returns an empty string.
std::string trimmed(const std::string &text)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<PrivateServer> PrivateServer::fromJson(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto tag = value.find("tag");
    // The tag must be present, a string and non-empty; a server without one cannot be addressed
    // for removal.
    if (tag == value.end() || !tag->is_string() || tag->get_ref<const std::string &>().empty()) {
        return std::nullopt;
    }
    auto label = value.find("label");
    // A missing or non-string label becomes empty, for example a numeric label 3 yields "".
    return PrivateServer {tag->get<std::string>(),
        label != value.end() && label->is_string() ? label->get<std::string>() : std::string()};
}

PrivateServerApi::PrivateServerApi(vpn::RestClient &client, TokenProvider token)
    : client_(client)
    , token_(std::move(token))
{
}

std::optional<std::string> PrivateServerApi::currentToken() const
{
    // A missing provider, no token and an empty token all count as no token. Callers then treat
    // the device as unregistered.
    auto token = token_ ? token_() : std::nullopt;
    if (!token || token->empty()) {
        return std::nullopt;
    }
    return token;
}

RestRequest PrivateServerApi::withHeaders(RestRequest request, const std::string &token)
{
    // The request is moved into withBearer, and the JSON content type is set on the result for
    // every call, including GET and DELETE.
    RestRequest authorised = std::move(request).withBearer(token);
    kelvra::app::network::setHeader(authorised.headers, "Content-Type", "application/json");
    return authorised;
}

QCoro::Task<std::vector<PrivateServer>> PrivateServerApi::list()
{
    const auto token = currentToken();
    // Without a token the list is empty and no request is sent.
    if (!token) {
        co_return std::vector<PrivateServer> {};
    }
    try {
        const auto response
            = co_await client_.send(withHeaders(RestRequest::get(QStringLiteral("/v1/private/servers")), *token));
        if (!response.isSuccessful()) {
            co_return std::vector<PrivateServer> {};
        }
        const auto body = vpn::bodyAsJson(response);
        // A non-object body, a missing "servers" key or a non-array value all give an empty list
        // rather than an error.
        if (!body || !body->is_object()) {
            co_return std::vector<PrivateServer> {};
        }
        auto servers = body->find("servers");
        if (servers == body->end() || !servers->is_array()) {
            co_return std::vector<PrivateServer> {};
        }
        std::vector<PrivateServer> result;
        for (const auto &element : *servers) {
            // Elements failing fromJson are skipped one by one, so one bad entry does not drop the
            // rest.
            if (auto server = PrivateServer::fromJson(element)) {
                result.push_back(std::move(*server));
            }
        }
        co_return result;
    } catch (...) {
        co_return std::vector<PrivateServer> {};
    }
}

QCoro::Task<PrivateAddOutcome> PrivateServerApi::add(std::string code, std::string label)
{
    // The code is checked before the token, so blank code gives invalid even on an unregistered
    // device.
    const std::string trimmedCode = trimmed(code);
    if (trimmedCode.empty()) {
        co_return PrivateAddOutcome {PrivateAddResult::invalid, std::nullopt};
    }
    const auto token = currentToken();
    if (!token) {
        co_return PrivateAddOutcome {PrivateAddResult::notRegistered, std::nullopt};
    }
    try {
        auto redeem = withHeaders(RestRequest::post(QStringLiteral("/v1/private/redeem"),
                                      Json {{"code", trimmedCode}, {"label", trimmed(label)}}),
            *token);
        const auto response = co_await client_.send(std::move(redeem));
        if (response.isSuccessful()) {
            const auto body = vpn::bodyAsJson(response);
            if (body) {
                if (auto server = PrivateServer::fromJson(*body)) {
                    co_return PrivateAddOutcome {PrivateAddResult::added, std::move(server)};
                }
            }
            // A success status whose body does not parse to a server with a tag is reported as
            // unreachable, not invalid.
            co_return PrivateAddOutcome {PrivateAddResult::unreachable, std::nullopt};
        }
        // Only 400 and 404 mean the code itself was refused. Any other status, including 401,
        // reads as unreachable.
        if (response.status == 400 || response.status == 404) {
            co_return PrivateAddOutcome {PrivateAddResult::invalid, std::nullopt};
        }
        co_return PrivateAddOutcome {PrivateAddResult::unreachable, std::nullopt};
    } catch (...) {
        co_return PrivateAddOutcome {PrivateAddResult::unreachable, std::nullopt};
    }
}

QCoro::Task<bool> PrivateServerApi::remove(std::string tag)
{
    const auto token = currentToken();
    if (!token) {
        co_return false;
    }
    try {
        // Percent-encoding keeps a tag inside one path segment, for example "a/b c" becomes
        // "a%2Fb%20c". The encoded bytes are ASCII, so Latin-1 decoding keeps them exactly.
        const QByteArray encoded = QByteArray::fromStdString(tag).toPercentEncoding();
        const auto response = co_await client_.send(withHeaders(
            RestRequest::del(QStringLiteral("/v1/private/servers/") + QString::fromLatin1(encoded)), *token));
        co_return response.isSuccessful();
    } catch (...) {
        co_return false;
    }
}

} // namespace kelvra::privateserver
