#include "kelvra/netext/protocol.h"

namespace kelvra::netext {

Error serviceError(ServiceError code, std::string message)
{
    return Error {serviceErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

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

const std::string *text(const Json &frame, const char *key)
{
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string()) {
        return nullptr;
    }
    return &it->get_ref<const std::string &>();
}

Json named(std::string_view name)
{
    return Json {{"request", std::string(name)}};
}

} // namespace

Json encodeRequest(std::string_view name, const ConfigurationRequest &request)
{
    Json frame = named(name);
    frame["configuration"] = request.configuration;
    return frame;
}

Json encodeRequest(const SaveRequest &request)
{
    Json frame = named(requests::save);
    frame["configuration"] = toJson(request.configuration);
    return frame;
}

Json encodeRequest(const StartRequest &request)
{
    Json frame = named(requests::start);
    frame["configuration"] = request.configuration;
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
    return Json {{"event", std::string(events::status)}, {"configuration", event.configuration},
        {"status", static_cast<int>(event.status)},
        {"connectedDate", event.connectedDate ? Json(*event.connectedDate) : Json()}};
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
    return event;
}

} // namespace kelvra::netext
