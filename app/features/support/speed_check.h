#pragma once

// The speed check: downloads a fixed amount of data and reports the throughput. One instance per
// process, so its 60-second cooldown holds across openings of the screen that runs it.

#include "features/support/http_stream.h"
#include "kelvra/system/clock.h"

#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::support {

struct SpeedResult {
    std::int64_t bytes = 0;
    std::chrono::microseconds elapsed {0};
    std::optional<std::string> error;

    bool ok() const;
    double mbps() const;
    std::string summary() const;
};

class SpeedCheck {
public:
    // Address → number of body bytes. Throws on failure; stops (and throws) when cancelled.
    using Download = std::function<QCoro::Task<std::int64_t>(QUrl, std::shared_ptr<Cancellation>)>;

    static constexpr std::int64_t byteCount = 10'000'000;
    static constexpr auto limit = std::chrono::seconds(60);
    static constexpr auto cooldown = std::chrono::seconds(60);
    static constexpr auto connectLimit = std::chrono::seconds(10);

    // The deployment's speed-test download with bytes=10000000.
    static QUrl endpoint();

    SpeedCheck(Download download, const Clock &clock, TimerSource &timers, QUrl url = endpoint());

    // Never fails. A download that passes the 60-second limit is cancelled there (the transfer
    // stops) and gives a failure. The measurement holds copies of what it needs, so it may
    // outlive this object.
    QCoro::Task<SpeedResult> run();

    // The network download: a fresh client, a 10-second connection limit, status 200 only; the
    // chunks' lengths are summed and the data dropped.
    static Download networkDownload(TimerSource &timers);

private:
    static QCoro::Task<SpeedResult> measure(
        Download download, const Clock &clock, TimerSource &timers, QUrl url, Clock::MonotonicTime start);

    Download download_;
    const Clock &clock_;
    TimerSource &timers_;
    QUrl url_;
    std::optional<Clock::MonotonicTime> lastStart_;
};

} // namespace kelvra::support
