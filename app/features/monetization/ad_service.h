#pragma once

// The mobile ads service as the UI layer sees it. A real service calls back on the UI loop; on
// Linux no ads service answers: NoHandlerAdService fails every call, as a channel without a
// handler does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>

namespace kelvra::app::ads {

struct AdError {
    int code = 0;
    std::string message;
};

struct AdSize {
    int width = 0;
    int height = 0;
};

// The small native template, styled for the dark theme (colours as RGB hexadecimal).
struct NativeTemplateStyle {
    std::uint32_t mainBackground = 0x1A1A2E;
    int cornerRadius = 20;
    std::uint32_t callToActionBackground = 0x8E2DE2;
    std::uint32_t callToActionText = 0xFFFFFF; // bold, 14
    std::uint32_t primaryText = 0xFFFFFF; // bold, 14
    std::uint32_t secondaryText = 0x6E6E77; // normal, 12
    std::uint32_t tertiaryText = 0x6E6E77; // normal, 11
};

// A loaded interstitial waiting to be shown.
class FullScreenAd {
public:
    virtual ~FullScreenAd() = default;
    // May throw; afterwards exactly one of the callbacks comes.
    virtual void show(std::function<void()> onDismissed, std::function<void(AdError)> onFailedToShow) = 0;
    virtual void dispose() = 0;
};

// A banner or native ad held by a slot.
class EmbeddedAd {
public:
    virtual ~EmbeddedAd() = default;
    // May throw; afterwards exactly one of the callbacks comes.
    virtual void load(std::function<void()> onLoaded, std::function<void(AdError)> onFailed) = 0;
    virtual AdSize size() const = 0;
    virtual void dispose() = 0;
};

class AdService {
public:
    virtual ~AdService() = default;
    virtual QCoro::Task<> initialize() = 0;
    // Not awaited: the answer comes through one of the callbacks, or never.
    virtual void loadInterstitial(const std::string &unitId,
        std::function<void(std::shared_ptr<FullScreenAd>)> onLoaded, std::function<void(AdError)> onFailed)
        = 0;
    // The large anchored adaptive banner size for a screen width in whole logical pixels.
    virtual QCoro::Task<std::optional<AdSize>> anchoredBannerSize(int width) = 0;
    virtual std::shared_ptr<EmbeddedAd> createBanner(const std::string &unitId, AdSize size) = 0;
    virtual std::shared_ptr<EmbeddedAd> createNative(const std::string &unitId, const NativeTemplateStyle &style) = 0;
    // False where this platform has no ads service at all: no ad can ever load.
    virtual bool present() const { return true; }
};

// What every call raises when no ads service is there.
class AdServiceUnavailable : public std::runtime_error {
public:
    AdServiceUnavailable()
        : std::runtime_error("No handler is registered for the ads service on this platform.")
    {
    }
};

class NoHandlerAdService final : public AdService {
public:
    QCoro::Task<> initialize() override;
    void loadInterstitial(
        const std::string &, std::function<void(std::shared_ptr<FullScreenAd>)>, std::function<void(AdError)>) override;
    QCoro::Task<std::optional<AdSize>> anchoredBannerSize(int) override;
    std::shared_ptr<EmbeddedAd> createBanner(const std::string &, AdSize) override;
    std::shared_ptr<EmbeddedAd> createNative(const std::string &, const NativeTemplateStyle &) override;
    bool present() const override { return false; }
};

} // namespace kelvra::app::ads
