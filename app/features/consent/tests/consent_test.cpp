// The consent decisions as a table, and the consent service against a scripted consent service
// (with its 15-second limit on a manual clock) and against none at all.

#include "features/consent/consent_policy.h"
#include "features/consent/ump_consent_service.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/run_task.h"

#include <QTest>
#include <stdexcept>

using namespace std::chrono_literals;
using namespace kelvra::app::consent;
using kelvra::testing::ManualClock;
using kelvra::testing::runTask;

Q_DECLARE_METATYPE(ConsentStatus)
Q_DECLARE_METATYPE(ConsentDecision)

namespace {

// A ConsentPlatform whose answers come from its public fields and which counts the status reads
// and the forms shown, so tests can script each call and check what the service did.
struct ScriptedConsentPlatform : ConsentPlatform {
    // When set, requestInfoUpdate waits on this latch until the test resolves it, so the test
    // decides when the update answers.
    std::shared_ptr<kelvra::async::detail::Latch<std::optional<ConsentError>>> updateGate;
    std::optional<ConsentError> updateError;
    bool formAvailable = true;
    // The status answers in order. Reads past the end repeat the last one.
    std::vector<PlatformConsentStatus> statuses {PlatformConsentStatus::notRequired};
    bool canRequest = true;
    std::optional<ConsentError> formError;
    bool throwOnStatus = false;
    int formsShown = 0;
    // The index of the next answer in statuses. Tests reset it to replay the script.
    std::size_t statusReads = 0;

    QCoro::Task<std::optional<ConsentError>> requestInfoUpdate() override
    {
        if (updateGate) {
            auto answer = co_await updateGate->wait();
            co_return answer;
        }
        co_return updateError;
    }
    QCoro::Task<bool> isFormAvailable() override { co_return formAvailable; }
    QCoro::Task<PlatformConsentStatus> status() override
    {
        if (throwOnStatus) {
            throw std::runtime_error("status unreadable");
        }
        // The cap at size - 1 relies on at least one entry. With {required, obtained}, the first
        // read gives required and every later read gives obtained.
        const auto index = std::min(statusReads++, statuses.size() - 1);
        co_return statuses[index];
    }
    QCoro::Task<bool> canRequestAds() override { co_return canRequest; }
    QCoro::Task<std::optional<ConsentError>> loadAndShowFormIfRequired() override
    {
        ++formsShown;
        co_return formError;
    }
    QCoro::Task<bool> privacyOptionsRequired() override { co_return true; }
    QCoro::Task<std::optional<ConsentError>> showPrivacyOptionsForm() override { co_return std::nullopt; }
};

} // namespace

class ConsentTest : public QObject {
    Q_OBJECT

private slots:
    void decides_data()
    {
        QTest::addColumn<bool>("formAvailable");
        QTest::addColumn<bool>("canRequest");
        QTest::addColumn<ConsentStatus>("status");
        QTest::addColumn<ConsentDecision>("expected");
        // This row passes canRequest false but expects ads allowed, so it shows decide overriding
        // the platform's answer.
        QTest::newRow("required, no form")
            << false << false << ConsentStatus::required << ConsentDecision {ConsentStatus::error, false, true};
        QTest::newRow("required, form") << true << true << ConsentStatus::required
                                        << ConsentDecision {ConsentStatus::required, true, false};
        QTest::newRow("obtained") << true << true << ConsentStatus::obtained
                                  << ConsentDecision {ConsentStatus::obtained, false, true};
        // A status that is not required passes through together with canRequest, unchanged.
        QTest::newRow("not required, cannot request") << false << false << ConsentStatus::notRequired
                                                      << ConsentDecision {ConsentStatus::notRequired, false, false};
    }
    void decides()
    {
        QFETCH(bool, formAvailable);
        QFETCH(bool, canRequest);
        QFETCH(ConsentStatus, status);
        QFETCH(ConsentDecision, expected);
        QCOMPARE(ConsentPolicy::decide(formAvailable, canRequest, status), expected);
    }

    void afterTheForm()
    {
        // The form error wins over a false canRequest.
        QCOMPARE(ConsentPolicy::afterForm(ConsentError {1, "x"}, false, ConsentStatus::required),
            (ConsentDecision {ConsentStatus::error, false, true}));
        QCOMPARE(ConsentPolicy::afterForm(std::nullopt, true, ConsentStatus::obtained),
            (ConsentDecision {ConsentStatus::obtained, false, true}));
    }

    void requiredWithoutFormLetsAdsGoOn()
    {
        ManualClock clock;
        auto platform = std::make_shared<ScriptedConsentPlatform>();
        platform->formAvailable = false;
        platform->statuses = {PlatformConsentStatus::required};
        UmpConsentService service(platform, clock);
        // Required without a form ends as error, with ads allowed, no form shown and a single
        // attempt counted.
        QCOMPARE(runTask(service.resolve()), ConsentStatus::error);
        QCOMPARE(service.canRequestAds(), true);
        QCOMPARE(service.formShown(), false);
        QCOMPARE(platform->formsShown, 0);
        QCOMPARE(service.attempts(), 1);
    }

