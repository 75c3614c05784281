#pragma once

// The HTTP layer under every backend call of the UI layer. A request either gets an HTTP status
// back (any status, 4xx and 5xx included, is a response) or fails with a TransportError (no
// status came back: no connection, TLS failure, reset, time limit). Redirects are never followed.

#include "kelvra/system/clock.h"

#include <QByteArray>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace kelvra::app::network {

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// The first value of a header, compared without regard to case; empty when absent.
QByteArray headerValue(const Headers &headers, const QByteArray &name);
// Replaces (or adds) a header.
void setHeader(Headers &headers, const QByteArray &name, const QByteArray &value);

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    Headers headers;
    QByteArray body;
    // Aborts the request when no response has completed within this time (a transport error).
    std::optional<std::chrono::milliseconds> timeLimit;
    // Called once, when the response's status and headers have arrived (before the body).
    std::function<void()> onHeaders;
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    QByteArray body;
};

// No HTTP status came back.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Throws TransportError when no status came back.
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// Qt Network on the calling thread's event loop. TLS certificates are verified (Qt's default,
// never turned off here); time limits run on the given timer source.
class QtHttpTransport final : public HttpTransport {
public:
    explicit QtHttpTransport(TimerSource &timers);
    ~QtHttpTransport() override;

    QCoro::Task<HttpResponse> send(HttpRequest request) override;

private:
    TimerSource &timers_;
    std::unique_ptr<QNetworkAccessManager> manager_;
};

} // namespace kelvra::app::network
