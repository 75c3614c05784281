// The root view in a real window (offscreen): each screen the shell opens is pushed by its name
// and closed again, over a fake controller and scripted services.

#include "app/root_view.h"
#include "core/preference_keys.h"
#include "core/review/review_prompt.h"
#include "features/vpn/domain/failure_reasons.h"
#include "features/vpn/tests/fake_home_controller.h"
#include "kelvra/deployment_settings.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <grp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kelvra;
using namespace kelvra::app;

namespace {

// Sets only the id, the region and isPrivate. Every other field keeps its default.
vpn::TransportProfile profileOf(std::string id, std::optional<std::string> region, bool isPrivate = false)
{
    vpn::TransportProfile profile;
    profile.id = std::move(id);
    profile.region = std::move(region);
    profile.isPrivate = isPrivate;
    return profile;
}

// Three profiles: two with a region and one private one without a region. Tests rely on this count
// of three and on its ids "de-1" and "nl-1".
std::vector<vpn::TransportProfile> listed()
{
    return {profileOf("de-1", "DE/Frankfurt"), profileOf("nl-1", "NL/Amsterdam"),
        profileOf("imported-1", std::nullopt, true)};
}

// The real root view over a fake controller; what the screens do to the world is recorded.
// A store that always offers a review and counts the requests.
struct CountingStore final : StoreReview {
    // Counts calls to requestReview, so a test can check that the prompt asked the store exactly
    // once.
    int requests = 0;
    // Always reports the store as available, so availability never stops the review prompt from
    // asking.
    QCoro::Task<bool> isAvailable() override { co_return true; }
    QCoro::Task<> requestReview() override
    {
        ++requests;
        co_return;
    }
};

// Builds the real RootView in a shown QQuickView, with services that record each call in the
// public fields below. Tests drive the view through open(), click() and the controller, then
// assert on those fields. The constructor waits for the window to be exposed and only records the
// result.
class Harness {
public:
    explicit Harness(PushDestinationHolder *push = nullptr, const ServiceLocator *locator = nullptr,
        std::string tunnelServiceSocket = {})
    {
        // Called before the RootView is built, so its types are known when the QML loads.
        RootView::registerQmlTypes();
        // The root item fills a 420 by 860 window. clickPoint rejects any centre outside this
        // size.
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(420, 860);

        ScreenServices services;
        // Records an empty string for "no profile" and also updates controller.selected, so later
        // reads of the controller see the choice.
        services.selectProfile = [this](std::optional<std::string> id) {
            selections.push_back(id.value_or(""));
            controller.selected = id;
        };
        services.serverSelected = [this](const std::string &region) { selectedRegions.push_back(region); };
        services.screenView = [this](const std::string &route) { screenViews.push_back(route); };
        // The built-in policy is what the banner test relies on to never load an ad.
        services.adGate = std::make_shared<ads::AdGate>(ads::AdPolicy::builtIn());
        // The private server list always comes back empty.
        services.listPrivateServers = []() -> QCoro::Task<std::vector<privateserver::PrivateServer>> { co_return {}; };
        // Records each code and always answers "added" with the server "private-new".
        // aServerJustAddedIsSelectedAndDialledWithTheNewList puts a profile with that same id into
        // reloadAnswer.
        services.addPrivateServer
            = [this](std::string code, std::string) -> QCoro::Task<privateserver::PrivateAddOutcome> {
            sentCodes.push_back(code);
            co_return privateserver::PrivateAddOutcome {
                privateserver::PrivateAddResult::added, privateserver::PrivateServer {"private-new", "Home"}};
        };
        // Counts reloads and returns reloadAnswer. That list stays empty unless a test fills it,
        // which anEmptyReloadKeepsTheList relies on.
        services.reload = [this]() -> QCoro::Task<std::vector<vpn::TransportProfile>> {
            ++reloads;
            co_return reloadAnswer;
        };
        // The host decides the outcome: v6.test throws, and any other host gets the trace text.
        // privacyCheckRunsOnlyWhenAsked expects the IPv4 line to show the address and loc, and the
        // IPv6 line to show the failure.
        services.egressFetch = [](QUrl url) -> QCoro::Task<std::string> {
            if (url.host() == QStringLiteral("v6.test")) {
                throw std::runtime_error("Network unreachable");
            }
            co_return std::string("ip=198.51.100.7\nloc=NL\n");
        };
        // The two URLs whose hosts select the branches of egressFetch above.
        services.egressIpv4 = QUrl(QStringLiteral("https://v4.test/cdn-cgi/trace"));
        services.egressIpv6 = QUrl(QStringLiteral("https://v6.test/cdn-cgi/trace"));

        // The push holder and the locator may be null. Most tests pass neither.
        RootViewInputs inputs;
        inputs.profiles = listed();
        inputs.preferences = preferences;
        inputs.pushDestination = push;
        inputs.locator = locator;
        // The tunnel service socket path is empty unless a test hands one in, as the access-denied
        // tests do.
        root = new RootView(view, inputs,
            RootView::Services {clock, clock, controller, {}, std::move(services), std::move(tunnelServiceSocket)});
        view.show();
        // Stored rather than verified here, so each test can QVERIFY it before it relies on layout
        // or clicks.
        exposed = QTest::qWaitForWindowExposed(&view);
    }

