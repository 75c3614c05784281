#pragma once

// The one contract between the UI layer's bridge client and the host's bridge plug-in: the
// channel names, the method names, their argument keys, the error codes with their messages, and
// the status event (six texts) with its state words. Both sides build and read the channel values
// through these functions, so neither can drift from the other.

#include "kelvra/channels/reply.h"
#include "kelvra/channels/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_vless::contract {

using kelvra::channels::Reply;
using kelvra::channels::Value;

inline constexpr std::string_view methodChannelName = "morvane_vless";
inline constexpr std::string_view statusChannelName = "morvane_vless/status";

namespace method {
inline constexpr std::string_view initializeVless = "initializeVless";
inline constexpr std::string_view requestPermission = "requestPermission";
inline constexpr std::string_view startVless = "startVless";
inline constexpr std::string_view stopVless = "stopVless";
inline constexpr std::string_view startSharing = "startSharing";
inline constexpr std::string_view stopSharing = "stopSharing";
inline constexpr std::string_view getServerDelay = "getServerDelay";
inline constexpr std::string_view getConnectedServerDelay = "getConnectedServerDelay";
inline constexpr std::string_view getCoreVersion = "getCoreVersion";
inline constexpr std::string_view getProviderDebugSnapshot = "getProviderDebugSnapshot";
} // namespace method

// Every method the host answers; any other name (compared exactly) gets the not-implemented reply.
const std::vector<std::string_view> &knownMethods();
bool isKnownMethod(std::string_view name);

namespace key {
inline constexpr std::string_view providerBundleIdentifier = "providerBundleIdentifier";
inline constexpr std::string_view groupIdentifier = "groupIdentifier";
inline constexpr std::string_view notificationIconResourceType = "notificationIconResourceType";
inline constexpr std::string_view notificationIconResourceName = "notificationIconResourceName";
inline constexpr std::string_view remark = "remark";
inline constexpr std::string_view config = "config";
inline constexpr std::string_view blockedApps = "blocked_apps";
inline constexpr std::string_view bypassSubnets = "bypass_subnets";
inline constexpr std::string_view proxyOnly = "proxy_only";
inline constexpr std::string_view notificationDisconnectButtonName = "notificationDisconnectButtonName";
inline constexpr std::string_view url = "url";
} // namespace key

// The extension's identifier is the provider bundle identifier followed by this suffix.
inline constexpr std::string_view tunnelExtensionSuffix = ".XrayTunnel";

namespace error {
inline constexpr std::string_view invalidArguments = "INVALID_ARGUMENTS";
inline constexpr std::string_view vpnError = "VPN_ERROR";
inline constexpr std::string_view proxyOnlyError = "PROXY_ONLY_ERROR";
inline constexpr std::string_view sharingFailed = "SHARING_FAILED";
// The host could not reach the tunnel service: it is not running, or this user may not use it.
inline constexpr std::string_view tunnelServiceNotRunning = "TUNNEL_SERVICE_NOT_RUNNING";
inline constexpr std::string_view tunnelServiceAccessDenied = "TUNNEL_SERVICE_ACCESS_DENIED";
} // namespace error

// The fixed message of an INVALID_ARGUMENTS reply for one method; empty for methods without one.
std::string invalidArgumentsMessage(std::string_view methodName);
// "Failed to start VPN: <description>".
std::string vpnErrorMessage(std::string_view description);
// "Failed to start proxy-only mode: <description>".
std::string proxyOnlyErrorMessage(std::string_view description);

// The host's error replies: a method's bad arguments (its fixed message), a failed VPN start, a
// failed proxy-only start, a failed sharing start. Details are always null.
Reply invalidArgumentsReply(std::string_view methodName);
Reply vpnErrorReply(std::string_view description);
Reply proxyOnlyErrorReply(std::string_view description);
Reply sharingFailedReply(std::string_view description);
// The tunnel service could not be reached (denied: the user may not use its socket).
Reply tunnelServiceUnreachableReply(bool denied, std::string_view description);

// ---- Arguments, as the host reads them (keys it does not name are ignored) ----

struct InitializeArguments {
    std::string providerBundleIdentifier;
    std::string groupIdentifier;
};

struct StartArguments {
    std::string remark;
    std::string config; // may be empty
    bool proxyOnly = false; // only the boolean true selects proxy-only mode
    std::vector<std::string> bypassSubnets; // anything but a list of texts reads as empty
};

struct StartSharingArguments {
    std::string config; // never empty
};

struct ServerDelayArguments {
    std::string url;
    std::string config;
};

struct ConnectedServerDelayArguments {
    std::string url;
};

// Each gives nothing when the arguments are not a map, lack a required key or carry one of the
// wrong kind; the host then answers invalidArguments(method).
[[nodiscard]] std::optional<InitializeArguments> parseInitializeArguments(const Value &arguments);
[[nodiscard]] std::optional<StartArguments> parseStartArguments(const Value &arguments);
[[nodiscard]] std::optional<StartSharingArguments> parseStartSharingArguments(const Value &arguments);
[[nodiscard]] std::optional<ServerDelayArguments> parseServerDelayArguments(const Value &arguments);
[[nodiscard]] std::optional<ConnectedServerDelayArguments> parseConnectedServerDelayArguments(const Value &arguments);

// ---- Arguments, as the UI layer sends them ----

inline constexpr std::string_view clientProviderBundleIdentifier = "com.kelvravpn.app";
inline constexpr std::string_view clientNotificationIconResourceType = "mipmap";
inline constexpr std::string_view clientNotificationIconResourceName = "ic_launcher";
inline constexpr std::string_view clientDisconnectButtonName = "DISCONNECT";

Value initializeArguments(std::string_view groupIdentifier);
// proxy_only as given, blocked_apps and bypass_subnets null.
Value startArguments(std::string_view remark, std::string_view config, bool proxyOnly);
Value startSharingArguments(std::string_view config);

// ---- The status event ----

enum class StateWord {
    connected, // proxy-only mode runs, or the VPN status is connected
    connecting, // the VPN status is connecting or reasserting; the first event after a VPN start
    disconnected, // invalid or disconnected; the subscription event and every timer-stop event
    disconnecting, // the VPN status is disconnecting
    unknown, // no tunnel manager, no loaded configuration, or a status outside the defined ones
};

std::string_view stateWordText(StateWord word);
// Exact match ("CONNECTED", ...); nothing for any other text.
std::optional<StateWord> stateWordFromText(std::string_view text);

// The seventh text of the disconnecting and disconnected events of a tunnel that its extension
// ended because traffic stopped crossing it (the watchdog's verdict, or the start's check).
inline constexpr std::string_view trafficStoppedText = "TRAFFIC_STOPPED";

struct StatusEvent {
    std::int64_t durationSeconds = 0;
    std::int64_t uploadSpeed = 0;
    std::int64_t downloadSpeed = 0;
    std::int64_t totalUpload = 0;
    std::int64_t totalDownload = 0;
    StateWord state = StateWord::disconnected;
    // Only with the states disconnecting and disconnected.
    bool trafficStopped = false;

    bool operator==(const StatusEvent &) const = default;
};

// A list of six texts: the five numbers in plain decimal, then the state word; a seventh,
// trafficStoppedText, when the tunnel ended because traffic stopped crossing it.
Value encodeStatusEvent(const StatusEvent &event);
// The strict reading of an encoded event; nothing for anything that encodeStatusEvent cannot give.
[[nodiscard]] std::optional<StatusEvent> decodeStatusEvent(const Value &payload);

} // namespace morvane_vless::contract
