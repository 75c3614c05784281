/*
 * Checks that a piece of text is a JSON object shaped like an Xray configuration, then turns it
 * into canonical text. Parsing goes through a depth-bounded reader, and validate walks the tree in
 * a fixed order: log, routing, inbounds, then outbounds. The first rule that fails throws
 * std::invalid_argument, which ends the check. normalizeXrayConfigText is the only step that both
 * validates and rewrites: it passes the checked tree to sanitizeXrayJson and dumps whatever comes
 * back.
 */
#include "morvane_vless/url/xray_config_validator.h"

#include "kelvra/system/bounded_json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace morvane_vless {

namespace {

// Every rule reports through std::invalid_argument, so callers catch one type. Because the first
// failing rule throws, a config with several faults only ever reports the earliest one in walk
// order.
[[noreturn]] void fail(const std::string &message)
{
    throw std::invalid_argument(message);
}

// A key whose value is JSON null counts as absent, so {"log": null} passes the checks that apply
// when "log" is given.
bool isPresent(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

// A protocol must be a non-empty string; a number, null or "" all fail.
bool hasProtocol(const Json &element)
{
    auto found = element.find("protocol");
    return found != element.end() && found->is_string() && !found->get_ref<const std::string &>().empty();
}

// Accepts an integer, a float or decimal text, as long as it lands in 1..65535; true, arrays and
// objects are rejected outright.
bool validPort(const Json &port)
{
    std::int64_t value = 0;
    if (port.is_number_integer()) {
        // Unsigned values are compared as uint64 directly, because one above the int64 maximum
        // could not be read through get<int64_t>.
        if (port.is_number_unsigned()) {
            const auto unsignedValue = port.get<std::uint64_t>();
            return unsignedValue >= 1 && unsignedValue <= 65535;
        }
        value = port.get<std::int64_t>();
    } else if (port.is_number_float()) {
        const double number = port.get<double>();
        if (!std::isfinite(number)) {
            return false;
        }
        // Fractions truncate toward zero: 443.9 is accepted as 443, 0.5 becomes 0 and fails, and
        // 65535.7 becomes 65535 and passes.
        const double whole = std::trunc(number);
        if (whole < 1 || whole > 65535) {
            return false;
        }
        value = static_cast<std::int64_t>(whole);
    } else if (port.is_string()) {
        const auto &text = port.get_ref<const std::string &>();
        const char *begin = text.data();
        const char *end = begin + text.size();
        // from_chars rejects a leading plus, so one is skipped here: "+443" passes, while " 443",
        // "443 " and "0x1BB" fail. A lone "+" leaves an empty range, which begin == end rejects.
        if (begin != end && *begin == '+') {
            ++begin;
        }
        auto [stop, error] = std::from_chars(begin, end, value);
        if (begin == end || error != std::errc() || stop != end) {
            return false;
        }
    } else {
        return false;
    }
    return value >= 1 && value <= 65535;
}

// For example, elementPrefix("outbound", 2) yields "Xray outbound at index 2", which starts each
// per-element message.
std::string elementPrefix(const char *kind, std::size_t index)
{
    return std::string("Xray ") + kind + " at index " + std::to_string(index);
}

} // namespace

// Returns the parsed tree so the caller does not parse the text a second time.
Json XrayConfigValidator::validateJsonString(std::string_view text)
{
    // Text nested deeper than any configuration is as unusable as text that is not JSON.
    Json decoded = kelvra::json::parseBounded<Json>(text);
    // A failed parse shows up as a discarded value, not as an exception, so it has to be tested
    // for here.
    if (decoded.is_discarded()) {
        fail("The provided string is not valid JSON");
    }
    if (!decoded.is_object()) {
        fail("Xray config must be a JSON object");
    }
    validate(decoded);
    return decoded;
}

void XrayConfigValidator::validate(const Json &config)
{
    if (isPresent(config, "log") && !config["log"].is_object()) {
        fail("Xray config \"log\" must be a JSON object");
    }
    if (isPresent(config, "routing") && !config["routing"].is_object()) {
        fail("Xray config \"routing\" must be a JSON object");
    }
    // Inbounds are optional. When the key is given, each element needs an object with a protocol,
    // while its port may be left out.
    if (isPresent(config, "inbounds")) {
        const auto &inbounds = config["inbounds"];
        if (!inbounds.is_array()) {
            fail("Xray config \"inbounds\" must be a JSON array");
        }
        for (std::size_t index = 0; index < inbounds.size(); ++index) {
            const auto &inbound = inbounds[index];
            if (!inbound.is_object()) {
                fail(elementPrefix("inbound", index) + " must be a JSON object");
            }
            if (!hasProtocol(inbound)) {
                fail(elementPrefix("inbound", index) + " must contain \"protocol\"");
            }
            if (isPresent(inbound, "port") && !validPort(inbound["port"])) {
                fail(elementPrefix("inbound", index) + " has invalid port");
            }
        }
    }
    // Unlike the other sections, outbounds is required. A missing key and a null value both fail
    // here, since null is not an array.
    auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) {
        fail("Xray config must contain an \"outbounds\" array");
    }
    if (outbounds->empty()) {
        fail("Xray config must contain at least one outbound");
    }
    for (std::size_t index = 0; index < outbounds->size(); ++index) {
        const auto &outbound = (*outbounds)[index];
        if (!outbound.is_object()) {
            fail(elementPrefix("outbound", index) + " must be a JSON object");
        }
        if (!hasProtocol(outbound)) {
            fail(elementPrefix("outbound", index) + " must contain \"protocol\"");
        }
        // The network name is only checked for being a non-empty string, so "WS" gets through this
        // step unchanged.
        if (isPresent(outbound, "streamSettings")) {
            const auto &stream = outbound["streamSettings"];
            if (!stream.is_object()) {
                fail(elementPrefix("outbound", index) + " has invalid streamSettings");
            }
            if (isPresent(stream, "network")) {
                const auto &network = stream["network"];
                if (!network.is_string() || network.get_ref<const std::string &>().empty()) {
                    fail(elementPrefix("outbound", index) + " has invalid streamSettings.network");
                }
            }
        }
    }
}

std::string normalizeXrayConfigText(std::string_view text)
{
    const Json decoded = XrayConfigValidator::validateJsonString(text);
    const auto cleaned = sanitizeXrayJson(decoded);
    // When sanitizing yields nothing, the result is the text of an empty object rather than an
    // error.
    return cleaned ? cleaned->dump() : Json::object().dump();
}

} // namespace morvane_vless
