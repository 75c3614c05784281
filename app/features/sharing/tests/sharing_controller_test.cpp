// The sharing controller's transitions over a scripted backend and a fake host: start, stop,
// refresh after a relaunch, the consumer block, and the stop that the backend did not confirm.

#include "features/sharing/share_route.h"
#include "features/sharing/sharing_controller.h"
#include "kelvra/async/task.h"
#include "kelvra/system/preferences.h"
#include "kelvra/testing/qt_loop.h"
#include "kelvra/testing/run_task.h"
#include "morvane_vless/bridge_errors.h"
#include "tests/support/fake_backend.h"

#include <QCoreApplication>
#include <deque>
#include <gtest/gtest.h>
#include <utility>

using namespace kelvra::sharing;
using kelvra::testing::runTask;

namespace {

// Each Harness calls this first, so the Qt application exists before the controller, a QObject, is
// built.
QCoreApplication &application()
{
    return kelvra::testing::coreApplication("sharing_tests");
}

ProviderConfig portal()
{
    ProviderConfig config;
    config.portalHost = "portal.example";
    config.portalPort = 443;
    config.uuid = "u-1";
    return config;
}

// An ok sharing answer with the given count of people; notSharing and failed below give an ok
// not-sharing answer and a failure with no status.
SharingOutcome sharingWith(int people)
{
    return {SharingResult::ok, SharingStatus {true, portal(), people}};
}
SharingOutcome notSharing()
{
    return {SharingResult::ok, SharingStatus::notSharing()};
}
SharingOutcome failed(SharingResult result)
{
    return SharingOutcome::of(result);
}

using Log = std::vector<std::string>;

// Answers each provider call from its queue (an empty queue answers unreachable); a held status
// call waits until released.
class ScriptedApi final : public SharingApi {
public:
    // Every provider call is overridden below, so the base's client and token provider are never
    // reached by these calls.
    explicit ScriptedApi(Log &log)
        : SharingApi(unused_, {})
        , log_(log)
    {
    }

    // Filled per case from the table; each call pops one answer from its queue.
    std::deque<SharingOutcome> statusAnswers, startAnswers, stopAnswers;
    // statusHeld stays set, so every status call waits on it. The start and stop latches are taken
    // by the first call that finds them, so only that one call waits.
    std::shared_ptr<kelvra::async::detail::Latch<bool>> statusHeld;
    std::shared_ptr<kelvra::async::detail::Latch<bool>> stopHeld;
    std::shared_ptr<kelvra::async::detail::Latch<bool>> startHeld;

    // The call is logged and its answer taken before it waits, so the log shows the request as
    // sent even while its answer is held.
    QCoro::Task<SharingOutcome> status() override
    {
        log_.push_back("GET");
        auto answer = next(statusAnswers);
        if (auto held = statusHeld) {
            co_await held->wait();
        }
        co_return answer;
    }
    QCoro::Task<SharingOutcome> start(std::string region) override
    {
        log_.push_back("POST " + region);
        auto answer = next(startAnswers);
        if (auto held = std::exchange(startHeld, nullptr)) {
            co_await held->wait();
        }
        co_return answer;
    }
    QCoro::Task<SharingOutcome> stop() override
    {
        log_.push_back("DELETE");
        auto answer = next(stopAnswers);
        if (auto held = std::exchange(stopHeld, nullptr)) {
            co_await held->wait();
        }
        co_return answer;
    }

private:
    // An empty queue answers unreachable, so a case lists only the answers it expects to be used.
    static SharingOutcome next(std::deque<SharingOutcome> &answers)
    {
        if (answers.empty()) {
            return failed(SharingResult::unreachable);
        }
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }

    testing_support::FakeBackend unused_;
    Log &log_;
};

class FakeEngine final : public SharingEngine {
public:
    explicit FakeEngine(Log &log)
        : log_(log)
    {
    }
    bool startFails = false;
    bool stopFails = false;

