/*
 * Owns the state behind the shell's own screens: the profile list, the preferences, the VPN
 * disclosure, the home ad banner, and the factories that build the server list, native ad, privacy
 * check and add-server models for QML. Each factory parents its model to the calling QML object
 * and keeps C++ ownership. Reloads run as coroutines that may resume after this object is
 * destroyed. The destructor clears a shared `alive_` flag, and every coroutine checks a copy of
 * that flag before it touches members again. When a private server is added, the screens reload
 * the profiles, find the new profile, select it and toggle the controller.
 */
#include "app/shell_screens.h"

#include "features/privateserver/add_private_server_view_model.h"
#include "features/privateserver/profile_just_added.h"
#include "features/vpn/presentation/privacy_check_view_model.h"
#include "features/vpn/presentation/server_list_model.h"
#include "features/vpn/presentation/server_options.h"
#include "kelvra/async/task.h"

#include <QQmlEngine>

namespace kelvra::app {

namespace {

// Falls back to in-memory preferences, so the disclosure and the screens never see a null store.
std::shared_ptr<Preferences> orMemory(std::shared_ptr<Preferences> preferences)
{
    return preferences ? std::move(preferences) : std::make_shared<MemoryPreferences>();
}

// The screen's state belongs to its view: QML never collects it.
QObject *ownedBy(QObject *state, QObject *owner)
{
    state->setParent(owner);
    QQmlEngine::setObjectOwnership(state, QQmlEngine::CppOwnership);
    return state;
}

} // namespace

ShellScreens::ShellScreens(vpn::HomeController &controller, std::vector<vpn::TransportProfile> profiles,
    std::shared_ptr<Preferences> preferences, ScreenServices services, const Clock &clock, TimerSource &timers,
    double bannerWidth, QObject *parent)
    : QObject(parent)
    , controller_(controller)
    , profiles_(std::move(profiles))
    , preferences_(orMemory(std::move(preferences)))
    , services_(std::move(services))
    , clock_(clock)
    , timers_(timers)
    , disclosure_(preferences_)
{
    // Without a given ad service, a no-handler service is used, so ad slots always have one.
    if (!services_.adService) {
        services_.adService = std::make_shared<ads::NoHandlerAdService>();
    }
    // The home banner exists only when an ad gate is registered. It updates its ad state and
    // connected flag on every controller change.
    if (services_.adGate) {
        banner_
            = std::make_unique<ads::AdSlot>(ads::AdPlacement::homeBanner, slotDependencies(), connected(), bannerWidth);
        // The banner follows the controller as its view would be built again.
        connect(&controller_, &vpn::HomeController::changed, banner_.get(), [this] {
            if (services_.adState) {
                banner_->setAdState(services_.adState());
            }
            banner_->setConnected(connected());
        });
    }
}

ShellScreens::~ShellScreens()
{
    *alive_ = false;
}

bool ShellScreens::connected() const
{
    return controller_.connection().phase == vpn::HomePhase::connected;
}

ads::AdSlotDependencies ShellScreens::slotDependencies() const
{
    return ads::AdSlotDependencies {
        .gate = services_.adGate,
        .adState = services_.adState ? services_.adState() : ads::AdState {},
        .service = services_.adService,
        .unitIds = ads::AdUnitIds(),
        .clock = &clock_,
        .timers = &timers_,
    };
}

QCoro::Task<std::vector<vpn::TransportProfile>> ShellScreens::reloadProfiles()
{
    // A copy: QCoro moves from a non-const lvalue handed to co_return.
    using Profiles = std::vector<vpn::TransportProfile>;
    // With no reload callback, the current list is returned as a copy.
    if (!services_.reload) {
        co_return Profiles(profiles_);
    }
    auto alive = alive_;
    std::vector<vpn::TransportProfile> fresh;
    try {
        fresh = co_await services_.reload();
    } catch (...) {
        // A failing reload keeps the current list.
    }
    // When the object was destroyed during the reload, the fresh result is returned without
    // touching members.
    if (!*alive) {
        co_return fresh;
    }
    // An empty result keeps the current list. This covers a reload that threw as well as one that
    // answered nothing; in both cases the current list is returned and no change is signalled.
    if (!fresh.empty()) {
        profiles_ = std::move(fresh);
        emit profilesChanged();
    }
    co_return Profiles(profiles_);
}

QCoro::Task<> ShellScreens::useTheServerJustAdded(std::vector<vpn::TransportProfile> before, std::string addedTag)
{
    auto alive = alive_;
    // `before` is the list as it was when the server was added. The fresh list is compared with it
    // to find the added profile by its tag.
    auto fresh = co_await reloadProfiles();
    if (!*alive) {
        co_return;
    }
    const auto added = privateserver::profileJustAdded(before, fresh, addedTag);
    if (!added) {
        co_return;
    }
    // The new profile is selected, and then the controller is toggled over the fresh list. When no
    // added profile is found, nothing changes.
    if (services_.selectProfile) {
        services_.selectProfile(added->id);
    }
    co_await controller_.toggle(std::move(fresh));
}

void ShellScreens::onServerChosen(const vpn::TransportProfile &profile)
{
    if (services_.selectProfile) {
        services_.selectProfile(profile.id);
    }
    if (services_.serverSelected) {
        // A profile without a region is reported with an empty region name.
        services_.serverSelected(profile.region.value_or(""));
    }
    emit closeRequested();
}

QObject *ShellScreens::newServerList(QObject *owner)
{
    std::vector<vpn::ServerOption> options;
    options.reserve(profiles_.size());
    for (const auto &profile : profiles_) {
        options.push_back(vpn::ServerOption::fromProfile(profile));
    }
    // The highlighted row is the controller's selection, or else the profile of the running
    // connection, or else none.
    std::optional<std::string> selected = controller_.selectedProfileId();
    if (!selected) {
        if (const auto running = controller_.connection().profile) {
            selected = running->id;
        }
    }
    auto *model = new vpn::ServerListModel(std::move(options), std::move(selected),
        [this](const vpn::ServerOption &option) { onServerChosen(option.profile); });
    return ownedBy(model, owner);
}

QObject *ShellScreens::newNativeAdSlot(QObject *owner)
{
    // Without an ad gate there is no native slot, and QML receives null.
    if (!services_.adGate) {
        return nullptr;
    }
    auto *slot = new ads::AdSlot(ads::AdPlacement::serverListNative, slotDependencies(), connected());
    return ownedBy(slot, owner);
}

QObject *ShellScreens::newPrivacyCheck(QObject *owner)
{
    // The privacy check uses the given fetcher and probe addresses, or the network fetch and
    // default IPv4/IPv6 probes when those are empty.
    auto fetch = services_.egressFetch ? services_.egressFetch : support::EgressCheck::networkFetch(timers_);
    auto check = std::make_shared<support::EgressCheck>(std::move(fetch), timers_, support::EgressCheck::legLimit,
        services_.egressIpv4.isEmpty() ? support::EgressCheck::ipv4Probe() : services_.egressIpv4,
        services_.egressIpv6.isEmpty() ? support::EgressCheck::ipv6Probe() : services_.egressIpv6);
    // The model's run callback holds the check through a shared pointer, so the check lives as
    // long as the model.
    auto *model = new vpn::PrivacyCheckViewModel(connected(), [check] { return check->run(); });
    return ownedBy(model, owner);
}

QObject *ShellScreens::newAddPrivateServer(QObject *owner)
{
    privateserver::AddPrivateServerViewModel::Inputs inputs {
        .list = services_.listPrivateServers,
        .add = services_.addPrivateServer,
        .remove = services_.removePrivateServer,
        .importLink = services_.importLink,
        .onAdded =
            [this, alive = alive_](const privateserver::PrivateServer &server) {
                if (*alive) {
                    async::detach(useTheServerJustAdded(profiles_, server.tag));
                }
            },
    };
    // Each missing private-server service gets a harmless default: an empty list, a default
    // outcome, a failed removal, and an import that yields nothing.
    if (!inputs.list) {
        inputs.list = []() -> QCoro::Task<std::vector<privateserver::PrivateServer>> { co_return {}; };
    }
    if (!inputs.add) {
        inputs.add = [](std::string, std::string) -> QCoro::Task<privateserver::PrivateAddOutcome> {
            co_return privateserver::PrivateAddOutcome {};
        };
    }
    if (!inputs.remove) {
        inputs.remove = [](std::string) -> QCoro::Task<bool> { co_return false; };
    }
    if (!inputs.importLink) {
        inputs.importLink = [](std::string) { return std::optional<vpn::TransportProfile>(); };
    }
    auto *model = new privateserver::AddPrivateServerViewModel(std::move(inputs));
    return ownedBy(model, owner);
}

void ShellScreens::routeBecameCurrent(const QString &name) const
{
    // Empty route names are not reported, and nothing is reported without an analytics screen-view
    // callback.
    if (!name.isEmpty() && services_.screenView) {
        services_.screenView(name.toStdString());
    }
}

} // namespace kelvra::app
