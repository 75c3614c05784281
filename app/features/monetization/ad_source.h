#pragma once

// Loads and presents the interstitial shown after connecting. One per process. The banner and
// native slots load their own ads.

#include "features/monetization/ad_policy.h"
#include "features/monetization/ad_service.h"
#include "features/monetization/ad_unit_ids.h"
#include "kelvra/system/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kelvra::app::ads {

struct AdLoadResult {
    AdPlacement placement = AdPlacement::connectInterstitial;
    bool filled = false;
    std::int64_t millis = 0;
    std::optional<int> errorCode; // only when the load failed
};

struct AdShowOutcome {
    bool shown = false;
};

class AdMobAdSource {
public:
    using LoadReport = std::function<void(const AdLoadResult &)>;

    AdMobAdSource(std::shared_ptr<AdService> service, AdUnitIds unitIds, const Clock &clock, LoadReport report = {});

    // Brings the ads service up; a failure is swallowed (false).
    QCoro::Task<bool> start();

    // Interstitial: loads one and answers whether it was filled. The answer comes from the
    // service's callbacks only; a service that never calls back never answers (the caller's own
    // limit ends the wait). A service that refuses the call (none on this platform) answers false.
    // Banner and native: true at once, nothing loaded.
    QCoro::Task<bool> load(AdPlacement placement);

    // Shows the kept ad of the placement once; nothing kept → not shown, at once.
    QCoro::Task<AdShowOutcome> present(AdPlacement placement);
    QCoro::Task<bool> show(AdPlacement placement);

    bool hasKept(AdPlacement placement) const { return kept_.contains(placement); }
    // Whether an interstitial could ever load here (false where no ads service exists).
    bool canShowAds() const { return service_ && service_->present(); }

private:
    void reportLoad(const AdLoadResult &result) const;

    std::shared_ptr<AdService> service_;
    AdUnitIds unitIds_;
    const Clock &clock_;
    LoadReport report_;
    std::map<AdPlacement, std::shared_ptr<FullScreenAd>> kept_;
};

} // namespace kelvra::app::ads
