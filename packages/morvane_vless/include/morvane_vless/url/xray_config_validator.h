#pragma once

// Structural checks of an Xray configuration. A fault raises std::invalid_argument whose
// message is one of the validator's fixed texts.

#include "morvane_vless/url/xray_config_model.h"

#include <string_view>

namespace morvane_vless {

class XrayConfigValidator {
public:
    // Decodes the text; it must be a JSON object that passes validate().
    static Json validateJsonString(std::string_view text);
    static void validate(const Json &config);
};

// Validate, clean, encode: the configuration text the bridge sends with "startVless".
std::string normalizeXrayConfigText(std::string_view text);

} // namespace morvane_vless
