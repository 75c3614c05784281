/*
 * Measures download throughput. run refuses a new run within the cooldown from the last start;
 * otherwise measure times an injected Download of the configured URL under a time limit and turns
 * its byte count, error or timeout into a SpeedResult. settled turns the download's exceptions
 * into plain values before the time-limited wait sees them. A shared Cancellation lets measure
 * stop the transfer once the limit passes. SpeedResult then derives ok, the Mbps figure and the
 * summary text from bytes and elapsed microseconds.
 */
#include "features/support/speed_check.h"

#include "kelvra/async/task.h"
#include "kelvra/deployment_settings.h"

#include <QUrlQuery>
#include <cstdio>
#include <utility>

namespace kelvra::support {

namespace {

// What settled hands back: the byte count on success, or zero bytes and the exception's message.
struct DownloadOutcome {
    std::int64_t bytes = 0;
    std::optional<std::string> error;
};

// The download's outcome with its error caught, so a download cancelled after the limit reports
// nothing to anyone.
QCoro::Task<DownloadOutcome> settled(QCoro::Task<std::int64_t> work)
{
    try {
        auto bytes = co_await std::move(work);
        co_return DownloadOutcome {bytes, std::nullopt};
    } catch (const std::exception &error) {
        co_return DownloadOutcome {0, std::string(error.what())};
    } catch (...) {
        co_return DownloadOutcome {0, std::string("unknown error")};
    }
}

QCoro::Task<std::int64_t> downloadCounting(TimerSource &timers, QUrl url, std::shared_ptr<Cancellation> cancellation)
{
    // Held through a shared pointer because the chunk callback is copied into the options. Every
    // copy adds into this one counter, which is read after streamGet finishes.
    auto count = std::make_shared<std::int64_t>(0);
    StreamOptions options;
    options.connectLimit = SpeedCheck::connectLimit;
    options.cancellation = std::move(cancellation);
    options.onChunk = [count](const QByteArray &chunk) {
        *count += chunk.size();
        return true;
    };
    co_await streamGet(timers, std::move(url), std::move(options));
    co_return *count;
}

// Wraps an already known result in a task, so run can answer a refused run without becoming a
// coroutine itself.
QCoro::Task<SpeedResult> ready(SpeedResult result)
{
    co_return result;
}

std::string oneDecimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

bool SpeedResult::ok() const
{
    // Zero elapsed time also counts as a failure, which keeps mbps from dividing by zero.
    return !error && bytes > 0 && elapsed.count() > 0;
}

double SpeedResult::mbps() const
{
    // Bytes times 8 over microseconds is megabits per second: 10,000,000 bytes in 8,000,000 µs
    // gives 80,000,000 / 8,000,000 = 10.0.
    return ok() ? double(bytes) * 8.0 / double(elapsed.count()) : 0.0;
}

std::string SpeedResult::summary() const
{
    if (error) {
        return "Could not measure: " + *error;
    }
    // Reached with no error but with zero bytes or zero elapsed time.
    if (!ok()) {
        return "Could not measure: nothing arrived.";
    }
    // Elapsed is cut to whole milliseconds before it is printed with one decimal.
    const auto wholeMillis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return oneDecimal(mbps()) + " Mbps  (" + oneDecimal(double(bytes) / 1'000'000.0) + " MB in "
        + oneDecimal(double(wholeMillis) / 1000.0) + "s)";
}

QUrl SpeedCheck::endpoint()
{
    QUrl url(QString::fromUtf8(deployment::speedTestUrl.data(), qsizetype(deployment::speedTestUrl.size())));
    QUrlQuery query;
    // setQuery replaces any query already in the deployment URL, leaving bytes=10000000 as the
    // only item.
    query.addQueryItem(QStringLiteral("bytes"), QString::number(byteCount));
    url.setQuery(query);
    return url;
}

SpeedCheck::SpeedCheck(Download download, const Clock &clock, TimerSource &timers, QUrl url)
    : download_(std::move(download))
    , clock_(clock)
    , timers_(timers)
    , url_(std::move(url))
{
}

QCoro::Task<SpeedResult> SpeedCheck::run()
{
    const auto now = clock_.monotonicNow();
    // Example: a run 30.4 s after the last start leaves 29.6 s, which is cut to whole seconds, so
    // the error says wait 29s. At exactly 60 s the run goes ahead, because the check is strictly
    // less than.
    if (lastStart_ && now - *lastStart_ < cooldown) {
        const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(cooldown - (now - *lastStart_));
        return ready(SpeedResult {
            0, std::chrono::microseconds(0), "wait " + std::to_string(remaining.count()) + "s between runs"});
    }
    // The cooldown counts from the start of a run, whatever its outcome.
    lastStart_ = now;
    // measure is static and takes the download function and URL by value, so the returned task
    // reads none of this object's members. The clock and timers stay references to objects the
    // caller supplied.
    return measure(download_, clock_, timers_, url_, now);
}

QCoro::Task<SpeedResult> SpeedCheck::measure(
    Download download, const Clock &clock, TimerSource &timers, QUrl url, Clock::MonotonicTime start)
{
    auto cancellation = std::make_shared<Cancellation>();
    // withTimeLimit gives an empty result when the limit passes first. Because of settled, a
    // failing download arrives here as a value, not as an exception.
    auto outcome = co_await async::withTimeLimit(timers, limit, settled(download(url, cancellation)));
    // Elapsed counts from the instant run recorded, so it includes the time spent connecting.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock.monotonicNow() - start);
    if (!outcome) {
        // Past the limit the transfer is stopped, not left running on the user's bandwidth.
        cancellation->cancel();
        co_return SpeedResult {0, elapsed, "The download did not finish within 60s."};
    }
    if (outcome->error) {
        co_return SpeedResult {0, elapsed, outcome->error};
    }
    // A successful download of zero bytes still carries no error here; ok and summary report it as
    // nothing arrived.
    co_return SpeedResult {outcome->bytes, elapsed, std::nullopt};
}

SpeedCheck::Download SpeedCheck::networkDownload(TimerSource &timers)
{
    // The lambda keeps a reference to timers, so that TimerSource must outlive every Download made
    // here.
    return [&timers](QUrl url, std::shared_ptr<Cancellation> cancellation) {
        return downloadCounting(timers, std::move(url), std::move(cancellation));
    };
}

} // namespace kelvra::support
