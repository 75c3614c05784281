#pragma once

// The post-connect reachability probe: a few seconds after a connect, two public pages are asked
// for in parallel through whatever route the system now has (the tunnel), each with its own
// fresh HTTP client; the outcome says whether both, one or none answered.

#include "kelvra/system/clock.h"

#include <QNetworkReply>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace kelvra::vpn {

struct TunnelProbeLeg {
    bool ok = false;
    std::optional<std::int64_t> millis;
    std::optional<std::string> stage; // "timeout", "dns", "connect", "tls", "http" or "error"

    bool operator==(const TunnelProbeLeg &) const = default;
};

enum class TunnelProbeOutcome { usable, dead, partial };

struct TunnelProbeResult {
    TunnelProbeOutcome outcome = TunnelProbeOutcome::dead;
    std::vector<TunnelProbeLeg> legs;

    // The smallest time among the successful legs.
    std::optional<std::int64_t> bestMillis() const;
    // The stage of the first failed leg that has one.
    std::optional<std::string> failureStage() const;
};

// Where a request that got no status stopped.
std::string stageOf(QNetworkReply::NetworkError error);

class TunnelProbe {
public:
    static constexpr std::chrono::seconds initialDelay {3};
    static constexpr std::chrono::seconds timeout {8};
    // Reading stops once more than this has arrived.
    static constexpr std::int64_t enoughBytes = 2048;

    // The resolver's home page, then the connectivity-check page (deployment settings).
    TunnelProbe(std::vector<QUrl> pages, const Clock &clock, TimerSource &timers);

    QCoro::Task<TunnelProbeResult> run();
    QCoro::Task<TunnelProbeLeg> probe(QUrl page);

private:
    std::vector<QUrl> pages_;
    const Clock &clock_;
    TimerSource &timers_;
};

} // namespace kelvra::vpn
