// The ad gate's rules at their boundaries, the impression record, and the policy's JSON parsing
// (also from the remote configuration's text).

#include "features/monetization/ad_gate.h"
#include "features/monetization/ad_policy.h"

#include <QTest>

using namespace kelvra::app::ads;

// These metatype declarations let the custom types serve as QTest data columns.
Q_DECLARE_METATYPE(AdPlacement)
Q_DECLARE_METATYPE(AdDecision)

namespace {

// With 86,400,000 ms per day, dayStart is 1,699,920,000,000, which is 80,000,000 ms before t0.
constexpr qint64 t0 = 1'700'000'000'000; // mid-day UTC
const qint64 dayStart = (t0 / millisPerDay) * millisPerDay;

// Parses with nlohmann's parser, so malformed text throws here rather than reaching fromJson.
AdPolicy policyFrom(const char *json)
{
    return AdPolicy::fromJson(nlohmann::ordered_json::parse(json));
}

} // namespace

Q_DECLARE_METATYPE(AdState)
Q_DECLARE_METATYPE(AdPolicy)

class AdsTest : public QObject {
    Q_OBJECT

private slots:
    void gateRulesAtTheirBoundaries_data()
    {
        QTest::addColumn<AdPolicy>("policy");
        QTest::addColumn<AdPlacement>("placement");
        QTest::addColumn<AdState>("state");
        QTest::addColumn<bool>("hasFill");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<AdDecision>("decision");

        const auto builtIn = AdPolicy::builtIn();
        // Only the banner is named. Missing placements are enabled without limits, so under this
        // policy the interstitial is held only by the global rules.
        const auto all = policyFrom(R"({"placements":{"homeBanner":{"enabled":true}}})");
        const auto ci = AdPlacement::connectInterstitial;
        AdState fresh;
        AdState closed = fresh.recordFullScreenClosed(t0);
        AdState shown = fresh.recordImpression(ci, t0);
        // Six impressions, 100 s apart, ending 9,500 s before t0. They are well past the 60 s
        // interval and the 45 s cooldown and far under the daily cap of 20, so only the session
        // cap of 6 can deny.
        AdState sixInSession;
        for (int i = 0; i < 6; ++i) {
            sixInSession = sixInSession.recordImpression(ci, t0 - 10'000'000 + i * 100'000);
        }
        // A new session after each impression keeps the session count below its cap, so only the
        // daily cap of 20 is reached.
        AdState twentyToday;
        for (int i = 0; i < 20; ++i) {
            twentyToday = twentyToday.recordImpression(ci, dayStart + i * 100'000).startNewSession();
        }
        // The twentieth impression. One hour after it is still the same UTC day.
        const qint64 lastOfDay = dayStart + 19 * 100'000;

        QTest::newRow("allowed when nothing was shown") << builtIn << ci << fresh << true << t0 << AdDecision::allow;
        QTest::newRow("no fill") << builtIn << ci << fresh << false << t0 << AdDecision::deniedNoFill;
        QTest::newRow("disabled native") << builtIn << AdPlacement::serverListNative << fresh << true << t0
                                         << AdDecision::deniedDisabled;
        QTest::newRow("disabled banner") << builtIn << AdPlacement::homeBanner << fresh << true << t0
                                         << AdDecision::deniedDisabled;
        // The built-in grace after closing an ad is 5 s: 4,999 ms denies and 5,000 ms allows.
        QTest::newRow("closed 4999 ms ago")
            << builtIn << ci << closed << true << qint64(t0 + 4999) << AdDecision::deniedReturningFromAd;
        QTest::newRow("closed 5000 ms ago")
            << builtIn << ci << closed << true << qint64(t0 + 5000) << AdDecision::allow;
        QTest::newRow("banner ignores the returning rule")
            << all << AdPlacement::homeBanner << closed << true << qint64(t0 + 1) << AdDecision::allow;
        QTest::newRow("six in the session")
            << builtIn << ci << sixInSession << true << t0 << AdDecision::deniedSessionCap;
        QTest::newRow("new session lifts the session cap")
            << builtIn << ci << sixInSession.startNewSession() << true << t0 << AdDecision::allow;
        QTest::newRow("daily cap reached")
            << builtIn << ci << twentyToday << true << qint64(lastOfDay + 3'600'000) << AdDecision::deniedDailyCap;
        QTest::newRow("daily cap over after UTC midnight")
            << builtIn << ci << twentyToday << true << qint64(dayStart + millisPerDay) << AdDecision::allow;
        // The built-in interval of 60 s for the interstitial exceeds the 45 s global cooldown, so
        // these rows test the interval alone.
        QTest::newRow("placement interval 59999 ms")
            << builtIn << ci << shown << true << qint64(t0 + 59'999) << AdDecision::deniedPlacementCooldown;
        QTest::newRow("placement interval 60000 ms")
            << builtIn << ci << shown << true << qint64(t0 + 60'000) << AdDecision::allow;
        // Under the all policy the interstitial has no interval, so the 45 s global cooldown is
        // the rule that decides here.
        QTest::newRow("global cooldown 44999 ms")
            << all << ci << shown << true << qint64(t0 + 44'999) << AdDecision::deniedGlobalCooldown;
        QTest::newRow("global cooldown 45000 ms")
            << all << ci << shown << true << qint64(t0 + 45'000) << AdDecision::allow;
        // The shown state records an interstitial at t0. The native placement is not held back 1
        // ms later, so the global cooldown does not apply to it.
        QTest::newRow("native ignores the global cooldown")
            << all << AdPlacement::serverListNative << shown << true << qint64(t0 + 1) << AdDecision::allow;
        QTest::newRow("returning grace 0")
            << policyFrom(R"({"returningFromAdGraceSeconds":0})") << ci << closed << true << t0 << AdDecision::allow;

        // Remote numbers at the extremes: no overflow, no wrap to "no limit".
        const qint64 aYearLater = t0 + 365LL * millisPerDay;
        // Huge remote values are clamped when parsed. The cooldown still holds a year later
        // instead of overflowing into a past time.
        QTest::newRow("interval 1e300 s")
            << policyFrom(R"({"placements":{"connectInterstitial":{"minIntervalSeconds":1e300}}})") << ci << shown
            << true << aYearLater << AdDecision::deniedPlacementCooldown;
        QTest::newRow("interval 2^64-1 s")
            << policyFrom(R"({"placements":{"connectInterstitial":{"minIntervalSeconds":18446744073709551615}}})") << ci
            << shown << true << aYearLater << AdDecision::deniedPlacementCooldown;
        // A negative interval, clamped to -maxPolicyNumber, places no hold, so 45 s later the
        // interstitial is allowed.
        QTest::newRow("interval -2^63 s")
            << policyFrom(R"({"placements":{"connectInterstitial":{"minIntervalSeconds":-9223372036854775808}}})") << ci
            << shown << true << qint64(t0 + 45'000) << AdDecision::allow;
        QTest::newRow("returning grace 2^63-1 s")
            << policyFrom(R"({"returningFromAdGraceSeconds":9223372036854775807})") << ci << closed << true
            << aYearLater << AdDecision::deniedReturningFromAd;
        QTest::newRow("global cooldown 1e19 s")
            << policyFrom(R"({"globalFullScreenCooldownSeconds":1e19,"placements":{"homeBanner":{}}})") << ci << shown
            << true << aYearLater << AdDecision::deniedGlobalCooldown;
        // A clamped huge cap still counts as a cap, and six impressions sit under it.
        QTest::newRow("session cap 2^64-1")
            << policyFrom(R"({"placements":{"connectInterstitial":{"sessionCap":18446744073709551615}}})") << ci
            << sixInSession << true << t0 << AdDecision::allow;
    }

    void gateRulesAtTheirBoundaries()
    {
        QFETCH(AdPolicy, policy);
        QFETCH(AdPlacement, placement);
        QFETCH(AdState, state);
        QFETCH(bool, hasFill);
        QFETCH(qint64, now);
        QFETCH(AdDecision, decision);
        const auto actual = AdGate(policy).evaluate(hasFill, now, placement, state);
        // Decisions are compared by name, so a failure prints readable values.
        QCOMPARE(QString::fromUtf8(nameOf(actual).data()), QString::fromUtf8(nameOf(decision).data()));
    }

    // Traces one state through a UTC day change, a banner impression, a full-screen close and a
    // new session.
    void impressionsCountPerUtcDayAndSession()
    {
        const auto ci = AdPlacement::connectInterstitial;
        AdState base;
        AdState one = base.recordImpression(ci, dayStart + 10);
        // recordImpression returns a new state and leaves base unchanged.
        QVERIFY(base == AdState {}); // the old value is untouched
        QCOMPARE(one.dailyCounts.at(ci), 1);
        QCOMPARE(one.sessionCounts.at(ci), 1);
        QCOMPARE(*one.lastFullScreenShownAt, dayStart + 10);
        // The next UTC day resets the daily count to 1, while the session count keeps rising to 2.
        AdState nextDay = one.recordImpression(ci, dayStart + millisPerDay);
        QCOMPARE(nextDay.dailyCounts.at(ci), 1);
        QCOMPARE(nextDay.sessionCounts.at(ci), 2);
        QCOMPARE(nextDay.day, (dayStart + millisPerDay) / millisPerDay);
        // A banner is not full-screen, so lastFullScreenShownAt keeps the earlier interstitial's
        // time.
        AdState banner = nextDay.recordImpression(AdPlacement::homeBanner, dayStart + millisPerDay + 5);
        QCOMPARE(*banner.lastFullScreenShownAt, dayStart + millisPerDay); // not a full-screen format
        AdState closed = banner.recordFullScreenClosed(42);
        QCOMPARE(*closed.lastFullScreenClosedAt, 42);
        // A new session clears the session counts and keeps the daily ones.
        QVERIFY(closed.startNewSession().sessionCounts.empty());
        QCOMPARE(closed.startNewSession().dailyCounts, closed.dailyCounts);
    }

    void policyJsonParsing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<AdPolicy>("expected");
        const auto builtIn = AdPolicy::builtIn();
        AdPolicy bannerOnly;
        bannerOnly.placements = {{AdPlacement::homeBanner, PlacementPolicy {true, 0, 0, 0}}};
        AdPolicy graceZero = builtIn;
        graceZero.returningFromAdGraceSeconds = 0;
        AdPolicy truncated;
        // These are the results of the fractions row: 59.9, 3.2, -2.7 and 10.9 truncate to 59, 3,
        // -2 and 10.
        truncated.placements = {{AdPlacement::connectInterstitial, PlacementPolicy {true, 59, 3, -2}}};
        truncated.globalFullScreenCooldownSeconds = 10;

        QTest::newRow("only the banner") << QByteArray(R"({"placements":{"homeBanner":{"enabled":true}}})")
                                         << bannerOnly;
        QTest::newRow("grace only") << QByteArray(R"({"returningFromAdGraceSeconds":0})") << graceZero;
        // A value of the wrong type discards the whole object, and the built-in policy results,
        // not just that field's default.
        QTest::newRow("enabled as text") << QByteArray(R"({"placements":{"homeBanner":{"enabled":"yes"}}})") << builtIn;
        QTest::newRow("cap as text") << QByteArray(R"({"placements":{"homeBanner":{"dailyCap":"3"}}})") << builtIn;
        QTest::newRow("cooldown as text") << QByteArray(R"({"globalFullScreenCooldownSeconds":"45"})") << builtIn;
        QTest::newRow("fractions truncate toward zero")
            << QByteArray(R"({"globalFullScreenCooldownSeconds":10.9,"placements":{"connectInterstitial":)"
                          R"({"minIntervalSeconds":59.9,"dailyCap":3.2,"sessionCap":-2.7}}})")
            << truncated;
        // Null counts as absent, so the result matches the banner-only policy.
        QTest::newRow("nulls take defaults")
            << QByteArray(R"({"globalFullScreenCooldownSeconds":null,"placements":{"homeBanner":{"enabled":null}}})")
            << bannerOnly;
        QTest::newRow("placements not an object") << QByteArray(R"({"placements":[1]})") << builtIn;
        // The integer entry is skipped. The empty banner object becomes enabled with zero limits,
        // the same as enabled true.
        QTest::newRow("non-object entries skipped")
            << QByteArray(R"({"placements":{"connectInterstitial":5,"homeBanner":{}}})") << bannerOnly;
        QTest::newRow("unknown placements ignored")
            << QByteArray(R"({"placements":{"splash":{"enabled":true}}})") << builtIn;
        AdPolicy extremes;
        extremes.placements = {{AdPlacement::connectInterstitial,
            PlacementPolicy {true, maxPolicyNumber, maxPolicyNumber, -maxPolicyNumber}}};
        extremes.globalFullScreenCooldownSeconds = maxPolicyNumber;
        extremes.firstRunGraceSeconds = -maxPolicyNumber;
        extremes.returningFromAdGraceSeconds = maxPolicyNumber;
        // Each out-of-range number, whether a double, a huge unsigned or a signed extreme, lands
        // on plus or minus maxPolicyNumber.
        QTest::newRow("numbers clamped at the extremes") << QByteArray(
            R"({"globalFullScreenCooldownSeconds":1e300,"firstRunGraceSeconds":-1e300,)"
            R"("returningFromAdGraceSeconds":9223372036854775807,"placements":{"connectInterstitial":)"
            R"({"minIntervalSeconds":18446744073709551615,"dailyCap":9223372036854775808,)"
            R"("sessionCap":-9223372036854775808}}})") << extremes;
    }

    void policyJsonParsing()
    {
        QFETCH(QByteArray, json);
        QFETCH(AdPolicy, expected);
        const auto actual = AdPolicy::fromJson(nlohmann::ordered_json::parse(json.toStdString()));
        // Policies are compared through their serialized JSON, so field order and defaults must
        // match.
        QCOMPARE(QString::fromStdString(actual.toJson().dump()), QString::fromStdString(expected.toJson().dump()));
    }

    void policyFromRemoteText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<AdPolicy>("expected");
        AdPolicy bannerOnly;
        bannerOnly.placements = {{AdPlacement::homeBanner, PlacementPolicy {true, 0, 0, 0}}};
        AdPolicy current = bannerOnly;
        current.globalFullScreenCooldownSeconds = 7;

        QTest::newRow("an object is read")
            << QByteArray(R"({"placements":{"homeBanner":{"enabled":true}}})") << bannerOnly;
        // Empty text and valid JSON that is not an object leave the caller's current policy in
        // place.
        QTest::newRow("no text keeps the current policy") << QByteArray() << current;
        QTest::newRow("an array keeps the current policy") << QByteArray("[1,2]") << current;
        // Unparseable text, or text nested deeper than the parser allows, replaces the policy with
        // the built-in one rather than keeping the current one.
        QTest::newRow("damaged text gives the built-in policy") << QByteArray("not json") << AdPolicy::builtIn();
        // Sixty-four brackets inside three object levels push the nesting past the parser's limit.
        QTest::newRow("text nested beyond the limit gives the built-in policy")
            << (R"({"placements":{"homeBanner":{"enabled":true,"x":)" + QByteArray(64, '[') + QByteArray(64, ']')
                   + "}}}")
            << AdPolicy::builtIn();
    }

    void policyFromRemoteText()
    {
        QFETCH(QByteArray, text);
        QFETCH(AdPolicy, expected);
        AdPolicy current;
        current.placements = {{AdPlacement::homeBanner, PlacementPolicy {true, 0, 0, 0}}};
        current.globalFullScreenCooldownSeconds = 7;
        QVERIFY(AdPolicy::fromRemoteText(text.toStdString(), current) == expected);
    }

    void missingPlacementsAreEnabledWithoutLimits()
    {
        const auto policy = policyFrom(R"({"placements":{"homeBanner":{"enabled":true}}})");
        // A placement not named in the JSON is enabled with all limits at zero.
        QVERIFY((policy.policyFor(AdPlacement::connectInterstitial) == PlacementPolicy {true, 0, 0, 0}));
        QVERIFY((policy.policyFor(AdPlacement::serverListNative) == PlacementPolicy {true, 0, 0, 0}));
    }

    void builtInPolicyText()
    {
        QCOMPARE(QString::fromStdString(AdPolicy::builtIn().toJson().dump()),
            QString(R"({"globalFullScreenCooldownSeconds":45,"firstRunGraceSeconds":60,)"
                    R"("returningFromAdGraceSeconds":5,"placements":{"connectInterstitial":{"enabled":true,)"
                    R"("minIntervalSeconds":60,"dailyCap":20,"sessionCap":6},"serverListNative":)"
                    R"({"enabled":false,"minIntervalSeconds":30,"dailyCap":0,"sessionCap":0},)"
                    R"("homeBanner":{"enabled":false,"minIntervalSeconds":0,"dailyCap":0,"sessionCap":0}}})"));
        // Serializing the built-in policy and parsing it back gives the same policy.
        QVERIFY(AdPolicy::fromJson(AdPolicy::builtIn().toJson()) == AdPolicy::builtIn());
        // With no current policy passed in, empty text yields the built-in policy.
        QVERIFY(AdPolicy::fromRemoteText("") == AdPolicy::builtIn());
    }
};

QTEST_GUILESS_MAIN(AdsTest)
#include "ads_test.moc"
