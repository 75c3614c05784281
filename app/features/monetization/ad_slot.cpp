/*
 * Fills one banner or native slot with an ad once the slot is both shown and connected. The
 * constructor and each turn from disconnected to connected call check, which arms a single settle
 * timer per request. When the timer fires, settled either starts load in a detached task or, if
 * the slot was hidden or disconnected meanwhile, clears requested_ so the next connection tries
 * again. load asks the gate, creates the platform ad, and wires load callbacks that compare ad_
 * with their own ad, so a replaced or dropped ad is disposed instead of displayed. The shared
 * alive_ flag, cleared in the destructor, keeps the timer and callbacks from touching a destroyed
 * slot.
 */
#include "features/monetization/ad_slot.h"

#include "kelvra/async/task.h"

#include <algorithm>
#include <cmath>

namespace kelvra::app::ads {

namespace {

// The task is detached and awaited by no one, so every exception from load ends here and leaves
// the slot empty.
QCoro::Task<> caught(QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (...) {
        // The ads service failed inside a load: the slot stays empty.
    }
}

} // namespace

AdSlot::AdSlot(
    AdPlacement placement, AdSlotDependencies dependencies, bool connected, double screenWidth, QObject *parent)
    : QObject(parent)
    , placement_(placement)
    , deps_(std::move(dependencies))
    , connected_(connected)
    , screenWidth_(screenWidth)
{
    check();
}

AdSlot::~AdSlot()
{
    *alive_ = false;
    shown_ = false;
    settleTimer_.reset();
    if (ad_) {
        ad_->dispose();
    }
}

void AdSlot::hide()
{
    shown_ = false;
    settleTimer_.reset();
    dropAd();
}

void AdSlot::setConnected(bool connected)
{
    if (connected == connected_) {
        return;
    }
    // Only the change from off to on re-checks. Disconnecting leaves any pending timer to find
    // connected_ false in settled.
    const bool turnedOn = connected && !connected_;
    connected_ = connected;
    emit connectedChanged();
    if (turnedOn) {
        check();
    }
}

int AdSlot::adWidth() const
{
    return loaded() ? ad_->size().width : 0;
}

int AdSlot::adHeight() const
{
    if (!loaded()) {
        return 0;
    }
    const int height = ad_->size().height;
    // Native ad heights are clamped to the range nativeMinHeight to nativeMaxHeight; banner
    // heights are used as reported.
    return placement_ == AdPlacement::serverListNative ? std::clamp(height, nativeMinHeight, nativeMaxHeight) : height;
}

void AdSlot::check()
{
    if (requested_ || !connected_ || !shown_) {
        return;
    }
    requested_ = true;
    // requested_ stays true once a load starts, so later calls do nothing until settled resets it.
    settleTimer_ = deps_.timers->singleShot(settleDelay, [this, alive = alive_] {
        if (*alive) {
            settled();
        }
    });
}

void AdSlot::settled()
{
    settleTimer_.reset();
    if (shown_ && connected_) {
        async::detach(caught(load()));
    } else {
        requested_ = false; // the next connection starts over
    }
}

QCoro::Task<> AdSlot::load()
{
    auto alive = alive_;
    // hasFill is passed as true so only the policy rules decide here; whether an ad fills is
    // learned from the load callbacks.
    const auto decision = deps_.gate->evaluate(true, deps_.clock->wallMillis(), placement_, deps_.adState);
    if (decision != AdDecision::allow) {
        co_return;
    }
    std::shared_ptr<EmbeddedAd> ad;
    const auto unitId = deps_.unitIds.forPlacement(placement_, false);
    if (formatOf(placement_) == AdFormat::banner) {
        auto size = co_await deps_.service->anchoredBannerSize(int(std::floor(screenWidth_)));
        // The slot may have been destroyed or hidden during the await, so alive is tested before
        // any member is read.
        if (!*alive || !size || !shown_) {
            co_return;
        }
        ad = deps_.service->createBanner(unitId, *size);
    } else {
        ad = deps_.service->createNative(unitId, NativeTemplateStyle {});
    }
    if (!ad) {
        co_return;
    }
    // ad_ is set before load so each callback can tell whether its ad is still the current one.
    ad_ = ad;
    auto onLoaded = [this, alive, ad] {
        if (!*alive || !shown_ || ad_ != ad) {
            ad->dispose();
            return;
        }
        loaded_ = true;
        emit displayChanged();
    };
    auto onFailed = [this, alive, ad](AdError) {
        // A failed ad is always disposed; the slot's state is cleared only if that ad is still the
        // current one.
        ad->dispose();
        if (*alive && shown_ && ad_ == ad) {
            ad_.reset();
            loaded_ = false;
            emit displayChanged();
        }
    };
    try {
        ad->load(onLoaded, onFailed);
    } catch (...) {
        // If the service throws instead of calling back, the ad is disposed, and the slot is
        // cleared only while it still holds that ad.
        if (*alive && ad_ == ad) {
            ad_.reset();
        }
        ad->dispose();
    }
}

void AdSlot::dropAd()
{
    if (ad_) {
        // The ad is taken out of ad_ before dispose, so ad_ is already empty while dispose runs.
        auto ad = std::move(ad_);
        ad_.reset();
        ad->dispose();
    }
    if (loaded_) {
        loaded_ = false;
        emit displayChanged();
    }
}

} // namespace kelvra::app::ads
