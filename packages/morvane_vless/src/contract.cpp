/*
 * Implements the shared contract: exact method lookup, error replies with their fixed messages,
 * lenient-where-stated argument parsing for the host, the fixed argument maps the UI layer sends,
 * and the status event's text-list form. Parsers and decodeStatusEvent return nothing instead of
 * throwing, so the host chooses the reply. decodeStatusEvent accepts exactly the shapes
 * encodeStatusEvent produces, so an event whose trafficStopped is set only with an ending state
 * decodes back to an equal StatusEvent.
 */
#include "morvane_vless/contract.h"

#include <algorithm>
#include <charconv>

namespace morvane_vless::contract {

namespace {

using kelvra::channels::List;
using kelvra::channels::Map;

const Map *asMap(const Value &value)
{
    return value.asMap();
}

// A missing key and a key holding another kind both give null, so callers treat a wrongly typed
// value as absent.
const std::string *textAt(const Map &map, std::string_view key)
{
    auto found = map.find(key);
    if (found == map.end()) {
        return nullptr;
    }
    return found->second.asText();
}

// Accepts only a whole text that is an int64 in decimal: "-12" gives -12, while "", "+5", " 5",
// "12a" (fails the end check) and "99999999999999999999" (out of range) all give nothing.
std::optional<std::int64_t> parseDecimal(const std::string &text)
{
    if (text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

const std::vector<std::string_view> &knownMethods()
{
    // Built once on first use; only membership is ever checked, so the order carries no meaning.
    static const std::vector<std::string_view> methods {
        method::initializeVless,
        method::requestPermission,
        method::startVless,
        method::stopVless,
        method::startSharing,
        method::stopSharing,
        method::getServerDelay,
        method::getConnectedServerDelay,
        method::getCoreVersion,
        method::getProviderDebugSnapshot,
    };
    return methods;
}

bool isKnownMethod(std::string_view name)
{
    const auto &methods = knownMethods();
    // The comparison is exact and case-sensitive, so "StartVless" is not a known method.
    return std::find(methods.begin(), methods.end(), name) != methods.end();
}

// startSharing has its own wording, four other methods share the pattern, e.g. "Invalid arguments
// for startVless.", and every other name yields an empty message.
std::string invalidArgumentsMessage(std::string_view methodName)
{
    if (methodName == method::startSharing) {
        return "startSharing needs a config";
    }
    if (methodName == method::initializeVless || methodName == method::startVless
        || methodName == method::getServerDelay || methodName == method::getConnectedServerDelay) {
        return "Invalid arguments for " + std::string(methodName) + ".";
    }
    return {};
}

std::string vpnErrorMessage(std::string_view description)
{
    return "Failed to start VPN: " + std::string(description);
}

std::string proxyOnlyErrorMessage(std::string_view description)
{
    return "Failed to start proxy-only mode: " + std::string(description);
}

Reply invalidArgumentsReply(std::string_view methodName)
{
    return Reply::error(std::string(error::invalidArguments), invalidArgumentsMessage(methodName));
}

Reply vpnErrorReply(std::string_view description)
{
    return Reply::error(std::string(error::vpnError), vpnErrorMessage(description));
}

Reply proxyOnlyErrorReply(std::string_view description)
{
    return Reply::error(std::string(error::proxyOnlyError), proxyOnlyErrorMessage(description));
}

Reply sharingFailedReply(std::string_view description)
{
    // Unlike the VPN and proxy-only replies, the sharing and tunnel-service replies carry the
    // description unprefixed.
    return Reply::error(std::string(error::sharingFailed), std::string(description));
}

Reply tunnelServiceUnreachableReply(bool denied, std::string_view description)
{
    // denied selects TUNNEL_SERVICE_ACCESS_DENIED, otherwise TUNNEL_SERVICE_NOT_RUNNING.
    return Reply::error(std::string(denied ? error::tunnelServiceAccessDenied : error::tunnelServiceNotRunning),
        std::string(description));
}

std::optional<InitializeArguments> parseInitializeArguments(const Value &arguments)
{
    const auto *map = asMap(arguments);
    if (map == nullptr) {
        return std::nullopt;
    }
    const auto *provider = textAt(*map, key::providerBundleIdentifier);
    const auto *group = textAt(*map, key::groupIdentifier);
    if (provider == nullptr || group == nullptr) {
        return std::nullopt;
    }
    return InitializeArguments {*provider, *group};
}

// Only remark and config are required, and config may be empty here, unlike startSharing.
std::optional<StartArguments> parseStartArguments(const Value &arguments)
{
    const auto *map = asMap(arguments);
    if (map == nullptr) {
        return std::nullopt;
    }
    const auto *remark = textAt(*map, key::remark);
    const auto *config = textAt(*map, key::config);
    if (remark == nullptr || config == nullptr) {
        return std::nullopt;
    }
    StartArguments parsed {*remark, *config, false, {}};
    if (auto found = map->find(key::proxyOnly); found != map->end()) {
        const auto *flag = found->second.asBool();
        // A missing or non-boolean proxy_only, such as the text "true" or the integer 1, leaves
        // proxy-only mode off.
        parsed.proxyOnly = flag != nullptr && *flag;
    }
    if (auto found = map->find(key::bypassSubnets); found != map->end()) {
        if (const auto *list = found->second.asList()) {
            std::vector<std::string> subnets;
            bool allTexts = true;
            for (const auto &item : *list) {
                const auto *text = item.asText();
                if (text == nullptr) {
                    allTexts = false;
                    break;
                }
                subnets.push_back(*text);
            }
            if (allTexts) {
                parsed.bypassSubnets = std::move(subnets);
            }
        }
    }
    return parsed;
}

std::optional<StartSharingArguments> parseStartSharingArguments(const Value &arguments)
{
    const auto *map = asMap(arguments);
    if (map == nullptr) {
        return std::nullopt;
    }
    const auto *config = textAt(*map, key::config);
    // An empty config counts as missing, so {"config": ""} gets the startSharing INVALID_ARGUMENTS
    // reply.
    if (config == nullptr || config->empty()) {
        return std::nullopt;
    }
    return StartSharingArguments {*config};
}

std::optional<ServerDelayArguments> parseServerDelayArguments(const Value &arguments)
{
    const auto *map = asMap(arguments);
    if (map == nullptr) {
        return std::nullopt;
    }
    const auto *url = textAt(*map, key::url);
    const auto *config = textAt(*map, key::config);
    if (url == nullptr || config == nullptr) {
        return std::nullopt;
    }
    return ServerDelayArguments {*url, *config};
}

std::optional<ConnectedServerDelayArguments> parseConnectedServerDelayArguments(const Value &arguments)
{
    const auto *map = asMap(arguments);
    if (map == nullptr) {
        return std::nullopt;
    }
    const auto *url = textAt(*map, key::url);
    if (url == nullptr) {
        return std::nullopt;
    }
    return ConnectedServerDelayArguments {*url};
}

Value initializeArguments(std::string_view groupIdentifier)
{
    // Only the group identifier varies; the provider identifier and notification icon are the
    // fixed client constants.
    return Map {
        {std::string(key::notificationIconResourceType), std::string(clientNotificationIconResourceType)},
        {std::string(key::notificationIconResourceName), std::string(clientNotificationIconResourceName)},
        {std::string(key::providerBundleIdentifier), std::string(clientProviderBundleIdentifier)},
        {std::string(key::groupIdentifier), std::string(groupIdentifier)},
    };
}

Value startArguments(std::string_view remark, std::string_view config, bool proxyOnly)
{
    // blocked_apps and bypass_subnets are always sent as null; the host's parser ignores
    // blocked_apps and reads a null bypass_subnets as an empty list.
    return Map {
        {std::string(key::remark), std::string(remark)},
        {std::string(key::config), std::string(config)},
        {std::string(key::blockedApps), Value()},
        {std::string(key::bypassSubnets), Value()},
        {std::string(key::proxyOnly), proxyOnly},
        {std::string(key::notificationDisconnectButtonName), std::string(clientDisconnectButtonName)},
    };
}

Value startSharingArguments(std::string_view config)
{
    return Map {{std::string(key::config), std::string(config)}};
}

std::string_view stateWordText(StateWord word)
{
    switch (word) {
    case StateWord::connected:
        return "CONNECTED";
    case StateWord::connecting:
        return "CONNECTING";
    case StateWord::disconnected:
        return "DISCONNECTED";
    case StateWord::disconnecting:
        return "DISCONNECTING";
    case StateWord::unknown:
        // unknown shares the fallback with any value outside the five enumerators, so both print
        // "UNKNOWN".
        break;
    }
    return "UNKNOWN";
}

std::optional<StateWord> stateWordFromText(std::string_view text)
{
    // The reverse lookup goes through stateWordText, so the two directions cannot disagree;
    // "connected" in lower case matches nothing.
    for (auto word : {StateWord::connected, StateWord::connecting, StateWord::disconnected, StateWord::disconnecting,
             StateWord::unknown}) {
        if (stateWordText(word) == text) {
            return word;
        }
    }
    return std::nullopt;
}

Value encodeStatusEvent(const StatusEvent &event)
{
    List texts {
        std::to_string(event.durationSeconds),
        std::to_string(event.uploadSpeed),
        std::to_string(event.downloadSpeed),
        std::to_string(event.totalUpload),
        std::to_string(event.totalDownload),
        std::string(stateWordText(event.state)),
    };
    // The seventh text is written only for the two ending states; an event with state connected
    // and trafficStopped set encodes to six texts and decodes back with the flag cleared.
    const bool ending = event.state == StateWord::disconnecting || event.state == StateWord::disconnected;
    if (event.trafficStopped && ending) {
        texts.emplace_back(std::string(trafficStoppedText));
    }
    return texts;
}

std::optional<StatusEvent> decodeStatusEvent(const Value &payload)
{
    const auto *list = payload.asList();
    // Exactly six or seven elements; any other length, or a payload that is not a list, is
    // refused.
    if (list == nullptr || list->size() < 6 || list->size() > 7) {
        return std::nullopt;
    }
    std::int64_t numbers[5] = {};
    // Each of the first five elements must be a text holding a decimal; a native integer element
    // is refused.
    for (std::size_t index = 0; index < 5; ++index) {
        const auto *text = (*list)[index].asText();
        if (text == nullptr) {
            return std::nullopt;
        }
        auto number = parseDecimal(*text);
        if (!number) {
            return std::nullopt;
        }
        numbers[index] = *number;
    }
    const auto *stateText = (*list)[5].asText();
    if (stateText == nullptr) {
        return std::nullopt;
    }
    auto state = stateWordFromText(*stateText);
    if (!state) {
        return std::nullopt;
    }
    StatusEvent event {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], *state};
    // The seventh element is accepted only as exactly TRAFFIC_STOPPED after an ending state,
    // mirroring the encoder, so a CONNECTED event with that text is refused.
    if (list->size() == 7) {
        const auto *end = (*list)[6].asText();
        const bool ending = *state == StateWord::disconnecting || *state == StateWord::disconnected;
        if (end == nullptr || *end != trafficStoppedText || !ending) {
            return std::nullopt;
        }
        event.trafficStopped = true;
    }
    return event;
}

} // namespace morvane_vless::contract
