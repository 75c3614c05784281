/*
 * Connects the sharing screens to the shared controller and api. A new share screen gets the
 * controller's current state and follows every later change, while a refresh runs detached in the
 * background. The screen's role requests come back through setRole, which answers with nothing on
 * success or with problem text.
 */
#include "features/sharing/share_route.h"

#include "kelvra/async/task.h"

#include <QQmlEngine>

namespace kelvra::sharing {

ShareRoute::ShareRoute(
    SharingController &controller, SharingApi &api, std::function<std::string()> region, QObject *parent)
    : QObject(parent)
    , controller_(controller)
    , api_(api)
    , region_(std::move(region))
{
}

QObject *ShareRoute::newShareScreen()
{
    // Not awaited: the screen is built at once from the state the controller holds now, and the
    // refresh's result arrives through changed.
    async::detach(controller_.refresh());
    auto *screen
        = new ShareMyInternetViewModel(controller_.state(), [this](SharingRole role) { return setRole(role); });
    // screen is the connection's context object, so the connection ends when QML destroys the
    // screen.
    connect(
        &controller_, &SharingController::changed, screen, [this, screen] { screen->setState(controller_.state()); });
    QQmlEngine::setObjectOwnership(screen, QQmlEngine::JavaScriptOwnership);
    return screen;
}

QObject *ShareRoute::newInvitesScreen()
{
    auto *screen = new InvitesViewModel(api_);
    QQmlEngine::setObjectOwnership(screen, QQmlEngine::JavaScriptOwnership);
    return screen;
}

QCoro::Task<std::optional<std::string>> ShareRoute::setRole(SharingRole role)
{
    if (role == SharingRole::provider) {
        // With no region function, an empty string is sent.
        std::string region = region_ ? region_() : std::string();
        const bool started = co_await controller_.start(std::move(region));
        if (started) {
            co_return std::nullopt;
        }
        co_return controller_.problem();
    }
    bool stopFailed = false;
    try {
        co_await controller_.stop();
    } catch (...) {
        // The host's sharing mode did not stop: still sharing.
        stopFailed = true;
    }
    // A stop that returns without acting, for example because the controller is busy, leaves the
    // role at provider and is reported as a failure here.
    if (!stopFailed && controller_.state().role != SharingRole::provider) {
        co_return std::nullopt;
    }
    // Still sharing: never answer as if the stop went through.
    auto problem = controller_.problem();
    // The controller's stop does not record a result of its own, so problem() can be empty here;
    // the unreachable text is the fallback.
    co_return problem ? problem : problemText(SharingResult::unreachable);
}

} // namespace kelvra::sharing
