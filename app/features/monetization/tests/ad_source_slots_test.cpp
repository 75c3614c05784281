// The interstitial source and the banner and native slots against a scripted ads service, with
// the settle timer on a manual clock; and the same parts over the service that is not there.

#include "features/monetization/ad_slot.h"
#include "features/monetization/ad_source.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"

#include <QTest>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using namespace kelvra::app::ads;
using kelvra::testing::ManualClock;
using kelvra::testing::runTask;

namespace {

// A scripted interstitial that stores its callbacks so a test can dismiss it or fail it later. The
// shows counter goes up before the optional throw, so a refused show still counts.
struct ScriptedFullScreenAd : FullScreenAd {
    std::function<void()> dismiss;
    std::function<void(AdError)> failToShow;
    bool throwOnShow = false;
    int shows = 0;
    int disposals = 0;
    void show(std::function<void()> onDismissed, std::function<void(AdError)> onFailedToShow) override
    {
        ++shows;
        if (throwOnShow) {
            throw std::runtime_error("show refused");
        }
        dismiss = std::move(onDismissed);
        failToShow = std::move(onFailedToShow);
    }
    void dispose() override { ++disposals; }
};

// A scripted banner or native ad that stores its load callbacks so the test decides when, and
// whether, the ad loads.
struct ScriptedEmbeddedAd : EmbeddedAd {
    AdSize adSize;
    std::function<void()> loaded;
    std::function<void(AdError)> failed;
    bool throwOnLoad = false;
    int disposals = 0;
    void load(std::function<void()> onLoaded, std::function<void(AdError)> onFailed) override
    {
        if (throwOnLoad) {
            throw std::runtime_error("load refused");
        }
        loaded = std::move(onLoaded);
        failed = std::move(onFailed);
    }
    AdSize size() const override { return adSize; }
    void dispose() override { ++disposals; }
};

using PendingSize = kelvra::async::detail::Latch<std::optional<AdSize>>;

// Records every call; answers as the test scripts it.
struct ScriptedAdService : AdService {
    std::vector<std::string> interstitialUnits;
    std::function<void(std::shared_ptr<FullScreenAd>)> interstitialLoaded;
    std::function<void(AdError)> interstitialFailed;
    std::vector<int> bannerWidthsAsked;
    // The default size answer. The banner's height of 50 is what slotLoadsAfterSettling expects.
    std::optional<AdSize> bannerSize = AdSize {320, 50};
    bool throwOnSize = false;
    // When set, the size query suspends until the test resolves or fails this.
    std::shared_ptr<PendingSize> pendingSize;
    std::vector<std::string> createdUnits;
    std::vector<std::shared_ptr<ScriptedEmbeddedAd>> created;
    bool throwOnLoad = false;

