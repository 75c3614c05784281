/*
 * Maps the consent service's answers to a decision: whether to show the form and whether ads may
 * be requested. decide runs before the form and afterForm after it. An error status from either
 * lets ads go on.
 */
#include "features/consent/consent_policy.h"

namespace kelvra::app::consent {

std::string_view nameOf(ConsentStatus status)
{
    switch (status) {
    case ConsentStatus::unknown:
        return "unknown";
    case ConsentStatus::required:
        return "required";
    case ConsentStatus::notRequired:
        return "notRequired";
    case ConsentStatus::obtained:
        return "obtained";
    case ConsentStatus::error:
        return "error";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

ConsentDecision ConsentPolicy::decide(bool formAvailable, bool canRequestAds, ConsentStatus status)
{
    if (status == ConsentStatus::required) {
        if (!formAvailable) {
            // Consent is required but there is no form to show. The status is marked error and ads
            // are allowed, whatever canRequestAds says.
            return ConsentDecision {ConsentStatus::error, false, true};
        }
        // Ads stay off until the form has been answered.
        return ConsentDecision {ConsentStatus::required, true, false};
    }
    // Every status except required passes through together with the platform's own answer on ads.
    return ConsentDecision {status, false, canRequestAds};
}

ConsentDecision ConsentPolicy::afterForm(
    const std::optional<ConsentError> &formError, bool canRequestAds, ConsentStatus status)
{
    // A form error wins even when the platform says ads cannot be requested.
    if (formError) {
        return ConsentDecision {ConsentStatus::error, false, true};
    }
    return ConsentDecision {status, false, canRequestAds};
}

} // namespace kelvra::app::consent
