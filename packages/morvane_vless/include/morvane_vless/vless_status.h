#pragma once

// The UI layer's reading of a status event from the host: lenient about the payload's form
// (the six-text list, or a map with named members), strict about what counts as a state.

#include "kelvra/channels/value.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace morvane_vless {

using kelvra::channels::Value;

// Position matters to the tunnel facade: 0 up, 1 coming up, 2 and above down.
enum class VlessConnectionState {
    connected, // the host says "CONNECTED"
    connecting, // "CONNECTING"
    disconnected, // "DISCONNECTED", or an event without a state
    disconnecting, // "DISCONNECTING"
    unknown, // any other state text, the host's "UNKNOWN" among them
};

class VlessStatusFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct VlessStatus {
    std::int64_t duration = 0;
    std::int64_t uploadSpeed = 0;
    std::int64_t downloadSpeed = 0;
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::string state = "DISCONNECTED";
    VlessConnectionState connectionState = VlessConnectionState::disconnected;
    // A list event's seventh text said the tunnel ended because traffic stopped crossing it.
    bool trafficStopped = false;

    bool operator==(const VlessStatus &) const = default;

    std::string toString() const;

    // Raises VlessStatusFormatError for a payload that is neither a list nor a map, or that nests
    // lists and maps deeper than outside JSON may.
    static VlessStatus fromEvent(const Value &payload);
    static VlessStatus fromEvent(const VlessStatus &status) { return status; }
    [[nodiscard]] static std::optional<VlessStatus> tryParse(const Value &payload);
};

// The payload's text form for a log line; a payload nested too deep to read is only named as such.
std::string describePayload(const Value &payload);

// Trimmed and upper-cased, then compared with the four known words.
VlessConnectionState connectionStateFromText(std::string_view state);

std::size_t hashValue(const VlessStatus &status);

} // namespace morvane_vless

template <> struct std::hash<morvane_vless::VlessStatus> {
    std::size_t operator()(const morvane_vless::VlessStatus &status) const { return morvane_vless::hashValue(status); }
};