    QCoro::Task<> start(ProviderConfig config) override
    {
        // Logs the portal host so a case can see which configuration reached the host.
        log_.push_back("engine start " + config.portalHost);
        // When this throws, the table expects a start to end as engineRefused with its assignment
        // dropped, and a refresh to stay consumer.
        if (startFails) {
            // What the host answers when its engine cannot run the sharing configuration.
            throw morvane_vless::PlatformError(
                "SHARING_FAILED", "v2ray 4.34 / streamSettings.security / reality is not supported");
        }
        co_return;
    }
    QCoro::Task<> stop() override
    {
        log_.push_back("engine stop");
        // When this throws, the table expects the error to reach the caller of stop and the device
        // to keep sharing.
        if (stopFails) {
            throw morvane_vless::PlatformError("SHARING_FAILED", "stop failed");
        }
        co_return;
    }

private:
    Log &log_;
};

// Members are built in declaration order: the log before the api and engine that write to it, and
// the preferences before the controller that uses them.
struct Harness {
    Harness()
    {
        application();
        // Counts every changed signal, so tests can check that a change is announced and a
        // repeated value is not.
        QObject::connect(&controller, &SharingController::changed, [this] { ++notifications; });
    }
    Log log;
    ScriptedApi api {log};
    FakeEngine engine {log};
    kelvra::MemoryPreferences preferences;
    SharingController controller {api, engine, preferences};
    int notifications = 0;

    // Reads the preference key under which the controller remembers an unconfirmed stop; an absent
    // key counts as false.
    bool stopPending() const { return preferences.getBool("kelvra.sharing.stop_pending").value_or(false); }

    // Runs the steps in order; answers "true"/"false" for starts, "threw" for an escaping error.
    std::vector<std::string> run(const std::vector<std::string> &steps)
    {
        std::vector<std::string> answers;
        for (const auto &step : steps) {
            // A thrown error is recorded as "threw" and the remaining steps still run, so a case
            // can check the state after a failed stop.
            try {
                if (step == "refresh") {
                    runTask(controller.refresh());
                } else if (step == "start") {
                    answers.push_back(runTask(controller.start("DE")) ? "true" : "false");
                } else if (step == "stop") {
                    runTask(controller.stop());
                } else if (step == "connected") {
                    controller.setConnectedAsConsumer(true);
                } else if (step == "disconnected") {
                    controller.setConnectedAsConsumer(false);
                } else {
                    ADD_FAILURE() << "unknown step " << step;
                }
            } catch (...) {
                answers.push_back("threw");
            }
        }
        return answers;
    }
};

} // namespace

