#pragma once

// Xray configurations in the dialect of Debian's v2ray 4.34: what it runs as written, what can be
// rewritten without changing what goes on the wire, and what it cannot honour.

#include <string>
#include <string_view>
#include <vector>

namespace kelvra::xraycore {

struct DialectOutcome {
    enum class Verdict {
        accepted, // runs as written: `configuration` holds the input unchanged
        translated, // runs rewritten: `configuration` holds the new text, `changes` says what changed
        refused, // cannot run: `refusal` says why, in the form "v2ray 4.34 / <object> / <reason>"
    };
    Verdict verdict = Verdict::refused;
    std::string configuration;
    std::vector<std::string> changes;
    std::string refusal;
};

// Pure: the same input always gives the same outcome. A refused configuration would be rejected by
// the engine, make it panic, make it echo a secret, or run in a form that sends the user id or the
// traffic in the clear. The text is read as the engine's JSON decoding reads it: keys that repeat
// (in any case), keys spelled otherwise than the engine's field they match, legacy top-level forms
// and nesting deeper than 64 levels are refused; and after translation every transport is either
// TLS or one the configuration asked to leave unencrypted.
DialectOutcome adaptForV2ray(std::string_view configuration);

} // namespace kelvra::xraycore
