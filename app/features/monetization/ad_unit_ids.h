#pragma once

// The ad unit identifiers per placement: two build-time tables (deployment settings).

#include "features/monetization/ad_policy.h"

#include <map>
#include <string>

namespace kelvra::app::ads {

class AdUnitIds {
public:
    using Table = std::map<AdPlacement, std::string>;

    // Both tables from the deployment settings.
    AdUnitIds();
    AdUnitIds(Table first, Table second);

    // From the second table when `useSecond`, else from the first; every caller passes false.
    std::string forPlacement(AdPlacement placement, bool useSecond) const;

private:
    Table first_;
    Table second_;
};

} // namespace kelvra::app::ads
