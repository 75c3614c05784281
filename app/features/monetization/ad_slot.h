#pragma once

// The embedded ad slots: the banner on the home screen and the native ad in the server list. A
// slot asks the gate before it loads, makes one attempt per connected period of its life, never
// records impressions, and shows nothing (zero size) unless its ad loaded. Every failure of the
// ads service is caught: the slot stays empty.

#include "features/monetization/ad_gate.h"
#include "features/monetization/ad_service.h"
#include "features/monetization/ad_unit_ids.h"
#include "kelvra/system/clock.h"

#include <QObject>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kelvra::app::ads {

struct AdSlotDependencies {
    std::shared_ptr<const AdGate> gate;
    AdState adState; // the state current when the slot was built
    std::shared_ptr<AdService> service;
    AdUnitIds unitIds;
    const Clock *clock = nullptr;
    TimerSource *timers = nullptr;
};

class AdSlot : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY connectedChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY displayChanged)
    Q_PROPERTY(int adWidth READ adWidth NOTIFY displayChanged)
    Q_PROPERTY(int adHeight READ adHeight NOTIFY displayChanged)

public:
    static constexpr auto settleDelay = std::chrono::seconds(4);
    static constexpr int nativeMinHeight = 80;
    static constexpr int nativeMaxHeight = 120;

    // `screenWidth` is the banner's width in logical pixels (the fraction dropped when asked).
    AdSlot(AdPlacement placement, AdSlotDependencies dependencies, bool connected, double screenWidth = 0,
        QObject *parent = nullptr);
    ~AdSlot() override;

    AdPlacement placement() const { return placement_; }
    bool connected() const { return connected_; }
    void setConnected(bool connected);
    // The view was built again with the controller's current ad state.
    void setAdState(AdState state) { deps_.adState = std::move(state); }
    bool requested() const { return requested_; }
    bool settling() const { return settleTimer_ != nullptr; }
    bool loaded() const { return loaded_ && ad_ != nullptr; }
    int adWidth() const;
    int adHeight() const;

    // The view is gone: later answers are dropped and the ad is disposed.
    void hide();

signals:
    void connectedChanged();
    void displayChanged();

private:
    void check();
    void settled();
    QCoro::Task<> load();
    void dropAd();

    AdPlacement placement_;
    AdSlotDependencies deps_;
    bool connected_ = false;
    double screenWidth_ = 0;
    bool shown_ = true;
    bool requested_ = false;
    bool loaded_ = false;
    std::shared_ptr<EmbeddedAd> ad_;
    std::unique_ptr<TimerSource::Timer> settleTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::app::ads