TEST(SharingController, Transitions)
{
    struct Case {
        const char *name;
        std::vector<SharingOutcome> status, start, stop;
        bool engineStartFails = false;
        bool engineStopFails = false;
        std::vector<std::string> steps;
        Log log;
        std::vector<std::string> answers;
        SharingState state;
        std::optional<SharingResult> lastResult;
        bool stopPending = false;
    };
    using R = SharingResult;
    // consumer is the default state; provider and blocked each differ from it in one field.
    const SharingState consumer;
    const SharingState provider {SharingRole::provider, std::nullopt, 0};
    const SharingState blocked {SharingRole::consumer, SharingBlocked::connectedAsConsumer, 0};
    // Each case gives the queued status, start and stop answers, whether the host's start or stop
    // throws, and the steps. It then gives the expected request log, start answers, final state,
    // last result and pending-stop flag, which defaults to false when omitted.
    const std::vector<Case> cases {
        {"start", {}, {sharingWith(0)}, {}, false, false, {"start"}, {"POST DE", "engine start portal.example"},
            {"true"}, provider, std::nullopt},
        {"start answered 409", {}, {failed(R::alreadySharing)}, {}, false, false, {"start"}, {"POST DE"}, {"false"},
            consumer, R::alreadySharing},
        {"start answered 503", {}, {failed(R::noCapacity)}, {}, false, false, {"start"}, {"POST DE"}, {"false"},
            consumer, R::noCapacity},
        {"start without a device token", {}, {failed(R::notRegistered)}, {}, false, false, {"start"}, {"POST DE"},
            {"false"}, consumer, R::notRegistered},
        {"start unreachable", {}, {}, {}, false, false, {"start"}, {"POST DE"}, {"false"}, consumer, R::unreachable},
        {"start the engine refuses drops the assignment", {}, {sharingWith(0)}, {notSharing()}, true, false, {"start"},
            {"POST DE", "engine start portal.example", "DELETE"}, {"false"}, consumer, R::engineRefused},
        {"start ok without a configuration is unreachable", {}, {notSharing()}, {}, false, false, {"start"},
            {"POST DE"}, {"false"}, consumer, R::unreachable},
        {"start while connected sends nothing", {}, {sharingWith(0)}, {}, false, false, {"connected", "start"}, {},
            {"false"}, blocked, std::nullopt},
        {"start after disconnecting", {}, {sharingWith(0)}, {}, false, false, {"connected", "disconnected", "start"},
            {"POST DE", "engine start portal.example"}, {"true"}, provider, std::nullopt},
        {"stop", {}, {sharingWith(0)}, {notSharing()}, false, false, {"start", "stop"},
            {"POST DE", "engine start portal.example", "engine stop", "DELETE"}, {"true"}, consumer, std::nullopt},
        {"stop the host refuses keeps sharing", {}, {sharingWith(0)}, {}, false, true, {"start", "stop"},
            {"POST DE", "engine start portal.example", "engine stop"}, {"true", "threw"}, provider, std::nullopt},
        {"refresh after a relaunch resumes sharing", {sharingWith(2)}, {}, {}, false, false, {"refresh"},
            {"GET", "engine start portal.example"}, {}, {SharingRole::provider, std::nullopt, 2}, std::nullopt},
        {"refresh while provider updates the count", {sharingWith(3)}, {sharingWith(0)}, {}, false, false,
            {"start", "refresh"}, {"POST DE", "engine start portal.example", "GET"}, {"true"},
            {SharingRole::provider, std::nullopt, 3}, std::nullopt},
        {"refresh 204 while provider stops the host", {notSharing()}, {sharingWith(0)}, {}, false, false,
            {"start", "refresh"}, {"POST DE", "engine start portal.example", "GET", "engine stop"}, {"true"}, consumer,
            std::nullopt},
        {"refresh the host cannot start stays consumer", {sharingWith(1)}, {}, {}, true, false, {"refresh"},
            {"GET", "engine start portal.example"}, {}, consumer, std::nullopt},
        {"refresh unreachable changes nothing", {failed(R::unreachable)}, {sharingWith(0)}, {}, false, false,
            {"start", "refresh"}, {"POST DE", "engine start portal.example", "GET"}, {"true"}, provider, std::nullopt},
        {"refresh while connected never starts the host", {sharingWith(1)}, {}, {}, false, false,
            {"connected", "refresh"}, {"GET"}, {}, blocked, std::nullopt},
        {"an unconfirmed stop is remembered", {}, {sharingWith(0)}, {failed(R::unreachable)}, false, false,
            {"start", "stop"}, {"POST DE", "engine start portal.example", "engine stop", "DELETE"}, {"true"}, consumer,
            std::nullopt, true},
        {"a refresh retries the pending stop and never restarts", {sharingWith(1)}, {sharingWith(0)},
            {failed(R::unreachable), notSharing()}, false, false, {"start", "stop", "refresh"},
            {"POST DE", "engine start portal.example", "engine stop", "DELETE", "GET", "DELETE"}, {"true"}, consumer,
            std::nullopt, false},
        {"a pending stop not confirmed again stays pending", {sharingWith(1), sharingWith(1)}, {sharingWith(0)}, {},
            false, false, {"start", "stop", "refresh", "refresh"},
            {"POST DE", "engine start portal.example", "engine stop", "DELETE", "GET", "DELETE", "GET", "DELETE"},
            {"true"}, consumer, std::nullopt, true},
        {"a refresh that finds no sharing clears the pending stop", {notSharing()}, {sharingWith(0)}, {}, false, false,
            {"start", "stop", "refresh"}, {"POST DE", "engine start portal.example", "engine stop", "DELETE", "GET"},
            {"true"}, consumer, std::nullopt, false},
        {"the assignment the refused start left is retried too", {sharingWith(0)}, {sharingWith(0)}, {}, true, false,
            {"start", "refresh"}, {"POST DE", "engine start portal.example", "DELETE", "GET", "DELETE"}, {"false"},
            consumer, R::engineRefused, true},
    };
    // A fresh harness per case, so no queued answers, flags or preferences carry into the next.
    for (const auto &c : cases) {
        Harness h;
        h.api.statusAnswers.assign(c.status.begin(), c.status.end());
        h.api.startAnswers.assign(c.start.begin(), c.start.end());
        h.api.stopAnswers.assign(c.stop.begin(), c.stop.end());
        h.engine.startFails = c.engineStartFails;
        h.engine.stopFails = c.engineStopFails;
        // The steps run before any other check, so the log, state and flag compared below are
        // those left by the last step.
        EXPECT_EQ(h.run(c.steps), c.answers) << c.name;
        EXPECT_EQ(h.log, c.log) << c.name;
        EXPECT_EQ(h.controller.state(), c.state) << c.name;
        EXPECT_EQ(h.controller.lastResult(), c.lastResult) << c.name;
        // Every case must end idle, including those where a step threw.
        EXPECT_FALSE(h.controller.busy()) << c.name;
        EXPECT_EQ(h.stopPending(), c.stopPending) << c.name;
    }
}

