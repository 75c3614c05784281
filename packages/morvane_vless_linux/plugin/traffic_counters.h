#pragma once

// The status timer's four counters and the readings of the extension's answers.
//
// Polls are numbered; each belongs to the run of the timer (generation) it started in. An answer
// is applied only when it belongs to the current run and is newer than the last one applied. The
// first answer of a run sets the totals with zero speeds, so a run that starts on a tunnel whose
// totals are already large (a restart of the timer, a tunnel adopted from an earlier run of the
// host) does not report those totals as one second's speed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace morvane_vless_linux {

// "<upload>,<download>[,...]": pieces split at ",", empty ones dropped, the first two read as
// decimal integers (optional sign, digits only, within 64 bits). Nothing otherwise.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> parseTrafficAnswer(std::string_view text);
// An optional sign then digits only, within 64 bits; nothing otherwise (also for the empty text).
[[nodiscard]] std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

class TrafficCounters {
public:
    std::int64_t uploadSpeed = 0;
    std::int64_t downloadSpeed = 0;
    std::int64_t totalUpload = 0;
    std::int64_t totalDownload = 0;

    // A new run of the timer: earlier polls no longer count, and the next answer sets the totals.
    void beginRun();
    // The timer stopped: counters zero, earlier polls no longer count.
    void reset();

    std::uint64_t run() const { return run_; }
    // The number of the next poll of the current run.
    std::uint64_t nextPoll() { return ++lastPoll_; }

    // Applies the totals of a VPN poll; false when it was dropped (an earlier run, or older than
    // the last applied answer).
    bool applyPoll(std::uint64_t run, std::uint64_t poll, std::int64_t upload, std::int64_t download);
    // Applies the totals read from the proxy-only core: speeds below 1 count as 0.
    void applyProxyTotals(std::int64_t upload, std::int64_t download);

private:
    std::uint64_t run_ = 0;
    std::uint64_t lastPoll_ = 0;
    std::uint64_t lastApplied_ = 0;
    bool firstOfRun_ = true;
};

} // namespace morvane_vless_linux
