#pragma once

// Puts the root view on the host's window: the theme, the shell's navigation and push router,
// the home screen's state, and the pause and resume rules, all living as long as the window.

#include "app/secondary_screens.h"
#include "app/shell_screens.h"
#include "app/startup.h"
#include "app/update_area_model.h"
#include "features/sharing/share_route.h"
#include "features/vpn/presentation/home_controller.h"
#include "features/vpn/presentation/home_view_model.h"
#include "shell/root_lifecycle.h"
#include "shell/shell_navigation.h"

#include <QObject>
#include <QQuickView>
#include <chrono>
#include <memory>

namespace kelvra::app {

class RootView : public QObject {
    Q_OBJECT
public:
    // How long the window stays empty at most while the start-up asks whether a tunnel an
    // earlier run left up still runs.
    static constexpr std::chrono::milliseconds tunnelAnswerWait {1000};

    struct Services {
        const Clock &clock;
        TimerSource &timers;
        vpn::HomeController &controller;
        shell::ResumeHooks resumeHooks;
        ScreenServices screens = {};
        // The tunnel service's socket, whose group is named when the service refuses this user;
        // empty: the compiled-in group is named.
        std::string tunnelServiceSocket = {};
    };

    RootView(QQuickView &view, const RootViewInputs &inputs, Services services);

    vpn::HomeViewModel &home() { return *home_; }
    shell::ShellNavigation &navigation() { return navigation_; }
    ShellScreens &screens() { return *screens_; }
    SecondaryScreens &secondaryScreens() { return *secondaryScreens_; }
    UpdateAreaModel &updateArea() { return *updateArea_; }

    // Makes the root view's types known to the view's engine; before the view loads QML.
    static void registerQmlTypes();

private:
    // Loads the shell's QML into the window, once.
    void load();

    QQuickView &view_;
    bool loaded_ = false;
    std::unique_ptr<TimerSource::Timer> tunnelAnswerTimer_;
    std::shared_ptr<ReviewPrompt> reviewPrompt_;
    shell::ShellNavigation navigation_;
    std::unique_ptr<ShellScreens> screens_;
    std::unique_ptr<vpn::HomeViewModel> home_;
    shell::PauseResumeRules rules_;
    std::unique_ptr<shell::RootLifecycle> lifecycle_;
    std::unique_ptr<shell::PushRouter> pushRouter_;
    std::unique_ptr<SecondaryScreens> secondaryScreens_;
    std::unique_ptr<UpdateAreaModel> updateArea_;
    std::unique_ptr<sharing::ShareRoute> shareRoute_;
};

// The home screen's controller when the start-up has no VPN controller (no host channels):
// disconnected, and a toggle changes nothing.
class UnwiredHomeController : public vpn::HomeController {
    Q_OBJECT
public:
    using HomeController::HomeController;
    vpn::HomeConnection connection() const override { return {}; }
    std::optional<std::string> selectedProfileId() const override { return std::nullopt; }
    bool adPending() const override { return false; }
    QCoro::Task<> toggle(std::vector<vpn::TransportProfile>) override { co_return; }
};

} // namespace kelvra::app
