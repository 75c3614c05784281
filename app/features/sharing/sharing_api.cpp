/*
 * Wraps the backend's provider endpoints in coroutines that never throw to their callers. Each
 * call first reads a non-empty device token and, without one, returns its failure value without
 * sending. Otherwise the request gets a bearer header, plus a JSON content type when it has a
 * body, and goes through the REST client. Status, start and stop map the response onto a
 * SharingOutcome. The list, create and withdraw calls share listCall or withdrawCall, which turn
 * any exception or non-2xx status into nothing or false.
 */
#include "features/sharing/sharing_api.h"

#include <QByteArray>

namespace kelvra::sharing {

using vpn::RestRequest;
using vpn::RestResponse;

namespace {

const QString providerPath = QStringLiteral("/v1/provider");
const QString invitesPath = QStringLiteral("/v1/provider/invites");
const QString linksPath = QStringLiteral("/v1/provider/links");

RestRequest authorised(RestRequest request, const std::string &token)
{
    // Read before the request is moved into withBearer, which leaves the original unusable.
    const bool hasBody = request.body.has_value();
    RestRequest withToken = std::move(request).withBearer(token);
    if (hasBody) {
        kelvra::app::network::setHeader(withToken.headers, "Content-Type", "application/json");
    }
    return withToken;
}

QString encodedComponent(const std::string &id)
{
    // Percent-encodes the id so that it stays one path segment; for example "a/b" becomes "a%2Fb".
    return QString::fromLatin1(QByteArray::fromStdString(id).toPercentEncoding());
}

SharingOutcome outcomeOf(const RestResponse &response)
{
    // Specific status codes are checked before the generic success test, so 204 counts as success
    // without a body, and 401, 409 and 503 get their own results.
    switch (response.status) {
    case 204:
        return SharingOutcome {SharingResult::ok, SharingStatus::notSharing()};
    case 401:
        return SharingOutcome::of(SharingResult::notRegistered);
    case 409:
        return SharingOutcome::of(SharingResult::alreadySharing);
    case 503:
        return SharingOutcome::of(SharingResult::noCapacity);
    default:
        break;
    }
    // Any other non-2xx status, and any 2xx body that is not a JSON object or does not parse into
    // a status, ends as unreachable.
    if (!response.isSuccessful()) {
        return SharingOutcome::of(SharingResult::unreachable);
    }
    const auto body = vpn::bodyAsJson(response);
    if (!body || !body->is_object()) {
        return SharingOutcome::of(SharingResult::unreachable);
    }
    auto status = SharingStatus::fromJson(*body);
    if (!status) {
        return SharingOutcome::of(SharingResult::unreachable);
    }
    return SharingOutcome {SharingResult::ok, std::move(status)};
}

Json emptyLabel()
{
    // Creation requests send {"label": ""}, an explicitly empty label.
    Json body = Json::object();
    body["label"] = "";
    return body;
}

} // namespace

SharingApi::SharingApi(vpn::RestClient &client, TokenProvider token)
    : client_(client)
    , token_(std::move(token))
{
}

std::optional<std::string> SharingApi::currentToken() const
{
    // A missing token function and an empty token both count as having no token.
    auto token = token_ ? token_() : std::nullopt;
    if (!token || token->empty()) {
        return std::nullopt;
    }
    return token;
}

QCoro::Task<SharingOutcome> SharingApi::provider(RestRequest request)
{
    const auto token = currentToken();
    if (!token) {
        // Nothing is sent without a token.
        co_return SharingOutcome::of(SharingResult::notRegistered);
    }
    try {
        const auto response = co_await client_.send(authorised(std::move(request), *token));
        co_return outcomeOf(response);
    } catch (...) {
        co_return SharingOutcome::of(SharingResult::unreachable);
    }
}

QCoro::Task<SharingOutcome> SharingApi::status()
{
    return provider(RestRequest::get(providerPath));
}

QCoro::Task<SharingOutcome> SharingApi::start(std::string region)
{
    Json body = Json::object();
    body["region"] = std::move(region);
    return provider(RestRequest::post(providerPath, std::move(body)));
}

QCoro::Task<SharingOutcome> SharingApi::stop()
{
    return provider(RestRequest::del(providerPath));
}

QCoro::Task<std::optional<Json>> SharingApi::listCall(RestRequest request)
{
    const auto token = currentToken();
    if (!token) {
        co_return std::nullopt;
    }
    try {
        const auto response = co_await client_.send(authorised(std::move(request), *token));
        // Treats 204 as success with an empty object, so callers can tell "reached but empty"
        // apart from a failure.
        if (response.status == 204) {
            co_return Json::object();
        }
        if (!response.isSuccessful()) {
            co_return std::nullopt;
        }
        co_return vpn::bodyAsJson(response);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<std::vector<Invite>>> SharingApi::invites()
{
    const auto body = co_await listCall(RestRequest::get(invitesPath));
    // A reachable backend whose body is not an object counts as unreachable, but an object with no
    // usable "invites" array gives an empty list.
    if (!body || !body->is_object()) {
        co_return std::nullopt;
    }
    std::vector<Invite> result;
    auto list = body->find("invites");
    if (list == body->end() || !list->is_array()) {
        co_return result;
    }
    for (const auto &element : *list) {
        // Entries that Invite::fromJson rejects are skipped and do not fail the whole list.
        if (auto invite = Invite::fromJson(element)) {
            result.push_back(std::move(*invite));
        }
    }
    co_return result;
}

QCoro::Task<std::vector<ShareLink>> SharingApi::links()
{
    const auto body = co_await listCall(RestRequest::get(linksPath));
    std::vector<ShareLink> result;
    // Unlike invites, every failure here collapses into an empty list.
    if (!body || !body->is_object()) {
        co_return result;
    }
    auto list = body->find("links");
    if (list == body->end() || !list->is_array()) {
        co_return result;
    }
    for (const auto &element : *list) {
        if (auto link = ShareLink::fromJson(element)) {
            result.push_back(std::move(*link));
        }
    }
    co_return result;
}

QCoro::Task<std::optional<Invite>> SharingApi::createInvite()
{
    auto request = RestRequest::post(invitesPath, emptyLabel());
    const auto body = co_await listCall(std::move(request));
    if (!body) {
        co_return std::nullopt;
    }
    co_return Invite::fromJson(*body);
}

QCoro::Task<std::optional<ShareLink>> SharingApi::createLink()
{
    auto request = RestRequest::post(linksPath, emptyLabel());
    const auto body = co_await listCall(std::move(request));
    if (!body) {
        co_return std::nullopt;
    }
    co_return ShareLink::fromJson(*body);
}

QCoro::Task<bool> SharingApi::withdrawCall(RestRequest request)
{
    const auto token = currentToken();
    if (!token) {
        co_return false;
    }
    try {
        const auto response = co_await client_.send(authorised(std::move(request), *token));
        // For example, 200 with an empty body is false and 200 with any body is true; 204 is true
        // without a body.
        co_return response.status == 204 || (response.isSuccessful() && vpn::hasBody(response));
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> SharingApi::revokeInvite(std::string id)
{
    return withdrawCall(RestRequest::del(invitesPath + QStringLiteral("/") + encodedComponent(id)));
}

QCoro::Task<bool> SharingApi::revokeLink(std::string id)
{
    return withdrawCall(RestRequest::del(linksPath + QStringLiteral("/") + encodedComponent(id)));
}

} // namespace kelvra::sharing
