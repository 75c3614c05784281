/*
 * Pure functions that turn the home connection's phase, failure reason and profile into the
 * screen's choices and words. bodyFor and connectingScreenShown pick what is shown. idleWords,
 * tunnelServiceWords and connectingStages supply the text, and the label, flag, clock and speed
 * helpers each format one value. Nothing here keeps state, so the view model calls them again on
 * every read.
 */
#include "features/vpn/presentation/home_texts.h"

#include "features/vpn/domain/failure_reasons.h"
#include "features/vpn/domain/region_text.h"
#include "features/vpn/domain/vpn_connection_state.h"
#include "kelvra/deployment_settings.h"

#include <algorithm>
#include <cstdio>

namespace kelvra::vpn::home {

namespace {

// Shared by the connecting phase and by any phase while the tap's hold runs.
IdleWords connectingWords()
{
    return {"Connecting", "a few seconds", "Setting up", "You can leave the app open while this finishes.", true};
}

QString regionOf(const TransportProfile &profile)
{
    return QString::fromStdString(profile.region.value_or(""));
}

} // namespace

// The three busy phases win over holding. After them, holding shows the connecting words, and only
// a disconnected phase reports how the tunnel ended. Every other case, such as failed, or
// connected without holding, falls to the plain Not connected words.
IdleWords idleWords(HomePhase phase, bool holding, TunnelEnd end)
{
    switch (phase) {
    case HomePhase::awaitingPermission:
        return {"Allow Kelvra", "one tap to approve", "Waiting for permission",
            "Your device is asking whether Kelvra may create a VPN connection.", true};
    case HomePhase::connecting:
        return connectingWords();
    case HomePhase::disconnecting:
        return {
            "Disconnecting", "a moment", "Closing the tunnel", "You can leave the app open while this finishes.", true};
    default:
        break;
    }
    if (holding) {
        return connectingWords();
    }
    if (end == TunnelEnd::trafficStopped && phase == HomePhase::disconnected) {
        return {"Connect", "", "Connection lost",
            "The tunnel stopped carrying traffic and was closed. Your traffic is leaving this device as usual.", false};
    }
    if (end == TunnelEnd::closed && phase == HomePhase::disconnected) {
        return {"Connect", "", "Tunnel closed", "The tunnel was closed. Your traffic is leaving this device as usual.",
            false};
    }
    return {"Connect", "", "Not connected", "Your traffic is leaving this device as usual.", false};
}

// An absent failure reason equals neither constant, so it yields none.
TunnelEnd tunnelEndOf(const HomeConnection &connection)
{
    if (connection.failureReason == failure_reason::connectionLost) {
        return TunnelEnd::trafficStopped;
    }
    if (connection.failureReason == failure_reason::tunnelClosed) {
        return TunnelEnd::closed;
    }
    return TunnelEnd::none;
}

Body bodyFor(const HomeConnection &connection, bool holdRuns, bool adPending)
{
    // A failed phase picks its body whatever the hold or the ad step is doing.
    if (connection.phase == HomePhase::failed) {
        return connection.failureReason == failure_reason::extensionNeedsApproval ? Body::approval : Body::failed;
    }
    // Connected while the hold or the ad step runs still shows the idle body, which then carries
    // the connecting words.
    if (connection.phase == HomePhase::connected && !holdRuns && !adPending) {
        return Body::connected;
    }
    return Body::idle;
}

std::optional<FailureWords> tunnelServiceWords(
    const std::optional<std::string> &failureReason, const std::optional<ServiceGroup> &serviceGroup)
{
    const QString help = QStringLiteral("Show me how");
    if (failureReason == failure_reason::tunnelServiceNotRunning) {
        return FailureWords {QStringLiteral("Tunnel service not running"),
            QStringLiteral("Kelvra connects through its tunnel service, netextd, which is not running on this "
                           "computer. Start it with \"sudo systemctl start netextd\", then tap Try again."),
            help};
    }
    if (failureReason == failure_reason::tunnelServiceAccessDenied) {
        // A known group without a name can only be shown by number: for id 1001 the text reads
        // "members of group 1001".
        if (serviceGroup && !serviceGroup->name) {
            return FailureWords {QStringLiteral("No access to the tunnel service"),
                QStringLiteral(
                    "Only members of group %1 may use the tunnel service, a group with no name you could add "
                    "yourself to. Ask whoever set up the service for a named group, then tap Try again.")
                    .arg(serviceGroup->id),
                help};
        }
        // A known group's name wins over the compiled-in one. arg fills both %1 markers, so a
        // group named vpnusers gives "sudo adduser $USER vpnusers".
        const QString group = serviceGroup
            ? *serviceGroup->name
            : QString::fromUtf8(deployment::netextGroup.data(), qsizetype(deployment::netextGroup.size()));
        return FailureWords {QStringLiteral("No access to the tunnel service"),
            QStringLiteral("Only members of the group %1 may use the tunnel service. Add yourself with \"sudo adduser "
                           "$USER %1\", log out and back in, then tap Try again.")
                .arg(group),
            help};
    }
    return std::nullopt;
}

// Failed never shows it and connecting always does. Connected shows it only while the hold or the
// ad step runs, and every other phase follows the tap's holding.
bool connectingScreenShown(HomePhase phase, bool holding, bool holdRuns, bool adPending)
{
    switch (phase) {
    case HomePhase::failed:
        return false;
    case HomePhase::connecting:
        return true;
    case HomePhase::connected:
        return holdRuns || adPending;
    default:
        return holding;
    }
}

std::optional<TransportProfile> currentProfile(const HomeConnection &connection,
    const std::optional<std::string> &selectedId, const std::vector<TransportProfile> &profiles)
{
    // The connection's own profile wins over the selection, so a running connection keeps its own
    // location.
    if (connection.profile) {
        return connection.profile;
    }
    // A selected identifier that is not in the list yields nothing, which the label then shows as
    // Automatic.
    if (selectedId) {
        auto found = std::find_if(
            profiles.begin(), profiles.end(), [&](const TransportProfile &p) { return p.id == *selectedId; });
        if (found != profiles.end()) {
            return *found;
        }
    }
    return std::nullopt;
}

QString locationLabel(const std::optional<TransportProfile> &profile)
{
    if (!profile) {
        return QStringLiteral("Automatic");
    }
    // A missing or empty region falls back to the profile's identifier.
    const std::string region = profile->region.value_or("");
    if (region.empty()) {
        return QString::fromStdString(profile->id);
    }
    return QString::fromStdString(cityOf(region));
}

QString flagFor(const std::optional<TransportProfile> &profile)
{
    if (!profile) {
        return {};
    }
    // A profile without a region still calls both helpers, with an empty string.
    return QString::fromStdString(flagOf(countryCodeOf(profile->region.value_or(""))));
}

QString clockText(std::chrono::milliseconds uptime)
{
    // Negative uptime clamps to zero. Example: 3,725,000 ms is 3725 s, printed as 01:02:05. Hours
    // are not wrapped, so 360,000 s prints 100:00:00.
    const long long total = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    return QString::fromLatin1(text);
}

QString speedText(std::optional<double> bytesPerSecond)
{
    if (!bytesPerSecond) {
        return {};
    }
    const double value = std::max(0.0, *bytesPerSecond);
    // The thresholds are decimal. Example: 1,234,567 gives "1.2 MB/s", while 999,999 stays below
    // 1e6 and, rounded to no decimals, gives "1000 kB/s". Negative figures print as "0 B/s".
    if (value >= 1e6) {
        return QString::number(value / 1e6, 'f', 1) + QStringLiteral(" MB/s");
    }
    if (value >= 1e3) {
        return QString::number(value / 1e3, 'f', 0) + QStringLiteral(" kB/s");
    }
    return QString::number(value, 'f', 0) + QStringLiteral(" B/s");
}

std::vector<Stage> connectingStages(const std::optional<TransportProfile> &profile)
{
    QString routePill = QStringLiteral("Opening the tunnel");
    QString routeText = QStringLiteral("Exchanging keys with the server before anything is sent.");
    // Only the route stage depends on the kind; without a profile the generic tunnel words stay.
    if (profile) {
        switch (profile->kind) {
        case TransportKind::vlessReality:
            routePill = "Opening the Direct route";
            routeText = "Straight to the server, looking like an ordinary website visit.";
            break;
        case TransportKind::wsTlsCdn:
            routePill = "Opening the Via CDN route";
            routeText = "Routed through a content network, so it shares addresses with sites that cannot be blocked "
                        "wholesale.";
            break;
        case TransportKind::obfuscatedWireGuard:
            routePill = "Opening the Disguised route";
            routeText = "Packet shapes randomised, so the traffic does not match a recognisable pattern.";
            break;
        case TransportKind::legacyVmessTcp:
            routePill = "Opening the Basic route";
            routeText = "The simplest route. Fast on networks that are not filtering.";
            break;
        }
    }
    // An empty or missing region gives the generic hand-over line.
    const QString region = profile ? regionOf(*profile) : QString();
    const QString handOver
        = region.isEmpty() ? QStringLiteral("Handing over to the server") : QStringLiteral("Handing over to ") + region;
    // There are always five stages. The view model's stage timer stops at the last index, 4, so
    // the length of this list sets how long the narration runs.
    return {
        {"Choosing a route", "Kelvra carries four ways in and is picking the one this network allows."},
        {routePill, routeText},
        {handOver, "Your traffic will leave the internet from there, not from your own address."},
        {"Checking it end to end",
            "Making sure something really crosses before this says connected. A tunnel that "
            "is up but carrying nothing is the failure worth catching."},
        {"Almost ready", "Finishing up — stay on this screen."},
    };
}

} // namespace kelvra::vpn::home
