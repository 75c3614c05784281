/*
 * Keeps a running count of successful connections in preferences and, once the count reaches two
 * and no prompt was made within askIntervalMs, calls requestReview on the store service and stores
 * the time it did so.
 */
#include "core/review/review_prompt.h"

#include "core/preference_keys.h"

namespace kelvra::app {

ReviewPrompt::ReviewPrompt(
    std::shared_ptr<Preferences> preferences, std::shared_ptr<StoreReview> store, const Clock &clock)
    : preferences_(std::move(preferences))
    , store_(std::move(store))
    , clock_(clock)
{
}

QCoro::Task<> ReviewPrompt::recordConnection()
{
    preferences_->setInt(
        preference_keys::reviewOkConnects, preferences_->getInt(preference_keys::reviewOkConnects).value_or(0) + 1);
    co_return;
}

QCoro::Task<> ReviewPrompt::maybeAsk()
{
    if (preferences_->getInt(preference_keys::reviewOkConnects).value_or(0) < 2) {
        co_return;
    }
    const std::int64_t now = clock_.wallMillis();
    if (auto last = preferences_->getInt(preference_keys::reviewLastAskedMs); last && now - *last < askIntervalMs) {
        co_return;
    }
    try {
        const bool available = co_await store_->isAvailable();
        if (!available) {
            co_return;
        }
        co_await store_->requestReview();
        // The time is saved only after requestReview returns, so an unavailable or throwing store
        // leaves the last-ask time as it was and the next maybeAsk tries again.
        preferences_->setInt(preference_keys::reviewLastAskedMs, now);
    } catch (...) {
        // An unavailable or failing store changes nothing.
    }
}

} // namespace kelvra::app
