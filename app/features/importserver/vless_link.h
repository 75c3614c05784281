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
// unsupported transport, a REALITY link without its public key), and for a host written as a
// number in any form but the plain dotted quad ("203.0.113.010", "0xCB.0.113.1", "3405803777"):
// such a host would be read as some other address.
[[nodiscard]] std::optional<vpn::TransportProfile> parseVlessLink(std::string_view link);

// What counts as blank around a pasted link or code: any Unicode white space (a no-break space
// too). The field's rules and the link parser share this one definition.
bool isBlank(QChar c);
QString withoutSurroundingBlanks(const QString &text);

// Leading blanks removed and lower-cased, the text begins with "vless://".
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
