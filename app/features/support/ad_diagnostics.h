#pragma once

// A snapshot of the ad chain for the diagnostics screen: whether the ads service started, what the
// consent service knows, and the first link of the chain that is broken.

#include <optional>
#include <string>

namespace kelvra::support {

struct AdDiagnostics {
    std::string consentStatus;
    bool canRequestAds = false;
    bool formShown = false;
    bool sdkInitialised = false;
    std::optional<std::string> lastError;
    int attempts = 0;
    std::optional<bool> formAvailable;

    // The first broken link, in words; nothing when there is none to name.
    std::optional<std::string> firstBrokenLink() const;
};

} // namespace kelvra::support
