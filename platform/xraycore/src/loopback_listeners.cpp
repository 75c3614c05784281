#include "loopback_listeners.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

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
    return path.parent_path() == *directory && path.lexically_normal() == path;
}

// "host:port" with the host part replaced by loopback; the port as written.
std::string onLoopback(const std::string &address)
{
    const auto colon = address.rfind(':');
    return std::string(loopback) + (colon == std::string::npos ? std::string() : address.substr(colon));
}

} // namespace

bool lowerCaseProtocolNames(Json &config)
{
    bool changed = false;
    for (const char *side : {"inbounds", "outbounds"}) {
        if (!config.is_object() || !config.contains(side) || !config[side].is_array()) {
            continue;
        }
        for (Json &entry : config[side]) {
            if (!entry.is_object() || !entry.contains("protocol") || !entry["protocol"].is_string()) {
                continue;
            }
            std::string name = entry["protocol"].get<std::string>();
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower != name) {
                entry["protocol"] = lower;
                changed = true;
            }
        }
    }
    return changed;
}

std::vector<std::string> confineListenersToLoopback(
    Json &config, const std::optional<std::filesystem::path> &socketDirectory)
{
    std::vector<std::string> lines;
    if (!config.is_object()) {
        return lines;
    }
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
