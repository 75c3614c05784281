#pragma once

#include "config_inspection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::xraycore {

struct DelayResult {
    std::int64_t milliseconds = -1;
    std::optional<std::string> error;
};

// One GET for the URL through the local proxy, timed until the answer's headers arrived. A proxy's
// own 502, 503 or 504 (the server it should reach is unreachable) is a failure.
DelayResult measureThroughProxy(const std::string &url, const ProxyEndpoint &proxy, std::chrono::milliseconds limit);

} // namespace kelvra::xraycore
