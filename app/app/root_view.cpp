/*
 * Builds the window's root object and every model the shell's QML reads through context
 * properties: the shell screens, the home view model, the push router, the secondary screens, the
 * update area and the sharing route. The constructor wires these to each other and to the
 * start-up's inputs, then either loads the QML at once or waits. While a tunnel left up by an
 * earlier run is being checked, the load waits for the start-up's answer or a one-second timer,
 * whichever comes first, and `load` runs only once. After loading, the first swapped frame may
 * trigger the store review prompt, and a pending push route is handled on the next event-loop
 * pass.
 */
#include "app/root_view.h"

#include "app/tunnel_service_help.h"
#include "core/review/review_prompt.h"
#include "core/theme/kelvra_theme.h"
#include "kelvra/async/task.h"
#include "kelvra/deployment_settings.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>

namespace kelvra::app {

namespace {

// Reads the tunnel service's socket group for the refusal message. It yields nothing when the
// group cannot be read, and it leaves the name empty when the group has none.
QCoro::Task<std::optional<vpn::home::ServiceGroup>> serviceGroupOf(std::string socket)
{
    const std::optional<SocketGroup> group = co_await readTunnelServiceGroup(std::move(socket));
    if (!group) {
        co_return std::nullopt;
    }
    vpn::home::ServiceGroup shown;
    shown.id = static_cast<quint32>(group->id);
    if (group->name) {
        shown.name = QString::fromStdString(*group->name);
    }
    co_return shown;
}

} // namespace

// The root view is a child of the view, so Qt deletes it with the window; `view_` therefore never
// outlives its referent.
RootView::RootView(QQuickView &view, const RootViewInputs &inputs, Services services)
    : QObject(&view)
    , view_(view)
    , rules_(services.clock, std::move(services.resumeHooks))
{
    view.setTitle(QStringLiteral("Kelvra VPN"));
    // The ad banner in the shell screens is sized from the view's width at construction time.
    screens_ = std::make_unique<ShellScreens>(services.controller, inputs.profiles, inputs.preferences,
        std::move(services.screens), services.clock, services.timers, view.width());
    // Before a connect, the home model waits on the VPN disclosure held by the shell screens.
    // Navigation callbacks go through `navigation_`, which the QML also sees.
    home_ = std::make_unique<vpn::HomeViewModel>(vpn::HomeViewModel::Inputs {
        .controller = services.controller,
        .profiles = inputs.profiles,
        .onOpenServerList = [this] { navigation_.openServerList(); },
        .onOpenSettings = [this] { navigation_.openSettings(); },
        .beforeConnect = [this] { return screens_->vpnDisclosure().ensureAccepted(); },
        .openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); },
        .tunnelServiceHelpUrl
        = tunnelServiceHelpUrl(deployment::tunnelServiceHelpUrl, QCoreApplication::applicationDirPath()),
        .tunnelServiceGroup = [socket = services.tunnelServiceSocket] { return serviceGroupOf(socket); },
        .clock = services.clock,
        .timers = services.timers,
    });
    // Keeps the home screen's profile list equal to the shell screens' list whenever a reload
    // changes it.
    connect(screens_.get(), &ShellScreens::profilesChanged, home_.get(),
        [this] { home_->setProfiles(screens_->profiles()); });
    // The lifecycle gets `rules_`, which holds the clock and resume hooks moved out of `services`;
    // `resumeHooks` is empty in `services` after the initialiser list.
    lifecycle_ = std::make_unique<shell::RootLifecycle>(&view, rules_);
    if (inputs.locator != nullptr && inputs.locator->isRegistered<ReviewPrompt>()) {
        reviewPrompt_ = inputs.locator->get<ReviewPrompt>();
    }

    PushDestinationHolder *holder = inputs.pushDestination;
    // `peek` yields the pending destination's route, or nothing when there is no holder or no
    // pending destination; `clear` empties the holder.
    pushRouter_ = std::make_unique<shell::PushRouter>(shell::PushRouter::Holder {
                                                          .peek = [holder]() -> std::optional<std::string> {
                                                              if (holder == nullptr || !holder->value()) {
                                                                  return std::nullopt;
                                                              }
                                                              return holder->value()->route;
                                                          },
                                                          .clear = [holder] { holder->set(std::nullopt); },
                                                      },
        navigation_);
    if (holder != nullptr) {
        // A destination that arrives later is routed as soon as the holder changes.
        connect(holder, &PushDestinationHolder::changed, pushRouter_.get(), &shell::PushRouter::consume);
    }

    const auto openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    // The checks, OS text and locale are left empty, so `SecondaryScreens` fills in its own
    // network checks and system values.
    secondaryScreens_ = std::make_unique<SecondaryScreens>(SecondaryScreens::Services {
        .inputs = inputs.screens,
        .controller = &services.controller,
        .clock = services.clock,
        .timers = services.timers,
        .version = inputs.version,
        .build = std::to_string(inputs.build),
        .open = [this](const QString &name) { emit navigation_.openRequested(name); },
        .openUrl = openUrl,
        .copy = [](const QString &text) { QGuiApplication::clipboard()->setText(text); },
        .egressCheck = {},
        .speedCheck = {},
        .osText = {},
        .locale = {},
    });
    updateArea_ = std::make_unique<UpdateAreaModel>(UpdateAreaModel::Inputs {
        .build = inputs.build,
        .preferences = inputs.preferences,
        .openUrl = openUrl,
    });
    if (inputs.updateJson != nullptr) {
        // The update area starts from the holder's current value, then follows each later change.
        updateArea_->setUpdateJson(inputs.updateJson->value());
        // The holder lives with the profile service, which may outlive the window or not: the
        // listener stays and does nothing once the area is gone.
        inputs.updateJson->listen(
            [area = QPointer<UpdateAreaModel>(updateArea_.get())](const std::optional<nlohmann::ordered_json> &update) {
                if (area) {
                    area->setUpdateJson(update);
                }
            });
    }

    // Every context property is set before `load()` calls `setSource`, so the QML finds them on
    // its first evaluation. `sharingRoute` is null when sharing or its API is missing.
    view.rootContext()->setContextProperty(QStringLiteral("homeModel"), home_.get());
    view.rootContext()->setContextProperty(QStringLiteral("secondaryScreens"), secondaryScreens_.get());
    view.rootContext()->setContextProperty(QStringLiteral("updateArea"), updateArea_.get());
    view.rootContext()->setContextProperty(QStringLiteral("shellNavigation"), &navigation_);
    if (inputs.sharing != nullptr && inputs.sharingApi != nullptr) {
        shareRoute_ = std::make_unique<sharing::ShareRoute>(*inputs.sharing, *inputs.sharingApi);
    }
    view.rootContext()->setContextProperty(QStringLiteral("sharingRoute"), shareRoute_.get());
    view.rootContext()->setContextProperty(QStringLiteral("shellScreens"), screens_.get());

    // Over a tunnel an earlier run left up, the home screen's first frame is the connected one:
    // nothing is drawn until the start-up knows whether that tunnel still runs, or until the
    // wait's limit has passed.
    if (inputs.whenTunnelKnown) {
        // Both the timer and the start-up's answer call this loader; the guarded pointer makes a
        // call after the root view is gone do nothing.
        const auto load = [self = QPointer<RootView>(this)] {
            if (self) {
                self->load();
            }
        };
        // Whichever fires first loads the QML. If the answer comes at 300 ms, the timer's call at
        // 1000 ms finds `loaded_` set and returns. The timer object is kept in a member so that it
        // stays pending.
        tunnelAnswerTimer_ = services.timers.singleShot(tunnelAnswerWait, load);
        inputs.whenTunnelKnown(load);
    } else {
        load();
    }
}