    void formIsShownWhenRequired()
    {
        ManualClock clock;
        auto platform = std::make_shared<ScriptedConsentPlatform>();
        // The first read, required, leads to the form. The second read, obtained, is the result.
        platform->statuses = {PlatformConsentStatus::required, PlatformConsentStatus::obtained};
        UmpConsentService service(platform, clock);
        QCOMPARE(runTask(service.resolve()), ConsentStatus::obtained);
        QVERIFY(service.formShown());
        QCOMPARE(service.canRequestAds(), true);

        // Resetting statusReads replays required first, so the second resolve shows the form
        // again. This time the form fails with code 7, and the message kept is "UMP error 7: form
        // broke".
        platform->statusReads = 0;
        platform->formError = ConsentError {7, "form broke"};
        QCOMPARE(runTask(service.resolve()), ConsentStatus::error);
        QCOMPARE(service.lastError(), std::optional<std::string>("UMP error 7: form broke"));
        QCOMPARE(service.attempts(), 2);
    }

    void updateFailureIsKeptAndResolutionGoesOn()
    {
        ManualClock clock;
        auto platform = std::make_shared<ScriptedConsentPlatform>();
        // An update error with an empty message is kept as just "UMP error 3". Resolution still
        // goes on to read the status and ends at notRequired.
        platform->updateError = ConsentError {3, ""};
        UmpConsentService service(platform, clock);
        QCOMPARE(runTask(service.resolve()), ConsentStatus::notRequired);
        QCOMPARE(service.lastError(), std::optional<std::string>("UMP error 3"));
    }

    // An update that answers after 16 seconds: resolution went on at 15.
    void silentUpdateEndsAtFifteenSeconds()
    {
        ManualClock clock;
        auto platform = std::make_shared<ScriptedConsentPlatform>();
        platform->updateGate = kelvra::async::detail::Latch<std::optional<ConsentError>>::create();
        UmpConsentService service(platform, clock);
        std::optional<ConsentStatus> status;
        // The coroutine runs until it suspends inside resolve, so the test can step the manual
        // clock while the update is still waiting on its latch.
        auto drive = [](UmpConsentService &s, std::optional<ConsentStatus> &out) -> QCoro::Task<> {
            out = co_await s.resolve();
        }(service, status);
        // One millisecond short of the 15-second limit, so there is no result yet.
        clock.advance(14'999ms);
        QVERIFY(!status);
        // The limit is reached, so resolution goes on without the update and keeps the timeout
        // message.
        clock.advance(1ms);
        QCOMPARE(status, std::optional<ConsentStatus>(ConsentStatus::notRequired));
        QCOMPARE(service.lastError(), std::optional<std::string>("The consent update did not answer within 15s."));
        // The late answer at 16 seconds must not change the status already settled.
        clock.advance(1s);
        platform->updateGate->resolve(std::nullopt);
        QCOMPARE(service.status(), ConsentStatus::notRequired);
    }

    void thrownErrorGivesStatusError()
    {
        ManualClock clock;
        auto platform = std::make_shared<ScriptedConsentPlatform>();
        // A status read that throws becomes error, with the exception's text kept, and ads are
        // allowed.
        platform->throwOnStatus = true;
        platform->canRequest = true;
        UmpConsentService service(platform, clock);
        QCOMPARE(runTask(service.resolve()), ConsentStatus::error);
        QCOMPARE(service.lastError(), std::optional<std::string>("status unreadable"));
        QCOMPARE(service.canRequestAds(), true);
    }

    // No consent service on this platform: not required, nothing kept as an error.
    void missingServiceMeansNotRequired()
    {
        ManualClock clock;
        UmpConsentService service(std::make_shared<NoHandlerConsentPlatform>(), clock);
        QCOMPARE(runTask(service.resolve()), ConsentStatus::notRequired);
        // Unlike the scripted cases, a missing service leaves canRequestAds false and lastError
        // empty.
        QCOMPARE(service.canRequestAds(), false);
        QCOMPARE(service.lastError(), std::optional<std::string>());
        QCOMPARE(runTask(service.isPrivacyOptionsRequired()), false);
        // Must complete without throwing, even though every call on this platform raises.
        runTask(service.showPrivacyOptions());
        QCOMPARE(service.status(), ConsentStatus::notRequired);
        // The test passes only if this request completes without an exception escaping.
        runTask(AttService().request());
    }
};

QTEST_MAIN(ConsentTest)
#include "consent_test.moc"
