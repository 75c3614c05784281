#pragma once

// The backend REST client. Callers build requests with paths relative to the base URL (always
// beginning "/v1/"), add "Authorization: Bearer <token>" themselves where the endpoint needs it,
// and read the status and body of the answer:
//
//     auto response = co_await client.send(RestRequest::post("/v1/devices", nlohmann::json{{"a", 1}}));
//     if (response.isSuccessful()) { use(response.body); }
//
// Non-2xx statuses are answers, not errors; a request that got no status at all throws
// TransportError (http_transport.h). The client adds no time limit and never retries.

#include "core/network/http_transport.h"

#include <QUrl>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <variant>
#include <vector>

namespace kelvra::app::network {

// A body is a JSON value (encoded by the client's converter) or text that already is JSON.
using RestBody = std::variant<nlohmann::ordered_json, std::string>;

struct RestRequest {
    QByteArray method = "GET";
    // Relative ("/v1/profiles?x=1") as built by callers; the client resolves it against baseUrl.
    QUrl url;
    // Filled by the client from its base URL.
    QUrl baseUrl;
    Headers headers;
    std::optional<RestBody> body;

    static RestRequest get(const QString &path);
    static RestRequest post(const QString &path, RestBody body);
    static RestRequest del(const QString &path);
    // Adds "Authorization: Bearer <token>".
    RestRequest &&withBearer(const std::string &token) &&;
    RestRequest &&withQuery(const QString &name, const QString &value) &&;
};

struct RestResponse {
    int status = 0;
    Headers headers;
    // The body as text, exactly as received.
    std::string text;
    // 2xx only: the decoded JSON, or the text itself (a JSON string) when it does not parse.
    nlohmann::ordered_json body;
    // The URL the request went to, after the interceptors.
    QUrl requestUrl;

    bool isSuccessful() const { return status >= 200 && status <= 299; }
};

// What a backend client sends through. Tests of the backend clients can fake it.
class RestClient {
public:
    virtual ~RestClient() = default;
    virtual QCoro::Task<RestResponse> send(RestRequest request) = 0;
};

// Sees (and may change) a request before it leaves.
class RequestInterceptor {
public:
    virtual ~RequestInterceptor() = default;
    virtual RestRequest onRequest(RestRequest request) = 0;
};

// Sees every response before the caller does.
class ResponseInterceptor {
public:
    virtual ~ResponseInterceptor() = default;
    virtual RestResponse onResponse(RestResponse response) = 0;
};

// The road of one request: body encoding, request interceptors in order, the transport, body
// decoding, response interceptors in order.
class HttpRestClient final : public RestClient {
public:
    HttpRestClient(QUrl baseUrl, std::shared_ptr<HttpTransport> transport,
        std::vector<std::shared_ptr<RequestInterceptor>> requestInterceptors,
        std::vector<std::shared_ptr<ResponseInterceptor>> responseInterceptors);

    QCoro::Task<RestResponse> send(RestRequest request) override;

    const QUrl &baseUrl() const { return baseUrl_; }

private:
    QUrl baseUrl_;
    std::shared_ptr<HttpTransport> transport_;
    std::vector<std::shared_ptr<RequestInterceptor>> requestInterceptors_;
    std::vector<std::shared_ptr<ResponseInterceptor>> responseInterceptors_;
};

// Encodes the body: sets "Content-Type: application/json" unless a content type is set, and
// when the content type names JSON, writes a JSON value as JSON text (text is sent as it is).
QByteArray encodeBody(RestRequest &request);

// Builds the caller's view of a response: 2xx bodies of a JSON content type are read as UTF-8
// and decoded as JSON, falling back to the text; other statuses keep the raw text only.
RestResponse decodeResponse(HttpResponse response, QUrl requestUrl);

} // namespace kelvra::app::network
