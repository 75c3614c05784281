/*
 * Picks the profile to use after a reload: first an exact private match for the added tag, then
 * the first private profile whose id was absent before. The before list is scanned once for each
 * private profile in after.
 */
#include "features/privateserver/profile_just_added.h"

#include <algorithm>

namespace kelvra::privateserver {

std::optional<vpn::TransportProfile> profileJustAdded(const std::vector<vpn::TransportProfile> &before,
    const std::vector<vpn::TransportProfile> &after, std::optional<std::string_view> addedTag)
{
    if (addedTag) {
        for (const auto &profile : after) {
            if (profile.isPrivate && profile.id == *addedTag) {
                return profile;
            }
        }
    }
    for (const auto &profile : after) {
        if (!profile.isPrivate) {
            continue;
        }
        // Only ids are compared, so a profile whose other fields changed but kept its id is not
        // counted as new.
        const bool known = std::any_of(
            before.begin(), before.end(), [&](const vpn::TransportProfile &old) { return old.id == profile.id; });
        if (!known) {
            return profile;
        }
    }
    return std::nullopt;
}

} // namespace kelvra::privateserver
