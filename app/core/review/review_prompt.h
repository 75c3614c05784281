#pragma once

// Counts successful connections and, from the second one on and at most every 90 days, asks
// the store for a review.

#include "kelvra/system/clock.h"
#include "kelvra/system/preferences.h"

#include <memory>
#include <qcoro/qcorotask.h>

namespace kelvra::app {

// The system's store-review service.
class StoreReview {
public:
    virtual ~StoreReview() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    virtual QCoro::Task<> requestReview() = 0;
};

// Linux has no application store to ask: a review can never be requested.
class NoStoreReview final : public StoreReview {
public:
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<> requestReview() override { co_return; }
};

class ReviewPrompt {
public:
    static constexpr std::int64_t askIntervalMs = 7'776'000'000; // 90 days

    ReviewPrompt(std::shared_ptr<Preferences> preferences, std::shared_ptr<StoreReview> store, const Clock &clock);

    QCoro::Task<> recordConnection();
    QCoro::Task<> maybeAsk();

private:
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<StoreReview> store_;
    const Clock &clock_;
};

} // namespace kelvra::app
