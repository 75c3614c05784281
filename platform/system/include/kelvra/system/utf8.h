#pragma once

// Checking and repairing UTF-8 that comes from outside (a peer's answer, a log file in a shared
// place, an engine's output) before it reaches a log line or a text the user sees.

#include <string>
#include <string_view>

namespace kelvra::utf8 {

// Whether the bytes are well-formed UTF-8: no stray continuation byte, no sequence cut short, no
// overlong form, no surrogate (U+D800 to U+DFFF) and nothing past U+10FFFF. Control characters,
// NUL among them, are well-formed.
bool isValid(std::string_view text);

// The text with every byte that starts no well-formed sequence replaced by U+FFFD, one
// replacement per byte; well-formed sequences, control characters among them, stay as they are.
std::string repair(std::string_view text);

// The text repaired, with every character that can break or disguise a log line written as an
// escape: C0 controls (NUL, CR, LF and ESC among them) and DEL as \xNN, C1 controls (NEL among
// them), the line and paragraph separators (U+2028, U+2029) and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \uNNNN. Other text, and a
// backslash, stay as they are.
std::string escapeControls(std::string_view text);

} // namespace kelvra::utf8
