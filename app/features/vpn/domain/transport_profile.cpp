/*
 * Maps transport kinds to priorities and names, with one table serving both name lookups.
 */
#include "features/vpn/domain/transport_profile.h"

#include <array>

namespace kelvra::vpn {

namespace {

constexpr std::array<std::pair<TransportKind, std::string_view>, 4> kinds {{
    {TransportKind::vlessReality, "vlessReality"},
    {TransportKind::wsTlsCdn, "wsTlsCdn"},
    {TransportKind::obfuscatedWireGuard, "obfuscatedWireGuard"},
    {TransportKind::legacyVmessTcp, "legacyVmessTcp"},
}};

} // namespace

int priority(TransportKind kind)
{
    // The declaration position: vlessReality is 0, legacyVmessTcp 3.
    return static_cast<int>(kind);
}

std::string_view kindName(TransportKind kind)
{
    for (const auto &[value, name] : kinds) {
        if (value == kind) {
            return name;
        }
    }
    // Empty for a value the table lacks; toString then prints "<id>()".
    return {};
}

std::optional<TransportKind> kindFromName(std::string_view name)
{
    for (const auto &[value, valueName] : kinds) {
        if (valueName == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string TransportProfile::toString() const
{
    return id + "(" + std::string(kindName(kind)) + ")";
}

} // namespace kelvra::vpn
