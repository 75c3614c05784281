/*
 * Implements the interstitial source over an AdService. start() brings the service up, load() asks
 * for one interstitial and turns its two callbacks into a single awaited answer, and present()
 * hands the kept ad to the screen once. Between load and present a filled ad sits in kept_, keyed
 * by placement, so present must follow a filled load of the same placement. Unit identifiers come
 * from AdUnitIds, whose default tables are read from the deployment settings. NoHandlerAdService
 * stands for a platform with no ads service: each method shown here throws AdServiceUnavailable,
 * and the source catches it.
 */
#include "features/monetization/ad_source.h"

#include "kelvra/async/task.h"
#include "kelvra/deployment_settings.h"

#include <chrono>
#include <utility>

namespace kelvra::app::ads {

// The co_return makes this a coroutine, so the throw is delivered to whoever awaits the task;
// start() catches it there and answers false.
QCoro::Task<> NoHandlerAdService::initialize()
{
    throw AdServiceUnavailable();
    co_return;
}

// Throws at the call itself, before any callback exists; load() catches this, resolves false and
// sends no report.
void NoHandlerAdService::loadInterstitial(
    const std::string &, std::function<void(std::shared_ptr<FullScreenAd>)>, std::function<void(AdError)>)
{
    throw AdServiceUnavailable();
}

QCoro::Task<std::optional<AdSize>> NoHandlerAdService::anchoredBannerSize(int)
{
    throw AdServiceUnavailable();
    co_return std::nullopt;
}

std::shared_ptr<EmbeddedAd> NoHandlerAdService::createBanner(const std::string &, AdSize)
{
    throw AdServiceUnavailable();
}

std::shared_ptr<EmbeddedAd> NoHandlerAdService::createNative(const std::string &, const NativeTemplateStyle &)
{
    throw AdServiceUnavailable();
}

namespace {

// Both tables are built from this one function, so the default AdUnitIds gives the same id
// whichever table a caller picks.
AdUnitIds::Table deploymentTable()
{
    return {
        {AdPlacement::connectInterstitial, std::string(deployment::adUnitConnectInterstitial)},
        {AdPlacement::serverListNative, std::string(deployment::adUnitServerListNative)},
        {AdPlacement::homeBanner, std::string(deployment::adUnitHomeBanner)},
    };
}

using Answer = async::detail::Latch<bool>;

} // namespace

AdUnitIds::AdUnitIds()
    : AdUnitIds(deploymentTable(), deploymentTable())
{
}

AdUnitIds::AdUnitIds(Table first, Table second)
    : first_(std::move(first))
    , second_(std::move(second))
{
}

// A placement that is absent from the chosen table yields an empty string, not an error.
std::string AdUnitIds::forPlacement(AdPlacement placement, bool useSecond) const
{
    const auto &table = useSecond ? second_ : first_;
    auto it = table.find(placement);
    return it == table.end() ? std::string() : it->second;
}

AdMobAdSource::AdMobAdSource(
    std::shared_ptr<AdService> service, AdUnitIds unitIds, const Clock &clock, LoadReport report)
    : service_(std::move(service))
    , unitIds_(std::move(unitIds))
    , clock_(clock)
    , report_(std::move(report))
{
}

QCoro::Task<bool> AdMobAdSource::start()
{
    try {
        co_await service_->initialize();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// The hook runs inside the service's callbacks, just before the answer is resolved. Swallowing its
// exceptions means a throwing hook cannot stop the load from answering.
void AdMobAdSource::reportLoad(const AdLoadResult &result) const
{
    try {
        if (report_) {
            report_(result);
        }
    } catch (...) {
    }
}

QCoro::Task<bool> AdMobAdSource::load(AdPlacement placement)
{
    // Banner and native slots create their own ads, so here only an interstitial is loaded; the
    // other placements answer true without touching the service.
    if (formatOf(placement) != AdFormat::interstitial) {
        co_return true;
    }
    // Elapsed time is measured on the monotonic clock, from this point until the callback arrives.
    // A failure 850 ms later reports millis 850.
    const auto started = clock_.monotonicNow();
    auto elapsedMillis = [this, started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started).count();
    };
    auto answer = Answer::create();
    // Callbacks may outlive this call; they only touch what they hold.
    auto onLoaded = [this, placement, answer, elapsedMillis](std::shared_ptr<FullScreenAd> ad) {
        // Only the first callback counts. A second answer, such as a success after a failure or
        // one after the caller gave up, returns here, so kept_ and the report change once per
        // load.
        if (answer->done()) {
            return;
        }
        // Replaces any ad already kept for this placement.
        kept_[placement] = std::move(ad);
        reportLoad(AdLoadResult {placement, true, elapsedMillis(), std::nullopt});
        answer->resolve(true);
    };
    auto onFailed = [this, placement, answer, elapsedMillis](AdError error) {
        if (answer->done()) {
            return;
        }
        reportLoad(AdLoadResult {placement, false, elapsedMillis(), error.code});
        answer->resolve(false);
    };
    try {
        service_->loadInterstitial(unitIds_.forPlacement(placement, false), onLoaded, onFailed);
    } catch (...) {
        // No ads service answers the call: nothing to wait for.
        answer->resolve(false);
    }
    // Suspends until one of the callbacks or the catch above resolves the latch.
    auto filled = co_await answer->wait();
    co_return filled;
}

QCoro::Task<AdShowOutcome> AdMobAdSource::present(AdPlacement placement)
{
    auto it = kept_.find(placement);
    if (it == kept_.end()) {
        co_return AdShowOutcome {false};
    }
    // The ad leaves kept_ before it is shown, so a second present of the same placement finds
    // nothing and answers not shown at once.
    auto ad = std::move(it->second);
    kept_.erase(it);
    auto finished = Answer::create();
    try {
        // Each callback holds the ad, so the ad lives until the show ends; each then disposes it.
        // Dismissal resolves as shown, and a show failure as not shown.
        ad->show(
            [ad, finished] {
                ad->dispose();
                finished->resolve(true);
            },
            [ad, finished](AdError) {
                ad->dispose();
                finished->resolve(false);
            });
    } catch (...) {
        // The ad refused to show synchronously, so it answers not shown.
        finished->resolve(false);
    }
    auto shown = co_await finished->wait();
    co_return AdShowOutcome {shown};
}

QCoro::Task<bool> AdMobAdSource::show(AdPlacement placement)
{
    auto outcome = co_await present(placement);
    co_return outcome.shown;
}

} // namespace kelvra::app::ads
