#pragma once

// vless:// links as the user pastes them: strict parsing into a private profile with a complete
// Xray configuration, and the rules of the code-or-link input field. A link is outside input:
// its parts only ever become JSON values.

#include "features/vpn/domain/transport_profile.h"

#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::importserver {

// Nothing for a link this app cannot use (not vless://, malformed, no user, host or port, an
// unsupported transport, a REALITY link without its public key).
[[nodiscard]] std::optional<vpn::TransportProfile> parseVlessLink(std::string_view link);

// Leading white space removed and lower-cased, the text begins with "vless://".
bool looksLikeLink(const QString &text);

// The state of a text field: its text and the selection (in UTF-16 code units).
struct TextEditingValue {
    QString text;
    int selectionBase = 0;
    int selectionExtent = 0;

    bool operator==(const TextEditingValue &) const = default;
};

// The code-or-link field's formatter: links keep their case, codes are upper-cased; a link
// longer than 1024 characters or a code longer than 24 is refused (the old value stays).
struct CodeOrLinkFormatter {
    static constexpr int maxLinkLength = 1024;
    static constexpr int maxCodeLength = 24;

    TextEditingValue formatEditUpdate(const TextEditingValue &oldValue, const TextEditingValue &newValue) const;
};

} // namespace kelvra::importserver
