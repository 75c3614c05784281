/*
 * Builds and parses the JSON frames of the extension service protocol, and maps ServiceError codes
 * into and out of the generic Error type. Request frames carry their name under "request", status
 * events carry "event" and calls carry "call". Each encoder builds one such object and each
 * decodeRequest specialisation reads the matching fields back. Nested payloads go through the
 * converters for network settings, property maps, base64 data, errors, configurations and
 * protocols. Decoders never check the name key, so the caller's choice of specialisation decides
 * what a frame is read as.
 */
#include "kelvra/netext/protocol.h"

namespace kelvra::netext {

// Wraps the code as an Error in the service domain, keeping the enum's numeric value;
// serviceErrorOf reverses this.
Error serviceError(ServiceError code, std::string message)
{
    return Error {serviceErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

// Accepts only the service domain with a code in the inclusive range from invalidRequest to
// limitReached. The same number under another domain still gives nullopt.
std::optional<ServiceError> serviceErrorOf(const Error &error)
{
    if (error.domain != serviceErrorDomain || error.code < static_cast<std::int64_t>(ServiceError::invalidRequest)
        || error.code > static_cast<std::int64_t>(ServiceError::limitReached)) {
        return std::nullopt;
    }
    return static_cast<ServiceError>(error.code);
}

namespace {

using Json = nlohmann::json;

// Returns a pointer into frame rather than a copy. The pointer is valid only while frame lives
// unchanged, and it is null for a missing or non-string field.
const std::string *text(const Json &frame, const char *key)
{
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string()) {
        return nullptr;
    }
    return &it->get_ref<const std::string &>();
}

// Every request frame starts from this one-key object, and callers add the payload fields to it.
Json named(std::string_view name)
{
    return Json {{"request", std::string(name)}};
}

} // namespace

// Shared by requests whose only payload is a configuration name; the name argument decides which
// request the frame is.
Json encodeRequest(std::string_view name, const ConfigurationRequest &request)
{
    Json frame = named(name);
    frame["configuration"] = request.configuration;
    return frame;
}

Json encodeRequest(const SaveRequest &request)
{
    Json frame = named(requests::save);
    // Unlike the other requests, a save request carries a whole configuration object, serialised
    // through toJson, rather than just a name string.
    frame["configuration"] = toJson(request.configuration);
    return frame;
}

Json encodeRequest(const StartRequest &request)
{
    Json frame = named(requests::start);
    frame["configuration"] = request.configuration;
    // Missing options are written as null rather than left out; the decoder treats null and absent
    // alike.
    frame["options"] = request.options ? toJson(*request.options) : Json();
    return frame;
}

Json encodeRequest(const ProviderMessageRequest &request)
{
    Json frame = named(requests::providerMessage);
    frame["configuration"] = request.configuration;
    frame["data"] = base64Encode(request.data);
    return frame;
}

Json encodeRequest(std::string_view name, const ExtensionRequest &request)
{
    Json frame = named(name);
    frame["extension"] = request.extension;
    return frame;
}

Json encodeRequest(const RegisterRequest &request)
{
    Json frame = named(requests::registerExtension);
    frame["extension"] = request.extension;
    frame["executable"] = request.executable;
    return frame;
}

Json encodeRequest(const ContainerRequest &request)
{
    Json frame = named(requests::container);
    frame["group"] = request.group;
    return frame;
}

Json encodeEvent(const StatusEvent &event)
{
    // status goes out as its integer value and connectedDate as null when unset. ended is added
    // only when present, and only its domain and code are sent.
    Json frame {{"event", std::string(events::status)}, {"configuration", event.configuration},
        {"status", static_cast<int>(event.status)},
        {"connectedDate", event.connectedDate ? Json(*event.connectedDate) : Json()}};
    if (event.ended) {
        frame["ended"] = Json {{"domain", event.ended->domain}, {"code", event.ended->code}};
    }
    return frame;
}

template <> std::optional<ConfigurationRequest> decodeRequest(const Json &frame)
{
    const std::string *configuration = text(frame, "configuration");
    if (configuration == nullptr) {
        return std::nullopt;
    }
    return ConfigurationRequest {*configuration};
}

template <> std::optional<SaveRequest> decodeRequest(const Json &frame)
{
    auto it = frame.find("configuration");
    // A missing key and a configuration that fails to parse both give nullopt.
    auto configuration = it != frame.end() ? configurationFromJson(*it) : std::nullopt;
    if (!configuration) {
        return std::nullopt;
    }
    return SaveRequest {std::move(*configuration)};
}

template <> std::optional<StartRequest> decodeRequest(const Json &frame)
{
    const std::string *configuration = text(frame, "configuration");
    if (configuration == nullptr) {
        return std::nullopt;
    }
    // Options are optional, but options that are present and malformed reject the whole request.
    StartRequest request {*configuration, std::nullopt};
    auto options = frame.find("options");
    if (options != frame.end() && !options->is_null()) {
        request.options = propertyMapFromJson(*options);
        if (!request.options) {
            return std::nullopt;
        }
    }
    return request;
}

template <> std::optional<ProviderMessageRequest> decodeRequest(const Json &frame)
{
    const std::string *configuration = text(frame, "configuration");
    const std::string *data = text(frame, "data");
    // Decodes only when a data string exists; both configuration and valid base64 data are
    // required.
    auto bytes = data != nullptr ? base64Decode(*data) : std::nullopt;
    if (configuration == nullptr || !bytes) {
        return std::nullopt;
    }
    return ProviderMessageRequest {*configuration, std::move(*bytes)};
}

template <> std::optional<ExtensionRequest> decodeRequest(const Json &frame)
{
    const std::string *extension = text(frame, "extension");
    if (extension == nullptr) {
        return std::nullopt;
    }
    return ExtensionRequest {*extension};
}

template <> std::optional<RegisterRequest> decodeRequest(const Json &frame)
{
    const std::string *extension = text(frame, "extension");
    const std::string *executable = text(frame, "executable");
    if (extension == nullptr || executable == nullptr) {
        return std::nullopt;
    }
    return RegisterRequest {*extension, *executable};
}

template <> std::optional<ContainerRequest> decodeRequest(const Json &frame)
{
    const std::string *group = text(frame, "group");
    if (group == nullptr) {
        return std::nullopt;
    }
    return ContainerRequest {*group};
}

// status must be an integer from 0 to 5 inclusive, so 6 or -1 drops the event. connectedDate and
// ended are best effort: a wrongly typed date or a malformed ended object is ignored instead of
// failing the event.
std::optional<StatusEvent> decodeStatusEvent(const Json &frame)
{
    const std::string *configuration = text(frame, "configuration");
    auto status = frame.find("status");
    if (configuration == nullptr || status == frame.end() || !status->is_number_integer()
        || status->get<std::int64_t>() < 0 || status->get<std::int64_t>() > 5) {
        return std::nullopt;
    }
    StatusEvent event {*configuration, static_cast<VpnStatus>(status->get<int>()), std::nullopt};
    auto date = frame.find("connectedDate");
    if (date != frame.end() && date->is_number_integer()) {
        event.connectedDate = date->get<std::int64_t>();
    }
    auto ended = frame.find("ended");
    if (ended != frame.end() && ended->is_object()) {
        const std::string *domain = text(*ended, "domain");
        auto code = ended->find("code");
        // The domain is also capped by sessionEndDomainLength; a longer one leaves ended unset.
        if (domain != nullptr && domain->size() <= sessionEndDomainLength && code != ended->end()
            && code->is_number_integer()) {
            event.ended = SessionEnd {*domain, code->get<std::int64_t>()};
        }
    }
    return event;
}

namespace {

// Only unsigned JSON integers count. A negative or fractional number, or a non-number, gives
// nullopt.
std::optional<std::uint64_t> number(const Json &frame, const char *key)
{
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

// An optional error field: absent or null is no error; anything else must decode.
bool optionalError(const Json &frame, std::optional<Error> &out)
{
    auto it = frame.find("error");
    if (it == frame.end() || it->is_null()) {
        out.reset();
        return true;
    }
    out = errorFromJson(*it);
    return out.has_value();
}

// Null when there is no error, which optionalError reads back as no error.
Json errorField(const std::optional<Error> &error)
{
    return error ? toJson(*error) : Json();
}

} // namespace

// options and protocol are sent as null when unset, matching the null checks in the StartCall
// decoder.
Json encodeCall(const StartCall &call)
{
    return Json {{"call", std::string(calls::start)}, {"id", call.id},
        {"options", call.options ? toJson(*call.options) : Json()},
        {"protocol", call.protocol ? toJson(*call.protocol) : Json()}};
}

Json encodeCall(const StopCall &call)
{
    return Json {{"call", std::string(calls::stop)}, {"id", call.id}, {"reason", static_cast<int>(call.reason)}};
}

Json encodeCall(const MessageCall &call)
{
    return Json {{"call", std::string(calls::message)}, {"id", call.id}, {"data", base64Encode(call.data)}};
}

// Only the startDone name writes an error field; every other name sends just the call id.
Json encodeRequest(std::string_view name, const CallDone &done)
{
    Json frame = named(name);
    frame["call"] = done.call;
    if (name == requests::startDone) {
        frame["error"] = errorField(done.error);
    }
    return frame;
}

Json encodeRequest(const MessageReply &reply)
{
    Json frame = named(requests::messageReply);
    frame["call"] = reply.call;
    // Null data means the reply carries no bytes.
    frame["data"] = reply.data ? Json(base64Encode(*reply.data)) : Json();
    return frame;
}

Json encodeRequest(const SettingsRequest &request)
{
    Json frame = named(requests::setNetworkSettings);
    frame["id"] = request.id;
    frame["settings"] = request.settings ? toJson(*request.settings) : Json();
    return frame;
}

Json encodeRequest(const CancelRequest &request)
{
    Json frame = named(requests::cancel);
    frame["error"] = errorField(request.error);
    return frame;
}

// A missing or invalid id decodes as 0, so an explicit id of 0 cannot be told apart from an absent
// one.
std::uint64_t callIdOf(const Json &frame)
{
    return number(frame, "id").value_or(0);
}

// The id is best effort. protocol and options may each be absent or null, but either one present
// and malformed rejects the call.
template <> std::optional<StartCall> decodeRequest(const Json &frame)
{
    StartCall call;
    call.id = callIdOf(frame);
    auto protocol = frame.find("protocol");
    if (protocol != frame.end() && !protocol->is_null()) {
        call.protocol = protocolFromJson(*protocol);
        if (!call.protocol) {
            return std::nullopt;
        }
    }
    auto options = frame.find("options");
    if (options != frame.end() && !options->is_null()) {
        call.options = propertyMapFromJson(*options);
        if (!call.options) {
            return std::nullopt;
        }
    }
    return call;
}

template <> std::optional<StopCall> decodeRequest(const Json &frame)
{
    StopCall call;
    call.id = callIdOf(frame);
    auto reason = frame.find("reason");
    if (reason != frame.end() && reason->is_number_integer()) {
        const auto value = reason->get<std::int64_t>();
        // Values 0 to 2 are cast directly and any other integer becomes StopReason::none. A
        // missing or non-integer reason leaves the default the StopCall was built with.
        call.reason = value >= 0 && value <= 2 ? static_cast<StopReason>(value) : StopReason::none;
    }
    return call;
}

// data is required and must be valid base64; the id falls back to 0.
template <> std::optional<MessageCall> decodeRequest(const Json &frame)
{
    const std::string *data = text(frame, "data");
    auto bytes = data != nullptr ? base64Decode(*data) : std::nullopt;
    if (!bytes) {
        return std::nullopt;
    }
    return MessageCall {callIdOf(frame), std::move(*bytes)};
}

template <> std::optional<CallDone> decodeRequest(const Json &frame)
{
    CallDone done;
    // A missing call id becomes 0. The error must be absent, null, or decode cleanly, or the whole
    // frame is rejected.
    done.call = number(frame, "call").value_or(0);
    if (!optionalError(frame, done.error)) {
        return std::nullopt;
    }
    return done;
}

template <> std::optional<MessageReply> decodeRequest(const Json &frame)
{
    MessageReply reply;
    reply.call = number(frame, "call").value_or(0);
    // Data that is not base64 is treated as no reply.
    if (const std::string *data = text(frame, "data")) {
        reply.data = base64Decode(*data);
    }
    return reply;
}

// A missing or null settings field decodes as no settings; settings that are present and malformed
// reject the frame.
template <> std::optional<SettingsRequest> decodeRequest(const Json &frame)
{
    SettingsRequest request;
    request.id = callIdOf(frame);
    auto settings = frame.find("settings");
    if (settings != frame.end() && !settings->is_null()) {
        request.settings = networkSettingsFromJson(*settings);
        if (!request.settings) {
            return std::nullopt;
        }
    }
    return request;
}

// Has no required field, so every frame decodes to a cancel, and error is kept only when it
// decodes.
template <> std::optional<CancelRequest> decodeRequest(const Json &frame)
{
    CancelRequest request;
    if (!optionalError(frame, request.error)) {
        request.error.reset(); // a malformed reason still cancels
    }
    return request;
}

} // namespace kelvra::netext
