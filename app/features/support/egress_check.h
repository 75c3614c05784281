#pragma once

// The exit-address check: asks a trace page reachable only over IPv4 and one reachable only over
// IPv6 which address and country they saw, and judges whether IPv6 traffic escapes the tunnel
// (the tunnel carries IPv4 only, so a second country on IPv6 shows the user's real location).

#include "kelvra/system/clock.h"

#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace kelvra::support {

struct EgressLeg {
    std::string label; // "IPv4" or "IPv6"
    std::optional<std::string> ip; // absent when the leg failed
    std::optional<std::string> loc; // two capital letters, absent when unknown

    bool operator==(const EgressLeg &) const = default;
};

struct EgressResult {
    EgressLeg ipv4Leg;
    EgressLeg ipv6Leg;

    // Both legs have a country and they differ.
    bool isLeaking() const;
    std::string verdict() const;

    bool operator==(const EgressResult &) const = default;
};

class EgressCheck {
public:
    // Address → body text (one character per byte). Throws on any failure.
    using Fetch = std::function<QCoro::Task<std::string>(QUrl)>;

    static constexpr auto legLimit = std::chrono::seconds(8);
    static constexpr auto connectLimit = std::chrono::seconds(6);
    static constexpr std::size_t bodyCap = 4096;

    // The trace pages are deployment settings; tests pass their own.
    static QUrl ipv4Probe();
    static QUrl ipv6Probe();

    EgressCheck(Fetch fetch, TimerSource &timers, std::chrono::milliseconds limit = legLimit, QUrl ipv4 = ipv4Probe(),
        QUrl ipv6 = ipv6Probe());

    // The IPv4 leg, then the IPv6 leg, one after the other. Never fails. The run holds copies
    // of what it needs, so it may outlive this object (a screen that is left while it runs).
    QCoro::Task<EgressResult> run() const;

    // "key=value" lines, both sides trimmed; the last of a key wins; lines without "=" or
    // starting with it are skipped.
    static std::map<std::string, std::string> parseTrace(std::string_view text);

    // The network fetch: a fresh client, a 6-second connection limit, status 200 only, the body
    // read until it ends or passes 4096 bytes.
    static Fetch networkFetch(TimerSource &timers);

private:
    struct Settings {
        Fetch fetch;
        TimerSource *timers;
        std::chrono::milliseconds limit;
        QUrl ipv4;
        QUrl ipv6;
    };
    static QCoro::Task<EgressResult> runWith(Settings settings);
    static QCoro::Task<EgressLeg> leg(const Settings &settings, std::string label, QUrl url);

    Fetch fetch_;
    TimerSource &timers_;
    std::chrono::milliseconds limit_;
    QUrl ipv4_;
    QUrl ipv6_;
};

} // namespace kelvra::support
