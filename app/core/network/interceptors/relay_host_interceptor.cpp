/*
 * Three adapters that tie REST traffic to the relay resolver. RelayHostInterceptor rewrites
 * outgoing URLs to the resolver's current host. RelayFeedbackClient wraps the transport, reporting
 * transport errors as failures and responses below 500 as successes with a latency.
 * RelayFeedbackInterceptor sees the finished REST response and reports 5xx as a failure, and a
 * response isSuccessful accepts as a success without a latency, which keeps the latency already
 * stored.
 */
#include "core/network/interceptors/relay_host_interceptor.h"

#include <memory>
#include <optional>

namespace kelvra::app::network {

RelayHostInterceptor::RelayHostInterceptor(std::shared_ptr<relay::RelayResolver> resolver, QString scheme)
    : resolver_(std::move(resolver))
    , scheme_(std::move(scheme))
{
}

RestRequest RelayHostInterceptor::onRequest(RestRequest request)
{
    const QString current = QString::fromStdString(resolver_->current());
    // An empty current host means the resolver has nothing to offer, so the request goes out
    // unchanged.
    if (current.isEmpty() || current == request.url.host()) {
        return request;
    }
    // The base URL is rewritten as well, with the same scheme and host; the port is left as it
    // was.
    for (QUrl *url : {&request.url, &request.baseUrl}) {
        url->setScheme(scheme_);
        url->setHost(current);
    }
    return request;
}

RelayFeedbackInterceptor::RelayFeedbackInterceptor(std::shared_ptr<relay::RelayResolver> resolver)
    : resolver_(std::move(resolver))
{
}

RestResponse RelayFeedbackInterceptor::onResponse(RestResponse response)
{
    const std::string host = response.requestUrl.host().toStdString();
    if (response.status >= 500) {
        resolver_->reportFailure(host);
    } else if (response.isSuccessful()) {
        resolver_->reportSuccess(host);
    }
    return response;
}

RelayFeedbackClient::RelayFeedbackClient(
    std::shared_ptr<HttpTransport> inner, std::shared_ptr<relay::RelayResolver> resolver, const Clock &clock)
    : inner_(std::move(inner))
    , resolver_(std::move(resolver))
    , clock_(clock)
{
}

QCoro::Task<HttpResponse> RelayFeedbackClient::send(HttpRequest request)
{
    const std::string host = request.url.host().toStdString();
    const auto started = clock_.monotonicNow();
    // The latency is the time until the response's headers, not until the end of its body.
    auto headersAt = std::make_shared<std::optional<Clock::MonotonicTime>>();
    // The wrapper chains any onHeaders already set, so the caller's own callback still runs.
    request.onHeaders = [headersAt, previous = std::move(request.onHeaders), &clock = clock_] {
        *headersAt = clock.monotonicNow();
        if (previous) {
            previous();
        }
    };
    HttpResponse response;
    try {
        response = co_await inner_->send(std::move(request));
    } catch (...) {
        resolver_->reportFailure(host);
        throw;
    }
    if (response.status < 500) {
        const auto answeredAt = headersAt->value_or(clock_.monotonicNow());
        // Measured in microseconds and divided by 1000, so 1,999 µs reports 1 ms.
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(answeredAt - started);
        resolver_->reportSuccess(host, elapsed.count() / 1000);
    }
    co_return response;
}

} // namespace kelvra::app::network
