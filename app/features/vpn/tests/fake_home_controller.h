#pragma once

// A controller the home screen tests set by hand; toggles are counted and, when held, wait
// until the test releases them.

#include "features/vpn/presentation/home_controller.h"

#include <qcoro/qcorosignal.h>
#include <stdexcept>

namespace kelvra::vpn::testing {

class FakeHomeController : public HomeController {
    Q_OBJECT
public:
    HomeConnection state;
    std::optional<std::string> selected;
    bool pendingAd = false;
    int toggles = 0;
    bool holdToggles = false;
    bool failToggles = false;

    HomeConnection connection() const override { return state; }
    std::optional<std::string> selectedProfileId() const override { return selected; }
    bool adPending() const override { return pendingAd; }

    QCoro::Task<> toggle(std::vector<TransportProfile>) override
    {
        ++toggles;
        if (holdToggles) {
            co_await qCoro(this, &FakeHomeController::released);
        }
        if (failToggles) {
            throw std::runtime_error("toggle failed");
        }
    }

    void set(HomeConnection next)
    {
        state = std::move(next);
        emit changed();
    }
    void release() { emit released(); }

signals:
    void released();
};

} // namespace kelvra::vpn::testing
