/*
 * Resolves the user's consent through a ConsentPlatform and keeps the outcome in members that the
 * getters read. resolve clears the last error, counts the attempt and runs resolveSteps.
 * resolveSteps asks for an info update under a time limit, reads form availability, status and ad
 * permission, and lets ConsentPolicy decide; when the policy asks, it shows the form and reads the
 * status again. NoHandlerConsentPlatform makes every platform call throw
 * ConsentServiceUnavailable, which resolve turns into notRequired with no error.
 */
#include "features/consent/ump_consent_service.h"

#include "kelvra/async/task.h"

namespace kelvra::app::consent {

namespace {

// Maps each platform status to the service's own status one to one. The return after the switch
// covers a value outside the listed enumerators and gives unknown.
ConsentStatus fromPlatform(PlatformConsentStatus status)
{
    switch (status) {
    case PlatformConsentStatus::notRequired:
        return ConsentStatus::notRequired;
    case PlatformConsentStatus::obtained:
        return ConsentStatus::obtained;
    case PlatformConsentStatus::required:
        return ConsentStatus::required;
    case PlatformConsentStatus::unknown:
        return ConsentStatus::unknown;
    }
    return ConsentStatus::unknown;
}

} // namespace

QCoro::Task<std::optional<ConsentError>> NoHandlerConsentPlatform::requestInfoUpdate()
{
    // The co_return makes this body a coroutine, so the exception travels with the task and
    // surfaces where it is awaited. Every method of this class does the same.
    throw ConsentServiceUnavailable();
    co_return std::nullopt;
}

QCoro::Task<bool> NoHandlerConsentPlatform::isFormAvailable()
{
    throw ConsentServiceUnavailable();
    co_return false;
}

QCoro::Task<PlatformConsentStatus> NoHandlerConsentPlatform::status()
{
    throw ConsentServiceUnavailable();
    co_return PlatformConsentStatus::unknown;
}

QCoro::Task<bool> NoHandlerConsentPlatform::canRequestAds()
{
    throw ConsentServiceUnavailable();
    co_return false;
}

QCoro::Task<std::optional<ConsentError>> NoHandlerConsentPlatform::loadAndShowFormIfRequired()
{
    throw ConsentServiceUnavailable();
    co_return std::nullopt;
}

QCoro::Task<bool> NoHandlerConsentPlatform::privacyOptionsRequired()
{
    throw ConsentServiceUnavailable();
    co_return false;
}

QCoro::Task<std::optional<ConsentError>> NoHandlerConsentPlatform::showPrivacyOptionsForm()
{
    throw ConsentServiceUnavailable();
    co_return std::nullopt;
}

UmpConsentService::UmpConsentService(std::shared_ptr<ConsentPlatform> platform, TimerSource &timers)
    : platform_(std::move(platform))
    , timers_(timers)
{
}

std::string UmpConsentService::describe(const ConsentError &error)
{
    std::string text = "UMP error " + std::to_string(error.code);
    if (!error.message.empty()) {
        text += ": " + error.message;
    }
    return text;
}

QCoro::Task<ConsentStatus> UmpConsentService::resolve()
{
    // The reset keeps a successful run from showing text left by an earlier attempt. attempts_
    // counts every call, including ones that end as unavailable.
    lastError_.reset();
    attempts_ += 1;
    try {
        auto status = co_await resolveSteps();
        co_return status;
    } catch (const ConsentServiceUnavailable &) {
        // No consent service on this platform: nothing to ask, nothing to show.
        status_ = ConsentStatus::notRequired;
        // lastError_ stays empty here because it was reset above.
        canRequestAds_ = false;
        co_return status_;
    } catch (...) {
        // A failure thrown partway through leaves any formShown_ or formAvailable_ already set by
        // resolveSteps. status_ becomes error.
        lastError_ = async::describe(std::current_exception());
        status_ = ConsentStatus::error;
    }
    // Asking again may fail too.
    try {
        // The permission is kept even though the status is error.
        auto canRequest = co_await platform_->canRequestAds();
        canRequestAds_ = canRequest;
    } catch (...) {
        canRequestAds_ = false;
    }
    co_return ConsentStatus::error;
}

QCoro::Task<ConsentStatus> UmpConsentService::resolveSteps()
{
    // withTimeLimit gives an empty optional when the update does not finish within updateLimit,
    // and otherwise an optional error. Neither case stops the steps below. A form error later
    // replaces this text.
    auto update = co_await async::withTimeLimit(timers_, updateLimit, platform_->requestInfoUpdate());
    if (!update) {
        lastError_ = "The consent update did not answer within 15s.";
    } else if (*update) {
        lastError_ = describe(**update);
    }

    auto formAvailable = co_await platform_->isFormAvailable();
    formAvailable_ = formAvailable;
    auto platformStatus = co_await platform_->status();
    auto canRequest = co_await platform_->canRequestAds();
    // Status and permission are set before any form is shown, so they stay in place if the form
    // step throws.
    const auto decision = ConsentPolicy::decide(formAvailable, canRequest, fromPlatform(platformStatus));
    status_ = decision.status;
    canRequestAds_ = decision.canRequestAds;

    if (decision.showForm) {
        // Set before loading the form, so it reads true even when loading or showing fails.
        formShown_ = true;
        auto formError = co_await platform_->loadAndShowFormIfRequired();
        if (formError) {
            lastError_ = describe(*formError);
        }
        auto statusAfter = co_await platform_->status();
        auto canRequestAfter = co_await platform_->canRequestAds();
        const auto after = ConsentPolicy::afterForm(formError, canRequestAfter, fromPlatform(statusAfter));
        status_ = after.status;
        canRequestAds_ = after.canRequestAds;
    }
    co_return status_;
}

QCoro::Task<bool> UmpConsentService::isPrivacyOptionsRequired()
{
    try {
        auto required = co_await platform_->privacyOptionsRequired();
        co_return required;
    } catch (...) {
        // Any failure counts as not required, so the caller never sees an exception.
        co_return false;
    }
}

QCoro::Task<> UmpConsentService::showPrivacyOptions()
{
    try {
        // The returned error is ignored; status and permission are read again after the form. A
        // throw keeps the previous values.
        co_await platform_->showPrivacyOptionsForm();
        auto status = co_await platform_->status();
        auto canRequest = co_await platform_->canRequestAds();
        status_ = fromPlatform(status);
        canRequestAds_ = canRequest;
    } catch (...) {
    }
}

QCoro::Task<> AttService::request()
{
    co_return;
}

} // namespace kelvra::app::consent