void RootView::load()
{
    // `loaded_` makes the shell's QML load only once, whichever of the two callers comes first.
    if (loaded_) {
        return;
    }
    loaded_ = true;
    view_.setSource(QUrl(QStringLiteral("qrc:/kelvra/shell/KelvraApp.qml")));

    // After the home screen's first frame, the store review is asked for when its time has come.
    if (reviewPrompt_) {
        auto review = reviewPrompt_;
        // The connection is held in a shared pointer so that the lambda can disconnect itself;
        // `disconnect` succeeds only once, which limits the review request to a single attempt.
        auto firstFrame = std::make_shared<QMetaObject::Connection>();
        *firstFrame = connect(&view_, &QQuickWindow::frameSwapped, this, [review, firstFrame] {
            // Frames may be reported from the render thread: only the first report counts.
            if (!QObject::disconnect(*firstFrame)) {
                return;
            }
            async::detach(review->maybeAsk());
        });
    }

    // A message that opened the application is handled once the home screen is up.
    QTimer::singleShot(0, pushRouter_.get(), [router = pushRouter_.get()] {
        router->setShown(true);
        router->consume();
    });
}

// Only the theme's types are registered here; the models reach QML as context properties instead.
void RootView::registerQmlTypes()
{
    theme::KelvraTheme::registerQmlTypes();
}

} // namespace kelvra::app
