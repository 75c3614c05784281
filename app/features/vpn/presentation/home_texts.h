#pragma once

// The home screen's decisions: which body and words a phase shows, the location's label and
// flag, the connection clock and the connecting narration.

#include "features/vpn/presentation/home_controller.h"

#include <QString>
#include <chrono>
#include <optional>
#include <vector>

namespace kelvra::vpn::home {

inline constexpr auto holdDuration = std::chrono::milliseconds(3400);
inline constexpr auto stageInterval = std::chrono::milliseconds(850);
inline constexpr auto stopOfferDelay = std::chrono::seconds(6);
inline constexpr auto tickInterval = std::chrono::seconds(1);

enum class Body { idle, connected, failed, approval };

struct IdleWords {
    QString controlLabel;
    QString secondLine;
    QString pill;
    QString explanation;
    bool busy = false;
};

// The words of the idle body; `holding` means a tap (or, when connected, a hold or the ad step)
// asks for the connecting words; `end` how the last tunnel went down by itself.
// How the last tunnel went down by itself, as the connection's failure reason tells.
enum class TunnelEnd {
    none, // it did not, or the user's tap came since
    trafficStopped, // traffic stopped crossing it and it was closed
    closed, // it was closed for a reason this app does not know
};
TunnelEnd tunnelEndOf(const HomeConnection &connection);

IdleWords idleWords(HomePhase phase, bool holding, TunnelEnd end = TunnelEnd::none);

Body bodyFor(const HomeConnection &connection, bool holdRuns, bool adPending);

// The group whose members may use the tunnel service, as read off its socket: its name, or only
// its number when it has no name that a command could carry.
struct ServiceGroup {
    std::optional<QString> name;
    quint32 id = 0;
    bool operator==(const ServiceGroup &) const = default;
};

// The failed body's pill, explanation and main button when the connect ended because the tunnel
// service could not be reached (it is not running, or this user may not use it): what is wrong
// and what to do; the button opens the tunnel service's help, since another location cannot fix
// either. `serviceGroup` is the group the running service lets in (the compiled-in one when not
// known). Nothing for any other failure.
struct FailureWords {
    QString pill;
    QString explanation;
    QString action;
};
std::optional<FailureWords> tunnelServiceWords(
    const std::optional<std::string> &failureReason, const std::optional<ServiceGroup> &serviceGroup = std::nullopt);

bool connectingScreenShown(HomePhase phase, bool holding, bool holdRuns, bool adPending);

std::optional<TransportProfile> currentProfile(const HomeConnection &connection,
    const std::optional<std::string> &selectedId, const std::vector<TransportProfile> &profiles);

// The region after its first "/", the whole region without one, the identifier without a
// region, "Automatic" without a profile.
QString locationLabel(const std::optional<TransportProfile> &profile);

// The regional-indicator pair for a two-letter code before the region's first "/"; empty
// otherwise.
QString flagFor(const std::optional<TransportProfile> &profile);

// "HH:MM:SS", each at least two digits, hours not capped.
QString clockText(std::chrono::milliseconds uptime);

// "1.2 MB/s"; empty without a figure.
QString speedText(std::optional<double> bytesPerSecond);

struct Stage {
    QString pill;
    QString explanation;
};
std::vector<Stage> connectingStages(const std::optional<TransportProfile> &profile);

} // namespace kelvra::vpn::home