    QCoro::Task<> initialize() override { co_return; }
    void loadInterstitial(const std::string &unitId, std::function<void(std::shared_ptr<FullScreenAd>)> onLoaded,
        std::function<void(AdError)> onFailed) override
    {
        interstitialUnits.push_back(unitId);
        interstitialLoaded = std::move(onLoaded);
        interstitialFailed = std::move(onFailed);
    }
    QCoro::Task<std::optional<AdSize>> anchoredBannerSize(int width) override
    {
        bannerWidthsAsked.push_back(width);
        if (throwOnSize) {
            throw std::runtime_error("size refused");
        }
        // The copy keeps the latch alive across the suspension, even if the test replaces
        // pendingSize meanwhile.
        if (pendingSize) {
            auto pending = pendingSize;
            auto size = co_await pending->wait();
            co_return size;
        }
        co_return bannerSize;
    }
    std::shared_ptr<EmbeddedAd> createBanner(const std::string &unitId, AdSize size) override
    {
        return make(unitId, size);
    }
    // The reported height of 200 is above nativeMaxHeight, so the slot shows the native ad at 120.
    std::shared_ptr<EmbeddedAd> createNative(const std::string &unitId, const NativeTemplateStyle &) override
    {
        return make(unitId, AdSize {0, 200});
    }
    // Each created ad inherits the service's throwOnLoad flag at the moment it is made, and is
    // recorded so the test can drive its callbacks.
    std::shared_ptr<EmbeddedAd> make(const std::string &unitId, AdSize size)
    {
        auto ad = std::make_shared<ScriptedEmbeddedAd>();
        ad->adSize = size;
        ad->throwOnLoad = throwOnLoad;
        createdUnits.push_back(unitId);
        created.push_back(ad);
        return ad;
    }
};

// The two tables use different prefixes, so an assertion shows which table a unit id came from.
AdUnitIds testUnits()
{
    AdUnitIds::Table first {{AdPlacement::connectInterstitial, "first-interstitial"},
        {AdPlacement::serverListNative, "first-native"}, {AdPlacement::homeBanner, "first-banner"}};
    AdUnitIds::Table second {{AdPlacement::connectInterstitial, "second-interstitial"},
        {AdPlacement::serverListNative, "second-native"}, {AdPlacement::homeBanner, "second-banner"}};
    return AdUnitIds(first, second);
}

// Both slots enabled without limits.
std::shared_ptr<const AdGate> openGate()
{
    // Without these entries the built-in policy would disable both slots, as
    // gateRefusalCallsNothing relies on.
    return std::make_shared<AdGate>(AdPolicy::fromJson(nlohmann::ordered_json::parse(
        R"({"placements": {"serverListNative": {"enabled": true}, "homeBanner": {"enabled": true}}})")));
}

// Counts the errors that escape detached work while it lives.
class EscapedErrors {
public:
    // The hook captures this, so it is cleared in the destructor and copying is deleted; otherwise
    // a copy would leave a hook that points at a dead object.
    EscapedErrors()
    {
        kelvra::async::setErrorHook([this](std::exception_ptr) { ++count_; });
    }
    ~EscapedErrors() { kelvra::async::setErrorHook({}); }
    EscapedErrors(const EscapedErrors &) = delete;
    EscapedErrors &operator=(const EscapedErrors &) = delete;
    int count() const { return count_; }

private:
    int count_ = 0;
};

template <typename T> struct Started {
    std::optional<T> value;
    QCoro::Task<> driver;
};

// Runs the task at once, up to its first suspension, which is why tests can check the service
// calls right after start(). value stays empty until the task finishes. The Started object is
// heap-allocated so the raw pointer the driver writes through keeps a stable address.
template <typename T> std::unique_ptr<Started<T>> start(QCoro::Task<T> task)
{
    auto started = std::make_unique<Started<T>>();
    auto drive = [](QCoro::Task<T> work, Started<T> *into) -> QCoro::Task<> { into->value = co_await std::move(work); };
    started->driver = drive(std::move(task), started.get());
    return started;
}

} // namespace

// Needed for AdPlacement to be used as a QTest data column.
Q_DECLARE_METATYPE(AdPlacement)

class AdSourceSlotsTest : public QObject {
    Q_OBJECT

    ManualClock clock;

    // ManualClock serves as both the Clock and the TimerSource, so advancing it also fires the
    // settle timer.
    AdSlotDependencies deps(std::shared_ptr<AdService> service, std::shared_ptr<const AdGate> gate = openGate())
    {
        return AdSlotDependencies {std::move(gate), AdState {}, std::move(service), testUnits(), &clock, &clock};
    }

private slots:
    void unitIdsComeFromTheChosenTable()
    {
        const auto units = testUnits();
        QCOMPARE(units.forPlacement(AdPlacement::homeBanner, false), std::string("first-banner"));
        QCOMPARE(units.forPlacement(AdPlacement::homeBanner, true), std::string("second-banner"));
    }