TEST(SharingController, ProblemTexts)
{
    const std::pair<std::optional<SharingResult>, std::optional<std::string>> cases[] {
        {std::nullopt, std::nullopt},
        {SharingResult::alreadySharing, "This account is already sharing on another device."},
        {SharingResult::noCapacity, "No room to start right now. Try again in a little while."},
        {SharingResult::notRegistered, "This device has not finished setting up. Try again in a moment."},
        {SharingResult::unreachable, "Could not reach the server. Nothing has changed."},
        {SharingResult::engineRefused,
            "This computer could not start sharing: its proxy engine refused the sharing setup. Nothing has changed."},
    };
    // A failed start leaves its result, and problem gives its text; with no start there is no
    // result and so no text.
    for (const auto &[result, text] : cases) {
        Harness h;
        if (result) {
            h.api.startAnswers.push_back(failed(*result));
            h.run({"start"});
        }
        EXPECT_EQ(h.controller.problem(), text);
    }
}

TEST(SharingController, Notifications)
{
    Harness h;
    // Disconnecting while already unblocked changes nothing, so no signal is sent.
    h.run({"disconnected", "disconnected"});
    EXPECT_EQ(h.notifications, 0);
    // The first connected sets the block and notifies once; the second sets the same value and
    // does not notify.
    h.run({"connected", "connected"});
    EXPECT_EQ(h.notifications, 1);
    h.run({"start"}); // refused while blocked: nothing changes
    EXPECT_EQ(h.notifications, 1);
    // Disconnecting notifies as well, so the count is reset before the start is measured.
    h.run({"disconnected"});
    h.notifications = 0;
    h.api.startAnswers.push_back(sharingWith(0));
    h.run({"start"});
    EXPECT_EQ(h.notifications, 2); // busy, then the outcome
    h.notifications = 0;
    h.run({"stop"});
    // A stop likewise notifies once when busy begins and once with its outcome.
    EXPECT_EQ(h.notifications, 2);
}

// A refresh asked before a start finished: its older answer must not undo the start.
TEST(SharingController, StaleRefreshAnswerIsDropped)
{
    Harness h;
    h.api.statusAnswers.push_back(notSharing());
    h.api.startAnswers.push_back(sharingWith(0));
    // The status answer is taken when the refresh asks but held back, so it arrives only after the
    // start has finished and moved the epoch.
    h.api.statusHeld = kelvra::async::detail::Latch<bool>::create();
    // The task starts at once and runs until its held status call, which logs GET first; it is
    // kept here to resume later.
    auto refresh = h.controller.refresh();
    EXPECT_TRUE(runTask(h.controller.start("DE")));
    h.api.statusHeld->resolve(true);
    // Resuming delivers a not-sharing answer asked for before the start. It is dropped, so the
    // role stays provider and no engine stop is logged.
    runTask(std::move(refresh));
    EXPECT_EQ(h.controller.state().role, SharingRole::provider);
    EXPECT_EQ(h.log, (Log {"GET", "POST DE", "engine start portal.example"}));
}

