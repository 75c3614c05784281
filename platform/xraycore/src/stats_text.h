#pragma once

// The engines' statistics answers as "name>>>value" lines; a counter without a value is 0.

#include <string>
#include <string_view>

namespace kelvra::xraycore {

// v2ctl's protobuf text: stat: < name: "..." value: 113 >
std::string statsLinesFromProtobufText(std::string_view answer);

// xray api statsquery's JSON: {"stat": [{"name": "...", "value": "113"}]}
std::string statsLinesFromJson(std::string_view answer);

// The pattern as a quoted protobuf text string.
std::string protobufTextString(std::string_view text);

} // namespace kelvra::xraycore
