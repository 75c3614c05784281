#pragma once

// The consent service's pure decisions.

#include "features/consent/consent_platform.h"

#include <optional>
#include <string_view>

namespace kelvra::app::consent {

enum class ConsentStatus { unknown, required, notRequired, obtained, error };

std::string_view nameOf(ConsentStatus status);

struct ConsentDecision {
    ConsentStatus status = ConsentStatus::unknown;
    bool showForm = false;
    bool canRequestAds = false;

    bool operator==(const ConsentDecision &) const = default;
};

struct ConsentPolicy {
    // Before the form: a required consent without a form cannot be asked, so ads go on.
    static ConsentDecision decide(bool formAvailable, bool canRequestAds, ConsentStatus status);
    // After the form: a form error lets ads go on.
    static ConsentDecision afterForm(
        const std::optional<ConsentError> &formError, bool canRequestAds, ConsentStatus status);
};

} // namespace kelvra::app::consent
