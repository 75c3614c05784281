/*
 * Runs the exit-address check. run copies its settings into runWith, which awaits the IPv4 leg and
 * then the IPv6 leg. Each leg fetches a trace page under an overall time limit and turns a throw
 * or a timeout into a leg with no address. Otherwise it reads the ip and loc fields from the
 * page's key=value lines. isLeaking and verdict compare the two legs, and networkFetch streams the
 * body through streamGet and stops reading after the cap.
 */
#include "features/support/egress_check.h"

#include "features/support/http_stream.h"
#include "kelvra/async/task.h"
#include "kelvra/deployment_settings.h"

#include <QByteArray>
#include <utility>

namespace kelvra::support {

namespace {

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool isCountryCode(const std::string &text)
{
    // Only two ASCII capitals pass, so a lowercase or three-letter loc leaves the country unknown.
    return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

// What a fetch gives, errors included, so that a fetch ending after its limit reports nothing.
struct FetchOutcome {
    std::optional<std::string> body;
};

// Catches every exception so the time limit gets a plain value; a failed fetch becomes an outcome
// with no body.
QCoro::Task<FetchOutcome> settled(QCoro::Task<std::string> work)
{
    try {
        auto body = co_await std::move(work);
        co_return FetchOutcome {std::move(body)};
    } catch (...) {
        co_return FetchOutcome {};
    }
}

QCoro::Task<std::string> fetchTrace(TimerSource &timers, QUrl url)
{
    auto body = std::make_shared<QByteArray>();
    StreamOptions options;
    options.connectLimit = EgressCheck::connectLimit;
    options.onChunk = [body](const QByteArray &chunk) {
        // The chunk that crosses the cap stays whole; the rest of the stream is cancelled.
        body->append(chunk);
        // With the 4096-byte cap, chunks of 3000 and 2000 bytes keep all 5000 bytes, and the
        // stream stops after the second chunk.
        return std::size_t(body->size()) <= EgressCheck::bodyCap;
    };
    co_await streamGet(timers, std::move(url), std::move(options));
    // One character per byte: no UTF-8 decoding.
    co_return std::string(body->constData(), std::size_t(body->size()));
}

} // namespace

bool EgressResult::isLeaking() const
{
    return ipv4Leg.loc && ipv6Leg.loc && *ipv4Leg.loc != *ipv6Leg.loc;
}

std::string EgressResult::verdict() const
{
    // Checked in order: no IPv4 address, no IPv6 address, differing countries, a missing country,
    // then agreement.
    if (!ipv4Leg.ip) {
        return "Nothing got out over IPv4. Either the tunnel is not carrying traffic, or the device has no connection "
               "at all.";
    }
    if (!ipv6Leg.ip) {
        return "IPv6 did not leave the device. Everything is going out over IPv4, through the tunnel \u2014 nothing to "
               "attribute to your real address.";
    }
    if (isLeaking()) {
        return "Leak. IPv4 leaves from " + *ipv4Leg.loc + " but IPv6 leaves from " + *ipv6Leg.loc
            + " \u2014 that second one is your real location, and it is what ad and geolocation services will see.";
    }
    if (!ipv4Leg.loc || !ipv6Leg.loc) {
        return "Both families reached the internet. The country lookup did not answer, so this cannot say whether they "
               "leave from the same place.";
    }
    return "Both families leave from " + *ipv4Leg.loc + ". No country-level leak.";
}

QUrl EgressCheck::ipv4Probe()
{
    return QUrl(QString::fromUtf8(deployment::exitCheckIpv4Url.data(), qsizetype(deployment::exitCheckIpv4Url.size())));
}

QUrl EgressCheck::ipv6Probe()
{
    return QUrl(QString::fromUtf8(deployment::exitCheckIpv6Url.data(), qsizetype(deployment::exitCheckIpv6Url.size())));
}

EgressCheck::EgressCheck(Fetch fetch, TimerSource &timers, std::chrono::milliseconds limit, QUrl ipv4, QUrl ipv6)
    : fetch_(std::move(fetch))
    , timers_(timers)
    , limit_(limit)
    , ipv4_(std::move(ipv4))
    , ipv6_(std::move(ipv6))
{
}

QCoro::Task<EgressResult> EgressCheck::run() const
{
    // Settings copies the fetch and the URLs and holds a pointer to the timers, so the run does
    // not read this object's members after it starts.
    return runWith(Settings {fetch_, &timers_, limit_, ipv4_, ipv6_});
}

QCoro::Task<EgressResult> EgressCheck::runWith(Settings settings)
{
    EgressResult result;
    result.ipv4Leg = co_await leg(settings, "IPv4", settings.ipv4);
    result.ipv6Leg = co_await leg(settings, "IPv6", settings.ipv6);
    co_return result;
}

QCoro::Task<EgressLeg> EgressCheck::leg(const Settings &settings, std::string label, QUrl url)
{
    EgressLeg leg {std::move(label), std::nullopt, std::nullopt};
    auto outcome
        = co_await async::withTimeLimit(*settings.timers, settings.limit, settled(settings.fetch(std::move(url))));
    if (!outcome || !outcome->body) {
        co_return leg;
    }
    auto fields = parseTrace(*outcome->body);
    auto ip = fields.find("ip");
    // An empty ip value counts as a failed leg, and loc is then ignored.
    if (ip == fields.end() || ip->second.empty()) {
        co_return leg;
    }
    leg.ip = ip->second;
    auto loc = fields.find("loc");
    if (loc != fields.end() && isCountryCode(loc->second)) {
        leg.loc = loc->second;
    }
    co_return leg;
}

std::map<std::string, std::string> EgressCheck::parseTrace(std::string_view text)
{
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        // A last line without a newline is still read, and text is empty after it.
        text = newline == std::string_view::npos ? std::string_view {} : text.substr(newline + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        fields[std::string(trimmed(line.substr(0, equals)))] = std::string(trimmed(line.substr(equals + 1)));
    }
    return fields;
}

EgressCheck::Fetch EgressCheck::networkFetch(TimerSource &timers)
{
    // The returned fetch holds the timers by reference, so they must outlive every fetch it
    // starts.
    return [&timers](QUrl url) { return fetchTrace(timers, std::move(url)); };
}

} // namespace kelvra::support
