/*
 * Names the first broken link of the ad chain, checking the SDK before consent.
 */
#include "features/support/ad_diagnostics.h"

namespace kelvra::support {

std::optional<std::string> AdDiagnostics::firstBrokenLink() const
{
    if (!sdkInitialised) {
        return "The Mobile Ads SDK never finished initialising.";
    }
    // Consent resolved but no ad still arrived, so the fault is put on the ad server's fill.
    if (canRequestAds) {
        return "Consent is fine and no placement has an ad. That is the ad server declining to fill, not the app.";
    }
    std::string text = "Consent never resolved, so no ad can be requested. Everything below is a consequence of this, "
                       "not a separate fault.";
    if (lastError) {
        text += " Reported: " + *lastError;
    }
    return text;
}

} // namespace kelvra::support