    // Traces one failed load and then one filled load on the same source, checking the report's
    // fields and what is kept.
    void interstitialLoadReportsItsOutcome()
    {
        auto service = std::make_shared<ScriptedAdService>();
        std::vector<AdLoadResult> reports;
        AdMobAdSource source(service, testUnits(), clock, [&](const AdLoadResult &r) { reports.push_back(r); });

        auto failed = start(source.load(AdPlacement::connectInterstitial));
        QCOMPARE(service->interstitialUnits, std::vector<std::string> {"first-interstitial"});
        clock.advance(850ms);
        service->interstitialFailed(AdError {3, "no fill"});
        // This arrives after the failure has already resolved the answer, so it is dropped: the
        // report count stays 1 and nothing is kept.
        service->interstitialLoaded(std::make_shared<ScriptedFullScreenAd>()); // late: ignored
        QCOMPARE(failed->value, std::optional<bool>(false));
        QCOMPARE(reports.size(), std::size_t(1));
        QCOMPARE(reports[0].filled, false);
        QCOMPARE(reports[0].millis, 850);
        QCOMPARE(reports[0].errorCode, std::optional<int>(3));
        QVERIFY(!source.hasKept(AdPlacement::connectInterstitial));

        auto filled = start(source.load(AdPlacement::connectInterstitial));
        service->interstitialLoaded(std::make_shared<ScriptedFullScreenAd>());
        QCOMPARE(filled->value, std::optional<bool>(true));
        QVERIFY(source.hasKept(AdPlacement::connectInterstitial));
    }

    // The report hook throws on every call, yet the load still answers true.
    void reportHookFailureIsSwallowed()
    {
        auto service = std::make_shared<ScriptedAdService>();
        AdMobAdSource source(service, testUnits(), clock, [](const AdLoadResult &) { throw std::runtime_error("x"); });
        auto load = start(source.load(AdPlacement::connectInterstitial));
        service->interstitialLoaded(std::make_shared<ScriptedFullScreenAd>());
        QCOMPARE(load->value, std::optional<bool>(true));
    }

    void embeddedPlacementsLoadNothing()
    {
        auto service = std::make_shared<ScriptedAdService>();
        AdMobAdSource source(service, testUnits(), clock);
        QVERIFY(runTask(source.load(AdPlacement::homeBanner)));
        QVERIFY(runTask(source.load(AdPlacement::serverListNative)));
        QVERIFY(service->interstitialUnits.empty());
    }

    // A kept interstitial is presented once; the second present answers at once.
    void presentsAKeptAdOnce()
    {
        auto service = std::make_shared<ScriptedAdService>();
        AdMobAdSource source(service, testUnits(), clock);
        auto ad = std::make_shared<ScriptedFullScreenAd>();
        auto load = start(source.load(AdPlacement::connectInterstitial));
        service->interstitialLoaded(ad);

        // present() waits for the ad's own callback, so no value exists until dismiss() runs.
        auto first = start(source.present(AdPlacement::connectInterstitial));
        QVERIFY(!first->value);
        ad->dismiss();
        QCOMPARE(first->value->shown, true);
        QCOMPARE(ad->disposals, 1);
        QCOMPARE(runTask(source.present(AdPlacement::connectInterstitial)).shown, false);
        QCOMPARE(ad->shows, 1);
    }

    void failedOrRefusedShowIsNotShown()
    {
        auto service = std::make_shared<ScriptedAdService>();
        AdMobAdSource source(service, testUnits(), clock);
        // Covers both ways a show can fail: the ad reports a failure through its callback, or
        // show() throws at once and the catch answers false.
        for (bool throwing : {false, true}) {
            auto ad = std::make_shared<ScriptedFullScreenAd>();
            ad->throwOnShow = throwing;
            auto load = start(source.load(AdPlacement::connectInterstitial));
            service->interstitialLoaded(ad);
            auto shown = start(source.show(AdPlacement::connectInterstitial));
            if (!throwing) {
                ad->failToShow(AdError {1, "gone"});
            }
            QCOMPARE(shown->value, std::optional<bool>(false));
        }
    }

    // No ads service on this platform: start-up fails softly, a load answers false at once, a
    // slot shows nothing.
    void missingServiceFailsSoftly()
    {
        auto service = std::make_shared<NoHandlerAdService>();
        int reports = 0;
        AdMobAdSource source(service, testUnits(), clock, [&](const AdLoadResult &) { ++reports; });
        QCOMPARE(runTask(source.start()), false);
        // The service throws synchronously, so load answers false at once and no report is sent,
        // which is why reports stays 0.
        QCOMPARE(runTask(source.load(AdPlacement::connectInterstitial)), false);
        QCOMPARE(runTask(source.show(AdPlacement::connectInterstitial)), false);
        QCOMPARE(reports, 0);

        for (auto placement : {AdPlacement::homeBanner, AdPlacement::serverListNative}) {
            // Each slot is built connected with a width of 400. After the 4-second settle it must
            // still be empty, because every service call throws.
            AdSlot slot(placement, deps(service), true, 400);
            clock.advance(4s);
            QCoreApplication::processEvents();
            QVERIFY(!slot.loaded());
            QCOMPARE(slot.adHeight(), 0);
        }
    }

