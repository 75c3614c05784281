/*
 * Reads the extension's "upload,download" answers and keeps the timer's four counters.
 * parseTrafficAnswer splits the text at commas and hands the first two pieces to
 * parseDecimalInteger. applyPoll accepts a reading only for the current run and a poll number
 * above the last applied one, and the first reading of a run sets the totals at zero speed.
 * beginRun raises the run and moves lastApplied_ up to lastPoll_, while reset also zeroes the
 * counters. applyProxyTotals skips the run and poll checks and clamps speeds below 1 to 0.
 */
#include "traffic_counters.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace morvane_vless_linux {

namespace {

// a - b, held at the 64-bit range instead of overflowing.
std::int64_t difference(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    // Subtraction can overflow upward only when b is negative, so then the result is the maximum,
    // otherwise the minimum. For example, max minus -1 gives max.
    if (__builtin_sub_overflow(a, b, &result)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

} // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    bool negative = false;
    // std::from_chars does not take a leading '+', so the sign is taken off here and put back
    // below only for '-'.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with no digits, such as "+" or "-", is refused.
    if (text.empty()) {
        return std::nullopt;
    }
    // Only digits may follow, so spaces and a second sign are refused before from_chars, which
    // would otherwise stop early at them.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Read with the sign so that the most negative value fits.
    const std::string signedText = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Values out of range give result_out_of_range, so the overflowing inputs return nothing.
    if (error != std::errc() || end != signedText.data() + signedText.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::pair<std::int64_t, std::int64_t>> parseTrafficAnswer(std::string_view text)
{
    std::vector<std::string_view> pieces;
    while (true) {
        const auto comma = text.find(',');
        // substr(0, npos) takes the rest of the text, so the last piece is read after the final
        // comma. In ",10,20," the empty pieces are skipped, leaving "10" and "20".
        const auto piece = text.substr(0, comma);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // Pieces after the second are ignored. Fewer than two, such as "10" or "", means no reading.
    if (pieces.size() < 2) {
        return std::nullopt;
    }
    auto upload = parseDecimalInteger(pieces[0]);
    auto download = parseDecimalInteger(pieces[1]);
    if (!upload || !download) {
        return std::nullopt;
    }
    return std::pair {*upload, *download};
}

void TrafficCounters::beginRun()
{
    ++run_;
    // Polls numbered before the new run also fail the poll <= lastApplied_ check.
    lastApplied_ = lastPoll_;
    firstOfRun_ = true;
}

void TrafficCounters::reset()
{
    uploadSpeed = downloadSpeed = totalUpload = totalDownload = 0;
    beginRun();
}

bool TrafficCounters::applyPoll(std::uint64_t run, std::uint64_t poll, std::int64_t upload, std::int64_t download)
{
    // Drops an answer from an earlier run, and any answer that arrives after a newer one was
    // applied.
    if (run != run_ || poll <= lastApplied_) {
        return false;
    }
    lastApplied_ = poll;
    if (firstOfRun_) {
        firstOfRun_ = false;
        uploadSpeed = 0;
        downloadSpeed = 0;
    } else {
        uploadSpeed = difference(upload, totalUpload);
        downloadSpeed = difference(download, totalDownload);
    }
    totalUpload = upload;
    totalDownload = download;
    return true;
}

void TrafficCounters::applyProxyTotals(std::int64_t upload, std::int64_t download)
{
    uploadSpeed = difference(upload, totalUpload);
    downloadSpeed = difference(download, totalDownload);
    if (uploadSpeed < 1) {
        uploadSpeed = 0;
    }
    if (downloadSpeed < 1) {
        downloadSpeed = 0;
    }
    totalUpload = upload;
    totalDownload = download;
}

} // namespace morvane_vless_linux
