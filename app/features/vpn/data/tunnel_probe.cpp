/*
 * Checks reachability after a connect. run waits the initial delay, starts one probe coroutine per
 * page, then awaits them in page order, so all requests run at once and the results keep the page
 * order. Each probe owns a throwaway network manager and waits in steps of at most the timeout for
 * headers, then reads until more than enoughBytes arrive or the reply ends. The leg records
 * success with elapsed time, or a failure stage. The outcome counts the successful legs: two is
 * usable, one partial, none dead.
 */
#include "features/vpn/data/tunnel_probe.h"

#include "kelvra/async/task.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <algorithm>

namespace kelvra::vpn {

namespace {

// Waits until the reply has news (headers, bytes or its end), or the limit passes (false). The
// news is taken from the event loop, never inside the reply's own signal.
QCoro::Task<bool> nextActivity(QNetworkReply *reply, TimerSource &timers, std::chrono::milliseconds limit)
{
    // The latch is shared by the signal handlers and the timer, and whichever fires decides the
    // result.
    auto news = async::detail::Latch<bool>::create();
    // Deleted from the loop later: the news may arrive through one of its own queued calls.
    auto *listener = new QObject;
    const auto resolve = [news] { news->resolve(true); };
    // Queued connections deliver the news from the event loop, after the reply's signal handler
    // has returned.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, listener, resolve, Qt::QueuedConnection);
    QObject::connect(reply, &QNetworkReply::readyRead, listener, resolve, Qt::QueuedConnection);
    QObject::connect(reply, &QNetworkReply::finished, listener, resolve, Qt::QueuedConnection);
    auto timer = timers.singleShot(limit, [news] { news->resolve(false); });
    const bool active = co_await news->wait();
    listener->deleteLater();
    co_return active;
}

bool hasStatus(const QNetworkReply *reply)
{
    // A status attribute appears once the response headers have been parsed.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool headersArrived(const QNetworkReply *reply)
{
    // A finished reply with no status, such as after a network error, also ends the header wait.
    return hasStatus(reply) || reply->isFinished();
}

} // namespace

std::string stageOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    // A cancelled request is reported as a timeout.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return "timeout";
    case QNetworkReply::HostNotFoundError:
        return "dns";
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return "connect";
    case QNetworkReply::SslHandshakeFailedError:
        return "tls";
    default:
        return "error";
    }
}

std::optional<std::int64_t> TunnelProbeResult::bestMillis() const
{
    std::optional<std::int64_t> best;
    for (const auto &leg : legs) {
        // Only successful legs with a time count: legs (ok, 120) and (ok, 90) give 90.
        if (leg.ok && leg.millis && (!best || *leg.millis < *best)) {
            best = leg.millis;
        }
    }
    return best;
}

std::optional<std::string> TunnelProbeResult::failureStage() const
{
    for (const auto &leg : legs) {
        if (!leg.ok && leg.stage) {
            return leg.stage;
        }
    }
    return std::nullopt;
}

TunnelProbe::TunnelProbe(std::vector<QUrl> pages, const Clock &clock, TimerSource &timers)
    : pages_(std::move(pages))
    , clock_(clock)
    , timers_(timers)
{
}

QCoro::Task<TunnelProbeResult> TunnelProbe::run()
{
    // The delay gives the new route time to settle before any request starts.
    co_await async::sleepFor(timers_, initialDelay);
    std::vector<QCoro::Task<TunnelProbeLeg>> running;
    for (const auto &page : pages_) {
        // Each probe coroutine is created here and left to run while the loop below awaits them
        // one by one.
        running.push_back(probe(page));
    }
    TunnelProbeResult result;
    for (auto &leg : running) {
        const TunnelProbeLeg done = co_await std::move(leg);
        result.legs.push_back(done);
    }
    const auto succeeded
        = std::count_if(result.legs.begin(), result.legs.end(), [](const TunnelProbeLeg &leg) { return leg.ok; });
    result.outcome = succeeded == 2 ? TunnelProbeOutcome::usable
        : succeeded == 1            ? TunnelProbeOutcome::partial
                                    : TunnelProbeOutcome::dead;
    co_return result;
}

QCoro::Task<TunnelProbeLeg> TunnelProbe::probe(QUrl page)
{
    // Elapsed time uses the monotonic clock, so wall-clock changes do not distort it.
    const auto start = clock_.monotonicNow();
    const auto elapsedMs = [this, start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - start).count();
    };
    // A client of its own, closed at once whatever happens.
    auto *manager = new QNetworkAccessManager;
    QNetworkRequest request(page);
    // Redirects are not followed: a 3xx status counts as a successful answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager->get(request);
    const auto close = [manager, reply] {
        reply->abort();
        manager->deleteLater();
    };

    TunnelProbeLeg leg;
    bool timedOut = false;
    // Each wait may last up to the full timeout, and a silent wait marks the leg as timed out.
    while (!headersArrived(reply)) {
        const bool active = co_await nextActivity(reply, timers_, timeout);
        if (!active) {
            timedOut = true;
            break;
        }
    }
    std::int64_t received = 0;
    // Reading stops as soon as the running total passes the limit: chunks of 1500 and then 700
    // bytes give 2200 and end the loop.
    while (!timedOut && hasStatus(reply)) {
        received += reply->readAll().size();
        if (received > enoughBytes || reply->isFinished()) {
            break;
        }
        const bool active = co_await nextActivity(reply, timers_, timeout);
        timedOut = !active;
    }

    // A network-level error (not one that stands for an HTTP status) before enough had arrived.
    const QNetworkReply::NetworkError error = reply->error();
    // Qt numbers network-layer errors below the proxy errors, so HTTP-status errors such as 404
    // are excluded here. An error after more than enoughBytes arrived is ignored.
    const bool brokeOff = error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError
        && received <= enoughBytes;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The branch order gives a timeout precedence, then a 4xx or 5xx status, then a clean status,
    // and otherwise the network error's stage.
    if (timedOut) {
        leg = TunnelProbeLeg {false, std::nullopt, "timeout"};
    } else if (hasStatus(reply) && status >= 400) {
        leg = TunnelProbeLeg {false, elapsedMs(), "http"};
    } else if (hasStatus(reply) && !brokeOff) {
        leg = TunnelProbeLeg {true, elapsedMs(), std::nullopt};
    } else {
        leg = TunnelProbeLeg {false, std::nullopt, stageOf(error)};
    }
    // The reply is aborted after the result is read, because abort can change the reply's error.
    close();
    co_return leg;
}

} // namespace kelvra::vpn