    // One attempt 4 seconds after the slot is connected; what the service gives is what shows.
    void slotLoadsAfterSettling_data()
    {
        QTest::addColumn<AdPlacement>("placement");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("height");
        QTest::newRow("banner") << AdPlacement::homeBanner << "first-banner" << 50;
        QTest::newRow("native, height held to 80..120") << AdPlacement::serverListNative << "first-native" << 120;
    }
    void slotLoadsAfterSettling()
    {
        QFETCH(AdPlacement, placement);
        QFETCH(QString, unit);
        QFETCH(int, height);
        auto service = std::make_shared<ScriptedAdService>();
        // 412.7 logical pixels are asked for as 412, since the fraction is dropped.
        AdSlot slot(placement, deps(service), false, 412.7);
        slot.setConnected(true);
        // One millisecond short of settleDelay, so nothing has been created yet.
        clock.advance(3999ms);
        QVERIFY(service->created.empty());
        clock.advance(1ms);
        QCOMPARE(service->createdUnits, std::vector<std::string> {unit.toStdString()});
        if (placement == AdPlacement::homeBanner) {
            QCOMPARE(service->bannerWidthsAsked, std::vector<int> {412});
        }
        // The ad exists but has not called back, so the slot still reports not loaded and zero
        // size.
        QVERIFY(!slot.loaded());
        service->created[0]->loaded();
        QVERIFY(slot.loaded());
        QCOMPARE(slot.adHeight(), height);
    }

    // Disconnecting within the 4 seconds skips the load; the next connection tries again.
    void disconnectWhileSettlingSkipsTheLoad()
    {
        // The slot starts connected, so the settle timer runs from construction.
        auto service = std::make_shared<ScriptedAdService>();
        AdSlot slot(AdPlacement::serverListNative, deps(service), true);
        clock.advance(2s);
        // Cancels the settle timer. The next 2 seconds bring the total past 4 seconds, but no load
        // starts.
        slot.setConnected(false);
        clock.advance(2s);
        QVERIFY(service->created.empty());
        QVERIFY(!slot.requested());
        // A new connected period starts a full 4-second settle again.
        slot.setConnected(true);
        clock.advance(4s);
        QCOMPARE(service->created.size(), std::size_t(1));
    }

