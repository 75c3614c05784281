/*
 * Runs one HTTP exchange per send over a QNetworkAccessManager that never follows redirects, and
 * turns the finished reply into an HttpResponse or a TransportError. send copies the request's
 * headers onto a QNetworkRequest, sends HEAD through head() and every other method through
 * sendOnce, can hook a one-shot headers callback and arm a time-limit timer, then awaits the
 * reply. The two header helpers match names without regard to case and act on the first match
 * only.
 */
#include "core/network/http_transport.h"

#include "core/network/send_once.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <qcoro/qcoronetworkreply.h>

namespace kelvra::app::network {

QByteArray headerValue(const Headers &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Only the first case-insensitive match is overwritten, and it keeps its own spelling of the name;
// later duplicates stay as they are.
void setHeader(Headers &headers, const QByteArray &name, const QByteArray &value)
{
    for (auto &[key, existing] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

QtHttpTransport::QtHttpTransport(TimerSource &timers)
    : timers_(timers)
    , manager_(std::make_unique<QNetworkAccessManager>())
{
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QtHttpTransport::~QtHttpTransport() = default;

QCoro::Task<HttpResponse> QtHttpTransport::send(HttpRequest request)
{
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : request.headers) {
        networkRequest.setRawHeader(name, value);
    }
    QPointer<QNetworkReply> reply = request.method == "HEAD"
        ? manager_->head(networkRequest)
        : sendOnce(*manager_, networkRequest, request.method, request.body);
    if (request.onHeaders) {
        // metaDataChanged can fire more than once, so the mutable called flag and the status check
        // make onHeaders run once, and only after a status code exists.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
            [reply, onHeaders = request.onHeaders, called = false]() mutable {
                if (!called && reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                    called = true;
                    onHeaders();
                }
            });
    }
    std::unique_ptr<TimerSource::Timer> limit;
    bool timedOut = false;
    if (request.timeLimit) {
        // The timer lambda holds timedOut by reference into this coroutine frame; limit.reset()
        // after the await destroys the timer before the frame can go away.
        limit = timers_.singleShot(*request.timeLimit, [reply, &timedOut] {
            if (reply && reply->isRunning()) {
                timedOut = true;
                reply->abort();
            }
        });
    }
    if (!reply->isFinished()) {
        co_await reply.get();
    }
    limit.reset();
    // QPointer becomes null if the reply object was deleted during the await, which leaves no
    // status to read.
    if (!reply) {
        throw TransportError("request dropped");
    }
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Checked before the status, so a request aborted by the time limit is a TransportError even
    // if a status had already arrived.
    if (timedOut) {
        throw TransportError("request timed out: " + request.url.toString().toStdString());
    }
    if (!status.isValid()) {
        throw TransportError(reply->errorString().toStdString());
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto &pair : reply->rawHeaderPairs()) {
        response.headers.emplace_back(pair.first, pair.second);
    }
    response.body = reply->readAll();
    co_return response;
}

} // namespace kelvra::app::network
