/*
 * Keeps an engine's listeners on IPv4 loopback and finds inbounds whose "listen" the engine would
 * not honour. listenerBeyondListen only reads the configuration and returns the first domainsocket
 * use it finds, naming the inbound by its position and tag. confineListenersToLoopback lower-cases
 * protocol names first. It then rewrites each inbound "listen" and "api.listen" that is not on
 * loopback, and returns one line for each change.
 */
#include "loopback_listeners.h"

#include "engine_json.h"

#include <arpa/inet.h>

namespace kelvra::xraycore {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char *loopback = "127.0.0.1";

bool isIPv4Loopback(const std::string &text)
{
    in_addr address {};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool listensOnLoopback(const Json &listen)
{
    return listen.is_string() && isIPv4Loopback(listen.get<std::string>());
}

// A socket path directly inside the directory, without any "." or ".." on the way.
bool isSocketIn(const Json &listen, const std::optional<std::filesystem::path> &directory)
{
    if (!directory || !listen.is_string()) {
        return false;
    }
    const std::filesystem::path path(listen.get<std::string>());
    if (!path.is_absolute() || path.filename().empty() || path.filename() == "." || path.filename() == "..") {
        return false;
    }
    // The parent must equal the directory exactly as spelled. Normalisation rejects a path such as
    // "/dir/a/../s" even when it leads back inside.
    return path.parent_path() == *directory && path.lexically_normal() == path;
}

// "host:port" with the host part replaced by loopback; the port as written.
std::string onLoopback(const std::string &address)
{
    const auto colon = address.rfind(':');
    return std::string(loopback) + (colon == std::string::npos ? std::string() : address.substr(colon));
}

bool present(const Json &object, const char *key)
{
    // A key whose value is null counts as absent.
    return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

// The inbound's name in a reason: its position and tag.
std::string inboundName(const Json &inbound, std::size_t index)
{
    // A missing tag or one that is not a string leaves only the position, for example
    // "inbounds.2".
    const Json tag = inbound.is_object() ? inbound.value("tag", Json()) : Json();
    return "inbounds." + std::to_string(index)
        + (tag.is_string() ? " (" + tag.get<std::string>() + ")" : std::string());
}

} // namespace

std::optional<std::string> listenerBeyondListen(const Json &config)
{
    if (!config.is_object()) {
        return std::nullopt;
    }
    constexpr const char *ignoresListen = "the domainsocket transport ignores \"listen\" and is not supported";
    if (config.contains("inbounds") && config["inbounds"].is_array()) {
        std::size_t index = 0;
        for (const Json &inbound : config["inbounds"]) {
            const std::string name = inboundName(inbound, index++);
            if (!present(inbound, "streamSettings") || !inbound["streamSettings"].is_object()) {
                continue;
            }
            const Json &stream = inbound["streamSettings"];
            if (stream.contains("network") && stream["network"].is_string()) {
                // The engines compare the name in lower case, and Go's lower case turns the Kelvin
                // sign into "k": the folded form catches every spelling they accept.
                const std::string network = goFoldedKey(stream["network"].get<std::string>());
                if (network == "domainsocket" || network == "ds") {
                    return name + " / streamSettings.network / " + ignoresListen;
                }
            }
            // "dsSettings" on an inbound is refused whatever its network says.
            if (present(stream, "dsSettings")) {
                return name + " / streamSettings.dsSettings / " + ignoresListen;
            }
        }
    }
    // The top-level "transport" settings apply to every inbound, so their "dsSettings" are refused
    // too.
    if (present(config, "transport") && present(config["transport"], "dsSettings")) {
        return std::string("transport.dsSettings / ") + ignoresListen;
    }
    return std::nullopt;
}

std::vector<std::string> confineListenersToLoopback(
    Json &config, const std::optional<std::filesystem::path> &socketDirectory)
{
    std::vector<std::string> lines;
    if (!config.is_object()) {
        return lines;
    }
    // Protocol names are lowered before the inbounds are looked at, and a line is added only when
    // this step reports a change.
    if (lowerCaseProtocolNames(config)) {
        lines.push_back("protocol names written in lower case");
    }
    if (config.contains("inbounds") && config["inbounds"].is_array()) {
        std::size_t index = 0;
        for (Json &inbound : config["inbounds"]) {
            const Json listen = inbound.is_object() ? inbound.value("listen", Json()) : Json();
            if (inbound.is_object() && !listensOnLoopback(listen) && !isSocketIn(listen, socketDirectory)) {
                inbound["listen"] = loopback;
                const Json tag = inbound.value("tag", Json());
                lines.push_back("inbound " + std::to_string(index)
                    + (tag.is_string() ? " (" + tag.get<std::string>() + ")" : std::string())
                    + " listens on 127.0.0.1 only");
            }
            ++index;
        }
    }
    // Engines that open the API's listener themselves read "api.listen" as "host:port".
    if (config.contains("api") && config["api"].is_object() && config["api"].contains("listen")) {
        Json &listen = config["api"]["listen"];
        const std::string address = listen.is_string() ? listen.get<std::string>() : std::string();
        const auto colon = address.rfind(':');
        if (colon == std::string::npos || !isIPv4Loopback(address.substr(0, colon))) {
            listen = onLoopback(address);
            lines.push_back("api.listen on 127.0.0.1 only");
        }
    }
    return lines;
}

} // namespace kelvra::xraycore
