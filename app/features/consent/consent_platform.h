#pragma once

// The consent form service of the mobile ads service, as the UI layer sees it. On Linux no such
// service answers: NoHandlerConsentPlatform fails every call, as a channel without a handler does.

#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>

namespace kelvra::app::consent {

enum class PlatformConsentStatus { unknown, required, notRequired, obtained };

// A failure the service reports through its callback.
struct ConsentError {
    int code = 0;
    std::string message;
};

class ConsentPlatform {
public:
    virtual ~ConsentPlatform() = default;
    // Completes when the service answers: nothing on success, else the reported failure.
    virtual QCoro::Task<std::optional<ConsentError>> requestInfoUpdate() = 0;
    virtual QCoro::Task<bool> isFormAvailable() = 0;
    virtual QCoro::Task<PlatformConsentStatus> status() = 0;
    virtual QCoro::Task<bool> canRequestAds() = 0;
    // Loads and shows the form when it is required; the form's error, or nothing.
    virtual QCoro::Task<std::optional<ConsentError>> loadAndShowFormIfRequired() = 0;
    virtual QCoro::Task<bool> privacyOptionsRequired() = 0;
    virtual QCoro::Task<std::optional<ConsentError>> showPrivacyOptionsForm() = 0;
};

// What every call raises when no consent service is there.
class ConsentServiceUnavailable : public std::runtime_error {
public:
    ConsentServiceUnavailable()
        : std::runtime_error("No handler is registered for the consent service on this platform.")
    {
    }
};

class NoHandlerConsentPlatform final : public ConsentPlatform {
public:
    QCoro::Task<std::optional<ConsentError>> requestInfoUpdate() override;
    QCoro::Task<bool> isFormAvailable() override;
    QCoro::Task<PlatformConsentStatus> status() override;
    QCoro::Task<bool> canRequestAds() override;
    QCoro::Task<std::optional<ConsentError>> loadAndShowFormIfRequired() override;
    QCoro::Task<bool> privacyOptionsRequired() override;
    QCoro::Task<std::optional<ConsentError>> showPrivacyOptionsForm() override;
};

} // namespace kelvra::app::consent
