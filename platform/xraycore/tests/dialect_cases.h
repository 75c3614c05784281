#pragma once

// Configuration fragments in the dialect of v2ray 4.34: each case patches one baseline client
// configuration (SOCKS inbound, VLESS outbound over WebSocket and TLS) and says what becomes of it.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvra::xraycore::testing {

enum class Expect { accepted, translated, refused };

struct DialectCase {
    std::string name;
    std::string patch; // a JSON Patch applied to the baseline
    Expect expect;
    std::string refusal; // refused: the whole message
    std::string checkPointer; // translated: a JSON pointer into the result ...
    std::string checkValue; // ... and the JSON value it must hold ("absent": no such member)
};

nlohmann::ordered_json baselineClient();
const std::vector<DialectCase> &dialectCases();

} // namespace kelvra::xraycore::testing
