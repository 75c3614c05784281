/*
 * Times a HEAD request for a host's health path, with the URL built from the host addressing, and
 * reports the elapsed milliseconds or nothing.
 */
#include "core/network/relay/http_relay_probe.h"

namespace kelvra::app::relay {

HttpRelayProbe::HttpRelayProbe(std::shared_ptr<network::HttpTransport> transport, network::HostAddressing addressing,
    QString path, std::chrono::milliseconds limit, const Clock &clock)
    : transport_(std::move(transport))
    , addressing_(std::move(addressing))
    , path_(std::move(path))
    , limit_(limit)
    , clock_(clock)
{
}

QCoro::Task<std::optional<std::int64_t>> HttpRelayProbe::probe(std::string host)
{
    // The clock starts before the request is built, so the time covers the whole exchange;
    // duration_cast truncates, so 1.9 ms reports 1.
    const auto started = clock_.monotonicNow();
    try {
        network::HttpRequest request;
        request.method = "HEAD";
        request.url = addressing_.url(QString::fromStdString(host), path_);
        request.timeLimit = limit_;
        auto response = co_await transport_->send(std::move(request));
        if (response.status >= 500) {
            co_return std::nullopt;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started);
        co_return elapsed.count();
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace kelvra::app::relay