    // The connect ended because the tunnel service refused this user.
    void refuseAccess()
    {
        // A failed phase with the access-denied reason, pushed to the view through controller.set.
        vpn::HomeConnection refused;
        refused.phase = vpn::HomePhase::failed;
        refused.failureReason = vpn::failure_reason::tunnelServiceAccessDenied;
        controller.set(refused);
    }
    // The home screen's explanation as it stands.
    QString explanation() const { return item("explanation")->property("text").toString(); }

    // The shown item of that name, searched through the visual tree (list rows have no QObject
    // parent).
    QQuickItem *item(const char *name) const { return find(view.rootObject(), QString::fromUtf8(name)); }
    // Depth-first search in pre-order. The first item in tree order with that objectName wins, and
    // a null start yields null.
    static QQuickItem *find(QQuickItem *from, const QString &name)
    {
        if (from == nullptr) {
            return nullptr;
        }
        if (from->objectName() == name) {
            return from;
        }
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = find(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    // The stack is found through the QObject tree by its object name. depth and top read its
    // "depth" and "currentItem" properties.
    QObject *stack() const { return view.rootObject()->findChild<QObject *>("stack"); }
    int depth() const { return stack()->property("depth").toInt(); }
    QString top() const
    {
        // An empty string when there is no current item. The Escape test expects an empty name
        // once it is back at depth 1.
        auto *current = stack()->property("currentItem").value<QQuickItem *>();
        return current ? current->objectName() : QString();
    }
    // Scrolls the disclosure sheet to its end, where its buttons are.
    void scrollSheetToItsEnd()
    {
        if (QQuickItem *scroll = item("sheetScroll")) {
            // Scrolls so the last screenful is shown, clamped at zero. For example, contentHeight
            // 1200 and height 800 give contentY 400, while content shorter than the view stays at
            // 0.
            const qreal end = scroll->property("contentHeight").toReal() - scroll->property("height").toReal();
            scroll->setProperty("contentY", std::max<qreal>(0, end));
        }
    }
    // Calls the root object's QML function open with the route name as a QVariant.
    void open(const QString &name) { QMetaObject::invokeMethod(view.rootObject(), "open", Q_ARG(QVariant, name)); }

    // The middle of the named item, when it is shown in the window and no page is moving.
    std::optional<QPoint> clickPoint(const char *name) const
    {
        // Returns nothing while a page transition runs (busy), so a click never lands on a page
        // that is still moving.
        QQuickItem *target = item(name);
        if (target == nullptr || !target->isVisible() || stack()->property("busy").toBool()) {
            return std::nullopt;
        }
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        // Items past the window's edge are rejected. For example, a button whose centre maps to y
        // 920 lies outside the 860-pixel window.
        if (!QRect(QPoint(0, 0), view.size()).contains(centre)) {
            return std::nullopt;
        }
        return centre;
    }
    // Tests poll this with QTRY before they click.
    bool clickable(const char *name) const { return clickPoint(name).has_value(); }
    void click(const char *name)
    {
        // If the item is not clickable, nothing happens. A missed click then shows up only as a
        // later failed QTRY.
        if (const auto point = clickPoint(name)) {
            QTest::mouseClick(&view, Qt::LeftButton, {}, *point);
        }
    }

    // The same clock is handed to the RootView. The banner test advances it to move time for the
    // view.
    testing::ManualClock clock;
    vpn::testing::FakeHomeController controller;
    // Shared with the view through the inputs, so tests can preset values and read back what the
    // screens stored.
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::vector<std::string> selections;
    std::vector<std::string> selectedRegions;
    std::vector<std::string> screenViews;
    std::vector<std::string> sentCodes;
    std::vector<vpn::TransportProfile> reloadAnswer;
    int reloads = 0;
    // Declared after the records and the controller, so it is destroyed before them, since members
    // are destroyed in reverse order.
    QQuickView view;
    RootView *root = nullptr;
    bool exposed = false;
};

// A socket file in `dir` that belongs to `gid` (nothing listens: only its file is read); empty
// when it could not be made.
std::string socketOfGroup(const QTemporaryDir &dir, gid_t gid)
{
    // The socket is bound only to create its file and is closed at once; the file stays on disk.
    // It is then handed to gid. If either step fails, the result is an empty string.
    const std::string socketPath = (dir.path() + QStringLiteral("/control.sock")).toStdString();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, so the zero-initialised address keeps a
    // terminating zero.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    // A uid of (uid_t)-1 leaves the owner unchanged. Handing the file to an arbitrary group needs
    // root, which is why the callers skip otherwise.
    if (!bound || ::chown(socketPath.c_str(), static_cast<uid_t>(-1), gid) != 0) {
        return {};
    }
    return socketPath;
}

} // namespace

// Each test builds its own Harness, so no window or recorded call carries over from one test to
// another.
class RootViewTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the route to open, the object name of the page it pushes, and the control
    // that leaves it. The three screens use different controls.
    void eachScreenIsPushedByItsNameAndLeftAgain_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("leave");
        QTest::newRow("server list") << "servers"
                                     << "serverListPage"
                                     << "close";
        QTest::newRow("privacy check") << "privacyCheck"
                                       << "privacyCheckPage"
                                       << "back";
        QTest::newRow("add a private server") << "addPrivateServer"
                                              << "addPrivateServerPage"
                                              << "appBarBack";
    }

