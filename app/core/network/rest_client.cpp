/*
 * Builds REST requests with small factory helpers and runs each one through a fixed pipeline: a
 * relative URL is resolved against the client's base URL, the body is encoded once (getting a JSON
 * content type when none is set), request interceptors rewrite the request in order, the transport
 * sends it, and the answer is decoded and passed through the response interceptors in order. The
 * body bytes are fixed before the interceptors run, so an interceptor that changes the body field
 * does not change what is sent, while its URL and header changes do reach the transport.
 */
#include "core/network/rest_client.h"

#include "kelvra/system/bounded_json.h"

#include <QUrlQuery>

namespace kelvra::app::network {

RestRequest RestRequest::get(const QString &path)
{
    RestRequest request;
    request.method = "GET";
    request.url = QUrl(path);
    return request;
}

RestRequest RestRequest::post(const QString &path, RestBody body)
{
    RestRequest request;
    request.method = "POST";
    request.url = QUrl(path);
    request.body = std::move(body);
    return request;
}

RestRequest RestRequest::del(const QString &path)
{
    RestRequest request;
    request.method = "DELETE";
    request.url = QUrl(path);
    return request;
}

// Callable only on an rvalue, so it chains straight off get(), post() or del(); the request is
// moved out to the caller, not copied.
RestRequest &&RestRequest::withBearer(const std::string &token) &&
{
    setHeader(headers, "Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
    return std::move(*this);
}

// The query already in url is kept and the item is appended, e.g. get("/v1/profiles") with ("tz",
// "Europe/Berlin") gives "/v1/profiles?tz=Europe/Berlin".
RestRequest &&RestRequest::withQuery(const QString &name, const QString &value) &&
{
    QUrlQuery query(url);
    query.addQueryItem(name, value);
    url.setQuery(query);
    return std::move(*this);
}

QByteArray encodeBody(RestRequest &request)
{
    // No body means no bytes and no Content-Type header, which is how a GET or DELETE goes out
    // without one.
    if (!request.body) {
        return {};
    }
    QByteArray contentType = headerValue(request.headers, "Content-Type");
    // A content type the caller set is kept; only an absent one becomes application/json, and it
    // is written back into the request's headers so the transport sends it.
    if (contentType.isEmpty()) {
        contentType = "application/json";
        setHeader(request.headers, "Content-Type", contentType);
    }
    // Text is sent byte for byte; the other alternative is a JSON value, serialised with dump(),
    // which keeps the insertion order of ordered_json keys.
    if (const auto *text = std::get_if<std::string>(&*request.body)) {
        return QByteArray::fromStdString(*text);
    }
    return QByteArray::fromStdString(std::get<nlohmann::ordered_json>(*request.body).dump());
}

RestResponse decodeResponse(HttpResponse response, QUrl requestUrl)
{
    RestResponse result;
    result.status = response.status;
    result.headers = std::move(response.headers);
    result.requestUrl = std::move(requestUrl);
    // Qt hands the bytes over untouched; they are read as UTF-8 whatever the content type says.
    result.text = QString::fromUtf8(response.body).toStdString();
    // Every 2xx answer is parsed whatever its content type. Text that does not parse, including
    // JSON nested past the bounded parser's limit, becomes a JSON string holding the text, e.g.
    // "hello" becomes the JSON string "hello". Non-2xx answers leave body null and set only text.
    if (result.isSuccessful()) {
        auto parsed = kelvra::json::parseBounded<nlohmann::ordered_json>(result.text);
        result.body = parsed.is_discarded() ? nlohmann::ordered_json(result.text) : std::move(parsed);
    }
    return result;
}

HttpRestClient::HttpRestClient(QUrl baseUrl, std::shared_ptr<HttpTransport> transport,
    std::vector<std::shared_ptr<RequestInterceptor>> requestInterceptors,
    std::vector<std::shared_ptr<ResponseInterceptor>> responseInterceptors)
    : baseUrl_(std::move(baseUrl))
    , transport_(std::move(transport))
    , requestInterceptors_(std::move(requestInterceptors))
    , responseInterceptors_(std::move(responseInterceptors))
{
}

QCoro::Task<RestResponse> HttpRestClient::send(RestRequest request)
{
    // baseUrl is set before the interceptors run, so they see it; an absolute url is left as the
    // caller gave it.
    request.baseUrl = baseUrl_;
    if (request.url.isRelative()) {
        request.url = baseUrl_.resolved(request.url);
    }
    QByteArray body = encodeBody(request);
    for (const auto &interceptor : requestInterceptors_) {
        request = interceptor->onRequest(std::move(request));
    }
    HttpRequest httpRequest;
    httpRequest.method = request.method;
    httpRequest.url = request.url;
    httpRequest.headers = request.headers;
    httpRequest.body = std::move(body);
    // Transport exceptions are not caught here, so no response interceptor runs for a request that
    // got no answer.
    HttpResponse httpResponse = co_await transport_->send(std::move(httpRequest));
    RestResponse response = decodeResponse(std::move(httpResponse), request.url);
    for (const auto &interceptor : responseInterceptors_) {
        response = interceptor->onResponse(std::move(response));
    }
    co_return response;
}

} // namespace kelvra::app::network
