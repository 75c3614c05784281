#pragma once

#include "core/network/relay/relay_resolver.h"
#include "core/network/rest_client.h"

namespace kelvra::app::network {

// Points every request at the relay host the resolver currently prefers.
class RelayHostInterceptor final : public RequestInterceptor {
public:
    RelayHostInterceptor(std::shared_ptr<relay::RelayResolver> resolver, QString scheme = QStringLiteral("https"));
    RestRequest onRequest(RestRequest request) override;

private:
    std::shared_ptr<relay::RelayResolver> resolver_;
    QString scheme_;
};

// Tells the resolver how a host answered: 5xx is a failure, 2xx a success (keeping the latency
// the transport measured), anything else nothing.
class RelayFeedbackInterceptor final : public ResponseInterceptor {
public:
    explicit RelayFeedbackInterceptor(std::shared_ptr<relay::RelayResolver> resolver);
    RestResponse onResponse(RestResponse response) override;

private:
    std::shared_ptr<relay::RelayResolver> resolver_;
};

// The transport under the REST client: a response below 500 reports a success with the time
// to the response, a transport error reports a failure and is rethrown.
class RelayFeedbackClient final : public HttpTransport {
public:
    RelayFeedbackClient(
        std::shared_ptr<HttpTransport> inner, std::shared_ptr<relay::RelayResolver> resolver, const Clock &clock);
    QCoro::Task<HttpResponse> send(HttpRequest request) override;

private:
    std::shared_ptr<HttpTransport> inner_;
    std::shared_ptr<relay::RelayResolver> resolver_;
    const Clock &clock_;
};

} // namespace kelvra::app::network