    void eachScreenIsPushedByItsNameAndLeftAgain()
    {
        QFETCH(QString, route);
        QFETCH(QString, page);
        QFETCH(QString, leave);
        Harness h;
        QVERIFY(h.exposed);
        QCOMPARE(h.depth(), 1);
        // Screen views name the root route only: one as the home screen comes up, none for the
        // pushed screen, one more when the home screen is current again.
        const std::vector<std::string> home {"/"};
        // The one root view recorded while the home screen came up.
        QCOMPARE(h.screenViews, home);
        h.open(route);
        QTRY_COMPARE(h.top(), page);
        QCOMPARE(h.depth(), 2);
        QCOMPARE(h.screenViews, home);
        // Waits until the leave control is shown and no page is moving, since click() does nothing
        // before then.
        QTRY_VERIFY(h.clickable(leave.toUtf8().constData()));
        h.click(leave.toUtf8().constData());
        QTRY_COMPARE(h.depth(), 1);
        // Polled, because the second root view is reported only after the page has gone.
        QTRY_COMPARE(h.screenViews, (std::vector<std::string> {"/", "/"}));
    }

    void escapeLeavesAPushedScreen_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("page");
        QTest::newRow("server list") << "servers"
                                     << "serverListPage";
        QTest::newRow("privacy check") << "privacyCheck"
                                       << "privacyCheckPage";
        QTest::newRow("add a private server") << "addPrivateServer"
                                              << "addPrivateServerPage";
    }

    void escapeLeavesAPushedScreen()
    {
        QFETCH(QString, route);
        QFETCH(QString, page);
        Harness h;
        QVERIFY(h.exposed);
        h.open(route);
        QTRY_COMPARE(h.top(), page);
        // Waits for the push to finish, so the key reaches a page that has arrived.
        QTRY_VERIFY(!h.stack()->property("busy").toBool());
        QTest::keyClick(&h.view, Qt::Key_Escape);
        QTRY_COMPARE(h.depth(), 1);
        // On the home screen Escape does nothing.
        QTest::keyClick(&h.view, Qt::Key_Escape);
        QCOMPARE(h.depth(), 1);
        // Depth and top stay as they were after the second Escape.
        QCOMPARE(h.top(), QString());
    }

    void theCodeFieldTakesTheKeyboardOnEntry()
    {
        Harness h;
        QVERIFY(h.exposed);
        h.open(QStringLiteral("addPrivateServer"));
        QTRY_COMPARE(h.top(), QStringLiteral("addPrivateServerPage"));
        // Focus must come without any click, since the keys below are sent straight to the window.
        QTRY_VERIFY(h.item("codeField") != nullptr && h.item("codeField")->hasActiveFocus());
        for (const char key : {'K', 'L', 'V'}) {
            QTest::keyClick(&h.view, key);
        }
        // Checks only the typed prefix of the field's text.
        QTRY_VERIFY(h.item("codeField")->property("text").toString().startsWith(QStringLiteral("KLV")));
    }

    void theShellsEntryPointsOpenTheirScreens()
    {
        Harness h;
        // Each navigation entry is paired with the page it must push.
        const std::pair<void (shell::ShellNavigation::*)(), QString> entries[] = {
            {&shell::ShellNavigation::openServerList, "serverListPage"},
            {&shell::ShellNavigation::openPrivacyCheck, "privacyCheckPage"},
            {&shell::ShellNavigation::openAddPrivateServer, "addPrivateServerPage"},
        };
        for (const auto &[entry, page] : entries) {
            (h.root->navigation().*entry)();
            QTRY_COMPARE(h.top(), page);
            // Closed through the root's QML close before the next entry, so the pushes never stack
            // on each other.
            QMetaObject::invokeMethod(h.view.rootObject(), "close");
            QTRY_COMPARE(h.depth(), 1);
        }
        // The home screen's "Locations" tab.
        QTRY_VERIFY(h.clickable("locationsTab"));
        h.click("locationsTab");
        QTRY_COMPARE(h.top(), QStringLiteral("serverListPage"));
    }

    void choosingALocationSelectsItReportsItAndCloses()
    {
        Harness h;
        // A chosen profile, so the Amsterdam row is expected to be marked as selected before any
        // click.
        h.controller.selected = "nl-1";
        h.open(QStringLiteral("servers"));
        QTRY_COMPARE(h.top(), QStringLiteral("serverListPage"));
        // The imported link is listed under the heading, as someone you know.
        QTRY_VERIFY(h.item("row:Someone you know") != nullptr && h.item("row:Amsterdam") != nullptr);
        QVERIFY(h.item("sharedHeading") != nullptr);
        QVERIFY(h.item("row:Amsterdam")->property("isSelected").toBool());
        QTRY_VERIFY(h.clickable("row:Frankfurt"));
        h.click("row:Frankfurt");
        QTRY_COMPARE(h.depth(), 1);
        // Clicking Frankfurt passes its id to selectProfile and its full region string to
        // serverSelected, then leaves the list.
        QCOMPARE(h.selections, std::vector<std::string> {"de-1"});
        QCOMPARE(h.selectedRegions, std::vector<std::string> {"DE/Frankfurt"});
    }

    void theRunningProfileIsSelectedWhenNothingWasChosen()
    {
        Harness h;
        // No profile was chosen, but the controller reports de-1 as running, so its row is the one
        // expected to be marked.
        vpn::HomeConnection connected;
        connected.phase = vpn::HomePhase::connected;
        connected.profile = profileOf("de-1", "DE/Frankfurt");
        h.controller.set(connected);
        h.open(QStringLiteral("servers"));
        QTRY_VERIFY(h.item("row:Frankfurt") != nullptr && h.item("row:Amsterdam") != nullptr);
        QVERIFY(h.item("row:Frankfurt")->property("isSelected").toBool());
        QVERIFY(!h.item("row:Amsterdam")->property("isSelected").toBool());
    }

    // After the home screen's first frame the review prompt is asked once (its own rules then
    // decide; here the store is asked).
    void theReviewPromptIsAskedAfterTheFirstFrame()
    {
        testing::ManualClock clock;
        auto preferences = std::make_shared<MemoryPreferences>();
        // Preset so that the prompt's own rules let it ask on the first frame.
        preferences->setInt(preference_keys::reviewOkConnects, 2);
        auto store = std::make_shared<CountingStore>();
        ServiceLocator locator;
        locator.registerSingleton(std::make_shared<ReviewPrompt>(preferences, store, clock));
        Harness h(nullptr, &locator);
        QVERIFY(h.exposed);
        QCOMPARE(h.view.title(), QStringLiteral("Kelvra VPN"));
        QTRY_COMPARE(store->requests, 1);
        // Forces further frames. The count must stay at one, because the prompt is asked only
        // after the first frame.
        h.view.update();
        QTest::qWait(100);
        QCOMPARE(store->requests, 1);
    }

    void privacyCheckRunsOnlyWhenAsked()
    {
        Harness h;
        h.open(QStringLiteral("privacyCheck"));
        QTRY_COMPARE(h.top(), QStringLiteral("privacyCheckPage"));
        // Before a run, only the note is shown and no result panel.
        QVERIFY(h.item("notConnectedNote")->isVisible());
        QVERIFY(!h.item("resultPanel")->isVisible());
        QTRY_VERIFY(h.clickable("run"));
        h.click("run");
        QTRY_VERIFY(h.item("resultPanel")->isVisible());
        QCOMPARE(h.item("ipv4Line")->property("text").toString(), QStringLiteral("198.51.100.7 \u00b7 NL"));
        QCOMPARE(h.item("ipv6Line")->property("text").toString(), QStringLiteral("Nothing left the device this way"));
    }

    void aServerJustAddedIsSelectedAndDialledWithTheNewList()
    {
        Harness h;
        auto fresh = listed();
        fresh.push_back(profileOf("private-new", "Germany/Munich", true));
        h.reloadAnswer = fresh;
        // Marks the disclosure as accepted, as the accept button would store it, so submitting
        // connects without the sheet coming first.
        h.preferences->setInt(preference_keys::disclosureVersion, 1);
        h.open(QStringLiteral("addPrivateServer"));
        QTRY_COMPARE(h.top(), QStringLiteral("addPrivateServerPage"));
        auto *page = h.stack()->property("currentItem").value<QQuickItem *>();
        auto *model = page->property("model").value<QObject *>();
        QVERIFY(model != nullptr);
        model->setProperty("code", QStringLiteral("KLV-AAAA-BBBB-CCCC"));
        // Drives the page's model directly instead of through clicks: confirm, then submit.
        QMetaObject::invokeMethod(model, "continueToConfirm");
        QMetaObject::invokeMethod(model, "submit");
        // A submit sends the code, reloads once, selects "private-new" and connects once.
        QTRY_COMPARE(h.controller.toggles, 1);
        QCOMPARE(h.sentCodes, std::vector<std::string> {"KLV-AAAA-BBBB-CCCC"});
        QCOMPARE(h.reloads, 1);
        QCOMPARE(h.selections, std::vector<std::string> {"private-new"});
        // The screens now hold the reloaded list of four profiles.
        QCOMPARE(h.root->screens().profiles().size(), fresh.size());
        // "Done" leaves the page.
        QTRY_VERIFY(h.clickable("done"));
        h.click("done");
        QTRY_COMPARE(h.depth(), 1);
    }

    // A tunnel service that refuses this user lets in the members of its socket's group, which
    // need not be the group this program was built for: the home screen names the socket's group,
    // and its main button leads to the tunnel service's help rather than to another location.
    void noAccessNamesTheGroupOfTheServicesSocket()
    {
        // Handing the socket to another group needs root.
        if (::geteuid() != 0) {
            QSKIP("hands a socket to another group");
        }
        const group *other = ::getgrnam("nogroup");
        const QString builtIn
            = QString::fromUtf8(deployment::netextGroup.data(), qsizetype(deployment::netextGroup.size()));
        // Without a second group, a message naming the built-in group could not be told apart from
        // one naming the socket's group.
        if (other == nullptr || QString::fromUtf8(other->gr_name) == builtIn) {
            QSKIP("no group besides the built-in one to hand the socket to");
        }
        QTemporaryDir dir;
        const std::string socketPath = socketOfGroup(dir, other->gr_gid);
        QVERIFY(!socketPath.empty());

        // The socket path goes into the RootView's services, which read the socket file's group.
        Harness h(nullptr, nullptr, socketPath);
        QVERIFY(h.exposed);
        h.refuseAccess();
        QTRY_VERIFY(h.item("failedBody") != nullptr);
        // The group is read off the window's thread: the words follow once it is known.
        QTRY_VERIFY2(
            h.explanation().contains(QStringLiteral("\"sudo adduser $USER nogroup\"")), qPrintable(h.explanation()));
        QVERIFY2(!h.explanation().contains(builtIn), qPrintable(h.explanation()));
        QTRY_COMPARE(h.item("failedAction")->property("text").toString(), QStringLiteral("Show me how"));
    }

    // A socket whose group has no name on this computer: the home screen names the number the
    // socket has, not the built-in group.
    void noAccessNamesTheNumberOfAGroupWithoutAName()
    {
        if (::geteuid() != 0) {
            QSKIP("hands a socket to another group");
        }
        // Takes the first gid from 4321 upward that has no group entry. For example, if 4321 and
        // 4322 exist, it uses 4323.
        gid_t unnamed = 4321;
        while (::getgrgid(unnamed) != nullptr) {
            ++unnamed;
        }
        QTemporaryDir dir;
        const std::string socketPath = socketOfGroup(dir, unnamed);
        QVERIFY(!socketPath.empty());

        Harness h(nullptr, nullptr, socketPath);
        QVERIFY(h.exposed);
        h.refuseAccess();
        QTRY_VERIFY(h.item("failedBody") != nullptr);
        // Without a name, the gid number itself appears in the message.
        QTRY_VERIFY2(h.explanation().contains(QStringLiteral("Only members of group %1 may use").arg(unnamed)),
            qPrintable(h.explanation()));
        const QString builtIn
            = QString::fromUtf8(deployment::netextGroup.data(), qsizetype(deployment::netextGroup.size()));
        QVERIFY2(!h.explanation().contains(builtIn), qPrintable(h.explanation()));
        QCOMPARE(h.item("failedAction")->property("text").toString(), QStringLiteral("Show me how"));
    }

    void anEmptyReloadKeepsTheList()
    {
        Harness h;
        // reloadAnswer is still empty here. The list stays at three profiles even though a reload
        // took place.
        const auto list = kelvra::testing::runTask(h.root->screens().reloadProfiles());
        QCOMPARE(h.reloads, 1);
        QCOMPARE(list.size(), listed().size());
    }

    void theDisclosureComesBeforeTheFirstConnectOnly()
    {
        Harness h;
        // No sheet is shown before the first tap.
        QVERIFY(!h.item("vpnDisclosureSheet"));
        QMetaObject::invokeMethod(&h.root->home(), "tap");
        QTRY_VERIFY(h.item("vpnDisclosureSheet") != nullptr && h.item("vpnDisclosureSheet")->isVisible());
        // "Not now": no connection, nothing stored, and the sheet comes back at the next tap.
        QTRY_VERIFY((h.scrollSheetToItsEnd(), h.clickable("decline")));
        h.click("decline");
        QTRY_VERIFY(h.item("vpnDisclosureSheet") == nullptr);
        QCOMPARE(h.controller.toggles, 0);
        // getInt yields an empty optional when nothing was stored.
        QVERIFY(!h.preferences->getInt(preference_keys::disclosureVersion));
        QMetaObject::invokeMethod(&h.root->home(), "tap");
        QTRY_VERIFY(h.item("vpnDisclosureSheet") != nullptr && h.item("vpnDisclosureSheet")->isVisible());
        QTRY_VERIFY((h.scrollSheetToItsEnd(), h.clickable("accept")));
        h.click("accept");
        QTRY_COMPARE(h.controller.toggles, 1);
        QCOMPARE(h.preferences->getInt(preference_keys::disclosureVersion).value_or(0), 1);
        // Accepted once: the next connect asks nothing.
        QTRY_VERIFY(h.item("vpnDisclosureSheet") == nullptr);
        QMetaObject::invokeMethod(&h.root->home(), "tap");
        // The second tap toggles straight away, and no sheet appears.
        QTRY_COMPARE(h.controller.toggles, 2);
        QVERIFY(h.item("vpnDisclosureSheet") == nullptr);
    }

    void aPushRouteOpensTheServerListOnceTheHomeScreenIsUp()
    {
        PushDestinationHolder push;
        // A pending destination set before the view exists. It must be consumed only once the home
        // screen is up.
        push.set(PushDestination {"servers", {}});
        Harness h(&push);
        QTRY_COMPARE(h.top(), QStringLiteral("serverListPage"));
        // The holder is emptied once the route has been opened, so the same push cannot open the
        // list again.
        QVERIFY(!push.value());
        QCOMPARE(h.depth(), 2);
    }

    void theHomeBannerFollowsTheConnectionAndShowsNothingWithoutAnAd()
    {
        Harness h;
        QObject *banner = h.root->screens().homeBanner();
        QVERIFY(banner != nullptr);
        QVERIFY(!banner->property("connected").toBool());
        vpn::HomeConnection connected;
        connected.phase = vpn::HomePhase::connected;
        h.controller.set(connected);
        // Checked without QTRY: the banner's connected property follows controller.set at once.
        QVERIFY(banner->property("connected").toBool());
        QQuickItem *slotView = h.item("adSlotView");
        QVERIFY(slotView != nullptr);
        // With no ad, the slot takes no height.
        QCOMPARE(slotView->height(), 0.0);
        // The built-in policy allows no banner: the slot never loads.
        h.clock.advance(std::chrono::seconds(5));
        QVERIFY(!banner->property("loaded").toBool());
    }
};

// QTEST_MAIN supplies main() with a QApplication-type instance and runs each private slot as a
// test.
QTEST_MAIN(RootViewTest)
#include "root_view_test.moc"