    // A failed load is never retried while the slot lives; errors of the service are caught.
    void failuresLeaveTheSlotEmpty_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("load fails") << "callback";
        QTest::newRow("load throws") << "load";
        QTest::newRow("size query throws") << "size";
    }
    // The three ways a banner load fails: the ad's failure callback, a throw from load(), and a
    // throw from the size query.
    void failuresLeaveTheSlotEmpty()
    {
        QFETCH(QString, failure);
        auto service = std::make_shared<ScriptedAdService>();
        service->throwOnLoad = failure == "load";
        service->throwOnSize = failure == "size";
        AdSlot slot(AdPlacement::homeBanner, deps(service), true, 320);
        clock.advance(4s);
        QCoreApplication::processEvents();
        if (failure == "callback") {
            service->created[0]->failed(AdError {2, "no fill"});
        }
        QVERIFY(!slot.loaded());
        QCOMPARE(slot.adHeight(), 0);
        // The one attempt has been spent, so reconnecting for 8 seconds asks the size query no
        // second time.
        QVERIFY(slot.requested());
        slot.setConnected(false);
        slot.setConnected(true);
        clock.advance(8s);
        QCOMPARE(service->bannerWidthsAsked.size(), std::size_t(1));
        // When the size query fails no ad is created, so there is nothing to dispose.
        if (failure != "size") {
            QCOMPARE(service->created[0]->disposals, 1);
        }
    }

    // The gate decides: under the built-in policy the slots never call the service.
    void gateRefusalCallsNothing()
    {
        auto service = std::make_shared<ScriptedAdService>();
        // The built-in policy disables the banner, so the slot neither queries a size nor creates
        // an ad.
        AdSlot slot(AdPlacement::homeBanner, deps(service, std::make_shared<AdGate>(AdPolicy::builtIn())), true, 320);
        clock.advance(4s);
        QVERIFY(service->bannerWidthsAsked.empty());
        QVERIFY(service->created.empty());
    }

    // The banner's size query is still out when the slot moves on (its view goes, or the slot
    // itself); whatever the query answers later, failure or size, is swallowed and shows nothing.
    void lateSizeAnswerAfterTheSlotMovedOn_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::addColumn<bool>("fails");
        QTest::newRow("hidden, then the query fails") << false << true;
        QTest::newRow("hidden, then the query answers") << false << false;
        QTest::newRow("destroyed, then the query fails") << true << true;
        QTest::newRow("destroyed, then the query answers") << true << false;
    }
    // The query is held by pendingSize. The slot is then hidden or destroyed, and the query is
    // answered afterwards with a size or a failure, across four rows.
    void lateSizeAnswerAfterTheSlotMovedOn()
    {
        QFETCH(bool, destroyed);
        QFETCH(bool, fails);
        EscapedErrors escaped;
        auto service = std::make_shared<ScriptedAdService>();
        service->pendingSize = PendingSize::create();
        auto slot = std::make_unique<AdSlot>(AdPlacement::homeBanner, deps(service), true, 320);
        clock.advance(4s);
        QCoreApplication::processEvents();
        QCOMPARE(service->bannerWidthsAsked, std::vector<int> {320});
        QVERIFY(!service->pendingSize->done()); // the load is suspended in the query
        QVERIFY(service->created.empty());

        // In the destroyed rows the slot object itself is gone while its load coroutine waits on
        // the query.
        if (destroyed) {
            slot.reset();
        } else {
            slot->hide();
        }
        if (fails) {
            service->pendingSize->fail(std::make_exception_ptr(std::runtime_error("size query failed")));
        } else {
            service->pendingSize->resolve(AdSize {320, 50});
        }
        QCoreApplication::processEvents();

        // No exception reaches the async error hook, and no banner is created from the late size.
        QCOMPARE(escaped.count(), 0);
        QVERIFY(service->created.empty());
        // The slot pointer is null in the destroyed rows, so its state can be checked only when it
        // was hidden.
        if (slot) {
            QVERIFY(!slot->loaded());
            QCOMPARE(slot->adHeight(), 0);
        }
    }

    // The caller stops waiting for an interstitial at its time limit; the failure that comes
    // afterwards is taken quietly and keeps nothing.
    void lateInterstitialFailureAfterTheTimeLimit()
    {
        EscapedErrors escaped;
        auto service = std::make_shared<ScriptedAdService>();
        AdMobAdSource source(service, testUnits(), clock);
        // The outer optional is the Started value. The inner one is set only if the load answered
        // before the 5-second limit.
        auto waited = start(kelvra::async::withTimeLimit(clock, 5s, source.load(AdPlacement::connectInterstitial)));
        clock.advance(5s);
        QCoreApplication::processEvents();
        QVERIFY(waited->value.has_value()); // the wait ended...
        QVERIFY(!waited->value->has_value()); // ...at the limit, with no answer

        // The load's latch is resolved only now, after the caller stopped waiting. The failure
        // path keeps nothing and throws nothing.
        service->interstitialFailed(AdError {3, "no fill"});
        QCoreApplication::processEvents();
        QCOMPARE(escaped.count(), 0);
        QVERIFY(!source.hasKept(AdPlacement::connectInterstitial));
    }

    // An ad that answers after its view is gone is disposed and never shown.
    void lateAnswerAfterHideIsDisposed()
    {
        auto service = std::make_shared<ScriptedAdService>();
        AdSlot slot(AdPlacement::serverListNative, deps(service), true);
        clock.advance(4s);
        // at() throws if the settle did not create an ad, which fails the test plainly.
        auto ad = service->created.at(0);
        slot.hide();
        ad->loaded();
        QVERIFY(!slot.loaded());
        // At least one disposal is required, because both hide() and the late answer may dispose
        // the ad.
        QVERIFY(ad->disposals >= 1);
    }
};

QTEST_MAIN(AdSourceSlotsTest)
#include "ad_source_slots_test.moc"
