#pragma once

// The tunnel service's control protocol, shared by the service, its clients and its extensions:
// the request names, the error codes the service answers with, and the limits both sides keep.

#include "kelvra/netext/network_settings.h"
#include "kelvra/netext/property_value.h"
#include "kelvra/netext/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::netext {

// Errors the service answers with have this domain.
inline constexpr const char *serviceErrorDomain = "netextd";

// The codes of the service's errors; the numbers are part of the protocol.
enum class ServiceError : std::int64_t {
    invalidRequest = 1, // malformed, unknown or oversized request
    notAuthorised = 2, // the peer may not send this request, or not for this configuration
    notFound = 3, // no such configuration or extension
    extensionUnavailable = 4, // the configuration's extension is not registered, approved or startable
    internalError = 5, // the service failed (storage, system call)
    settingsRefused = 6, // the extension's network settings were refused or could not be applied
    limitReached = 7, // a size or count limit of the service
};

Error serviceError(ServiceError code, std::string message);
// The service's error code of an error, when it is one of the service's.
std::optional<ServiceError> serviceErrorOf(const Error &error);

// Request names of the control socket (hosts and administrators).
namespace requests {
inline constexpr std::string_view list = "list";
inline constexpr std::string_view load = "load";
inline constexpr std::string_view save = "save";
inline constexpr std::string_view remove = "remove";
inline constexpr std::string_view start = "start";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view providerMessage = "providerMessage";
inline constexpr std::string_view activate = "activate";
inline constexpr std::string_view container = "container";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view listExtensions = "listExtensions";
inline constexpr std::string_view registerExtension = "register";
inline constexpr std::string_view unregisterExtension = "unregister";
inline constexpr std::string_view approve = "approve";
inline constexpr std::string_view revoke = "revoke";
inline constexpr std::string_view cleanup = "cleanup";
// Sent by the extension over its private channel.
inline constexpr std::string_view startDone = "startDone";
inline constexpr std::string_view stopDone = "stopDone";
inline constexpr std::string_view messageReply = "messageReply";
inline constexpr std::string_view sleepDone = "sleepDone";
inline constexpr std::string_view setNetworkSettings = "setNetworkSettings";
inline constexpr std::string_view cancel = "cancel";
} // namespace requests

// Calls the service makes to the extension.
namespace calls {
inline constexpr std::string_view start = "start";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view sleep = "sleep";
inline constexpr std::string_view wake = "wake";
} // namespace calls

// Events the service pushes to every host connection.
namespace events {
inline constexpr std::string_view status = "status";
inline constexpr std::string_view configurationChanged = "configurationChanged";
} // namespace events

// The requests and events, one struct each. encodeRequest gives the frame (without its id);
// decodeRequest checks every field's type and gives nothing for a malformed frame.

// load, remove and stop: one configuration by identifier.
struct ConfigurationRequest {
    std::string configuration;
};
struct SaveRequest {
    TunnelConfiguration configuration;
};
struct StartRequest {
    std::string configuration;
    std::optional<PropertyMap> options;
};
struct ProviderMessageRequest {
    std::string configuration;
    Bytes data;
};
// activate, unregister, approve and revoke: one extension by identifier.
struct ExtensionRequest {
    std::string extension;
};
struct RegisterRequest {
    std::string extension;
    std::string executable;
};
struct ContainerRequest {
    std::string group;
};
// Pushed to every host when a configuration's status changes.
struct StatusEvent {
    std::string configuration;
    VpnStatus status = VpnStatus::invalid;
    std::optional<std::int64_t> connectedDate; // milliseconds since the Unix epoch
    // Set on the disconnecting and disconnected events of a session its extension ended.
    std::optional<SessionEnd> ended;
};

nlohmann::json encodeRequest(std::string_view name, const ConfigurationRequest &request);
nlohmann::json encodeRequest(const SaveRequest &request);
nlohmann::json encodeRequest(const StartRequest &request);
nlohmann::json encodeRequest(const ProviderMessageRequest &request);
nlohmann::json encodeRequest(std::string_view name, const ExtensionRequest &request);
nlohmann::json encodeRequest(const RegisterRequest &request);
nlohmann::json encodeRequest(const ContainerRequest &request);
nlohmann::json encodeEvent(const StatusEvent &event);

template <typename Request> [[nodiscard]] std::optional<Request> decodeRequest(const nlohmann::json &frame);
template <> std::optional<ConfigurationRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<SaveRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<StartRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<ProviderMessageRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<ExtensionRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<RegisterRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<ContainerRequest> decodeRequest(const nlohmann::json &frame);
[[nodiscard]] std::optional<StatusEvent> decodeStatusEvent(const nlohmann::json &frame);

// Between the service and the extension, over the extension's private channel.
struct StartCall {
    std::uint64_t id = 0;
    std::optional<PropertyMap> options;
    std::optional<TunnelProviderProtocol> protocol;
};
struct StopCall {
    std::uint64_t id = 0;
    StopReason reason = StopReason::none;
};
struct MessageCall {
    std::uint64_t id = 0;
    Bytes data;
};
// startDone (with its error), stopDone and sleepDone: the extension finished a call.
struct CallDone {
    std::uint64_t call = 0;
    std::optional<Error> error;
};
struct MessageReply {
    std::uint64_t call = 0;
    std::optional<Bytes> data;
};
// Settings to apply, or nothing to clear them.
struct SettingsRequest {
    std::uint64_t id = 0;
    std::optional<TunnelNetworkSettings> settings;
};
struct CancelRequest {
    std::optional<Error> error;
};

nlohmann::json encodeCall(const StartCall &call);
nlohmann::json encodeCall(const StopCall &call);
nlohmann::json encodeCall(const MessageCall &call);
nlohmann::json encodeRequest(std::string_view name, const CallDone &done);
nlohmann::json encodeRequest(const MessageReply &reply);
nlohmann::json encodeRequest(const SettingsRequest &request);
nlohmann::json encodeRequest(const CancelRequest &request);

// A call's id, or 0 when it has none.
std::uint64_t callIdOf(const nlohmann::json &frame);
template <> std::optional<StartCall> decodeRequest(const nlohmann::json &frame);
template <> std::optional<StopCall> decodeRequest(const nlohmann::json &frame);
template <> std::optional<MessageCall> decodeRequest(const nlohmann::json &frame);
template <> std::optional<CallDone> decodeRequest(const nlohmann::json &frame);
template <> std::optional<MessageReply> decodeRequest(const nlohmann::json &frame);
template <> std::optional<SettingsRequest> decodeRequest(const nlohmann::json &frame);
template <> std::optional<CancelRequest> decodeRequest(const nlohmann::json &frame);

// Limits of the service. A host frame is small except a saved configuration; a stored
// configuration (credentials and the proxy configuration, base64) stays well under its limit.
namespace limits {
inline constexpr std::size_t hostFrame = 256 * 1024; // the largest frame a host may send (a save)
inline constexpr std::size_t providerMessageFrame = 64 * 1024;
inline constexpr std::size_t smallRequestFrame = 4 * 1024; // every other host request
inline constexpr std::size_t extensionFrame = 1024 * 1024;
inline constexpr std::size_t configurationSize = 128 * 1024; // one stored configuration, as JSON text
inline constexpr std::size_t configurationsPerUser = 16;
inline constexpr std::size_t listAnswer = 4 * 1024 * 1024; // a configuration list never exceeds this
inline constexpr std::size_t jsonDepth = 32; // nesting of any frame
} // namespace limits

} // namespace kelvra::netext