// A refresh that repeats an unconfirmed stop: a start the user makes while its DELETE is on the
// way stands, and the refresh stops nothing once that DELETE is answered.
TEST(SharingController, StartMadeDuringARepeatedStopStands)
{
    Harness h;
    // A stop left pending from an earlier run, so the refresh repeats the DELETE instead of
    // starting the host.
    h.preferences.setBool("kelvra.sharing.stop_pending", true);
    h.api.statusAnswers.push_back(sharingWith(2));
    h.api.stopAnswers.push_back(notSharing());
    h.api.startAnswers.push_back(sharingWith(0));
    auto held = kelvra::async::detail::Latch<bool>::create();
    h.api.stopHeld = held;
    // Detached, the refresh runs until its DELETE is held, as the next assertion checks.
    kelvra::async::detach(h.controller.refresh());
    ASSERT_EQ(h.log, (Log {"GET", "DELETE"}));
    // The start runs to completion while the repeated stop is still unanswered.
    EXPECT_EQ(h.run({"start"}), std::vector<std::string> {"true"});
    // Releasing the DELETE lets the refresh finish; drainLoop runs whatever it left queued on the
    // event loop.
    held->resolve(true);
    kelvra::testing::drainLoop();
    // No engine stop follows, so the refresh's late answer did not undo the start, and the pending
    // flag is cleared.
    EXPECT_EQ(h.log, (Log {"GET", "DELETE", "POST DE", "engine start portal.example"}));
    EXPECT_EQ(h.controller.state().role, SharingRole::provider);
    EXPECT_FALSE(h.stopPending());
}

// The share screen is left while the start it asked for runs: the start completes and nothing
// touches the freed screen (the sanitizer build fails on any such read).
TEST(ShareRoute, ScreenLeftWhileSharingStarts)
{
    Harness h;
    // The region function gives "AT", which appears in the start request the log records.
    ShareRoute route(h.controller, h.api, [] { return std::string("AT"); });
    h.api.startAnswers.push_back(sharingWith(0));
    auto held = kelvra::async::detail::Latch<bool>::create();
    h.api.startHeld = held;
    // The screen is owned here so it can be destroyed while its start is held.
    std::unique_ptr<QObject> screen(route.newShareScreen());
    auto *share = qobject_cast<ShareMyInternetViewModel *>(screen.get());
    ASSERT_NE(share, nullptr);
    // Agreeing to consent starts sharing through the controller; the start then suspends on the
    // held latch.
    share->consentAnswered(true);
    // Destroys the screen while its start is still in flight.
    screen.reset();
    held->resolve(true);
    kelvra::testing::drainLoop();
    EXPECT_EQ(h.controller.state().role, SharingRole::provider);
    // The log shows a status request first, then the start with the route's region, then the host
    // start.
    EXPECT_EQ(h.log, (Log {"GET", "POST AT", "engine start portal.example"}));
}

TEST(ShareRoute, RoleChanges)
{
    Harness h;
    ShareRoute route(h.controller, h.api, [] { return std::string("AT"); });
    h.api.startAnswers.push_back(failed(SharingResult::noCapacity));
    // A start the backend refuses returns its problem text to the caller.
    EXPECT_EQ(runTask(route.setRole(SharingRole::provider)),
        std::optional<std::string>("No room to start right now. Try again in a little while."));
    h.api.startAnswers.push_back(sharingWith(0));
    // A start that succeeds returns no text.
    EXPECT_EQ(runTask(route.setRole(SharingRole::provider)), std::nullopt);
    // Index 0 is the first, refused start, so this is the second start's request and carries the
    // route's region.
    EXPECT_EQ(h.log.at(1), "POST AT");
    // The host cannot stop: still sharing, and the screen is told so.
    h.engine.stopFails = true;
    // A host stop that throws comes back as the unreachable text, and the role stays provider.
    EXPECT_EQ(runTask(route.setRole(SharingRole::consumer)),
        std::optional<std::string>("Could not reach the server. Nothing has changed."));
    EXPECT_EQ(h.controller.state().role, SharingRole::provider);
    h.engine.stopFails = false;
    // Once the host can stop, the same call succeeds and the role becomes consumer.
    EXPECT_EQ(runTask(route.setRole(SharingRole::consumer)), std::nullopt);
    EXPECT_EQ(h.controller.state().role, SharingRole::consumer);
}
