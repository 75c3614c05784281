#pragma once

// One connectable server as the UI layer knows it, and the transports a server can use.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::vpn {

using Json = nlohmann::ordered_json;

// Declaration order is preference order: a lower priority is tried first.
enum class TransportKind { vlessReality, wsTlsCdn, obfuscatedWireGuard, legacyVmessTcp };

int priority(TransportKind kind);
// The value name, also the backend's "kind" text.
std::string_view kindName(TransportKind kind);
// Exact, case-sensitive match of a value name.
std::optional<TransportKind> kindFromName(std::string_view name);

struct TransportProfile {
    std::string id;
    TransportKind kind = TransportKind::vlessReality;
    std::string host;
    std::optional<std::string> sni;
    std::optional<std::string> region; // "DE/Frankfurt"
    bool isPrivate = false; // the user's own server, never in the automatic order
    std::string label;
    Json config = Json::object(); // empty when the profile cannot be dialled

    bool operator==(const TransportProfile &) const = default;

    // "<id>(<kind>)"
    std::string toString() const;
};

} // namespace kelvra::vpn
