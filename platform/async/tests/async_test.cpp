/*
 * Tests the async helpers with work that finishes only when the test resolves a latch, and with a
 * manual clock that moves only when the test advances it. Because of this, each check can follow a
 * single resolve or advance directly, with no real waiting. ErrorCapture redirects the error hook
 * for one test and collects the messages that escape awaited work. Only the last test uses real Qt
 * timers and spins the event loop.
 */
#include "kelvra/async/qt_timer_source.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"

#include <QElapsedTimer>
#include <QTest>
#include <stdexcept>

using namespace std::chrono_literals;
using kelvra::async::Lifetime;
using kelvra::async::SingleFlight;
using kelvra::async::detail::Latch;
using kelvra::testing::ManualClock;

namespace {

// Work that finishes when the test says so.
template <typename T> QCoro::Task<T> gated(std::shared_ptr<Latch<T>> gate)
{
    co_return co_await gate->wait();
}

// Sets *finished only after the gate resolves, so the pointer must outlive the task.
QCoro::Task<> gatedVoid(std::shared_ptr<Latch<int>> gate, bool *finished)
{
    co_await gate->wait();
    *finished = true;
}

// Throws only once its gate resolves, so the test decides whether the error comes before or after
// a time limit.
QCoro::Task<int> failing(std::shared_ptr<Latch<int>> gate)
{
    co_await gate->wait();
    throw std::runtime_error("late failure");
}

// Records what() of errors handed to the hook; the destructor clears the hook so later tests do
// not write into this destroyed vector.
struct ErrorCapture {
    ErrorCapture()
    {
        kelvra::async::setErrorHook([this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                messages.push_back(e.what());
            }
        });
    }
    ~ErrorCapture() { kelvra::async::setErrorHook({}); }
    std::vector<std::string> messages;
};

} // namespace

class AsyncTest : public QObject {
    Q_OBJECT

private slots:
    void timeLimitStopsWaitingWithoutCancellingTheWork()
    {
        ManualClock clock;
        auto gate = Latch<int>::create();
        bool workFinished = false;
        // Outer optional empty means the driver has not resumed yet; inner optional empty means
        // the time limit won.
        std::optional<std::optional<int>> outcome;
        auto driver = [&]() -> QCoro::Task<> {
            auto tracked = [&]() -> QCoro::Task<int> {
                const int value = co_await gated(gate);
                workFinished = true;
                co_return value;
            };
            outcome = co_await kelvra::async::withTimeLimit(clock, 8s, tracked());
        };
        auto task = driver();
        // 7999ms is one short of the 8s limit, so nothing may resolve yet; the next 1ms reaches
        // exactly 8s.
        clock.advance(7999ms);
        QVERIFY(!outcome.has_value());
        clock.advance(1ms);
        QVERIFY(outcome.has_value());
        QVERIFY(!outcome->has_value());
        // The limit stopped the waiting but not the work: the later resolve still runs it to the
        // end.
        QVERIFY(!workFinished);
        gate->resolve(5);
        QVERIFY(workFinished);
    }

    void timeLimitReturnsTheValueAndTheWorksOwnError()
    {
        ManualClock clock;
        auto gate = Latch<int>::create();
        std::optional<int> value;
        auto valueDriver = [&]() -> QCoro::Task<> {
            auto result = co_await kelvra::async::withTimeLimit(clock, 3s, gated(gate));
            value = result.value_or(-1);
        };
        auto valueTask = valueDriver();
        gate->resolve(42);
        QCOMPARE(value, std::optional<int>(42));
        // Work that beats the limit is expected to leave no timer of the limit behind on the
        // clock.
        QCOMPARE(clock.pendingTimers(), std::size_t(0));

        auto failGate = Latch<int>::create();
        std::string caught;
        auto errorDriver = [&]() -> QCoro::Task<> {
            try {
                co_await kelvra::async::withTimeLimit(clock, 3s, failing(failGate));
            } catch (const std::exception &e) {
                caught = e.what();
            }
        };
        auto errorTask = errorDriver();
        failGate->resolve(0);
        QCOMPARE(caught, std::string("late failure"));
    }

    void anErrorAfterTheLimitReachesTheHook()
    {
        ErrorCapture errors;
        ManualClock clock;
        auto gate = Latch<int>::create();
        bool timedOut = false;
        auto driver = [&]() -> QCoro::Task<> {
            // An empty result from withTimeLimit marks the timeout.
            timedOut = !(co_await kelvra::async::withTimeLimit(clock, 15s, failing(gate))).has_value();
        };
        auto task = driver();
        clock.advance(15s);
        QVERIFY(timedOut);
        gate->resolve(0);
        // Nobody awaits the work after its limit passed, so its late error is expected at the
        // hook.
        QCOMPARE(errors.messages, std::vector<std::string> {"late failure"});
    }

    void voidWorkReportsWhetherItFinishedInTime()
    {
        ManualClock clock;
        auto gate = Latch<int>::create();
        bool finished = false;
        std::optional<bool> inTime;
        auto driver = [&]() -> QCoro::Task<> {
            inTime = co_await kelvra::async::withTimeLimit(clock, 2s, gatedVoid(gate, &finished));
        };
        auto task = driver();
        gate->resolve(1);
        // Void work gives an optional<bool> that holds true when it finished within the limit.
        QCOMPARE(inTime, std::optional<bool>(true));
    }

    void detachedErrorsReachTheHook()
    {
        ErrorCapture errors;
        auto gate = Latch<int>::create();
        // The error exists only after the gate resolves, hence the empty check first.
        kelvra::async::detach(failing(gate));
        QVERIFY(errors.messages.empty());
        gate->resolve(0);
        QCOMPARE(errors.messages, std::vector<std::string> {"late failure"});
    }

    void singleFlightJoinsTheCallInFlight()
    {
        SingleFlight<int> flight;
        int started = 0;
        auto gate = Latch<int>::create();
        // Counts how often the flight starts new work; the second caller joins, so it stays 1.
        auto start = [&]() -> QCoro::Task<int> {
            ++started;
            return gated(gate);
        };
        std::vector<int> results;
        auto caller = [&]() -> QCoro::Task<> { results.push_back(co_await flight.run(start)); };
        auto first = caller();
        auto second = caller();
        QCOMPARE(started, 1);
        QVERIFY(flight.inFlight());
        gate->resolve(7);
        QCOMPARE(results, (std::vector<int> {7, 7}));
        QVERIFY(!flight.inFlight());

        // Once it ended, the next call starts afresh; an error reaches every joined caller.
        auto failGate = Latch<int>::create();
        int errorsSeen = 0;
        auto failingCaller = [&]() -> QCoro::Task<> {
            try {
                co_await flight.run([&]() -> QCoro::Task<int> {
                    ++started;
                    return failing(failGate);
                });
            } catch (const std::runtime_error &) {
                ++errorsSeen;
            }
        };
        auto third = failingCaller();
        auto fourth = failingCaller();
        failGate->resolve(0);
        // One start for the first round and one for the failing round, whose two callers both got
        // the error.
        QCOMPARE(started, 2);
        QCOMPARE(errorsSeen, 2);
    }

    void lifetimeTokensDieWithTheirOwner()
    {
        std::optional<Lifetime::Token> token;
        {
            Lifetime lifetime;
            // The token is copied out so it can outlive the Lifetime declared in this block.
            token = lifetime.token();
            QVERIFY(token->alive());
        }
        QVERIFY(!token->alive());

        Lifetime screen;
        auto shown = screen.token();
        // end() kills tokens while the Lifetime itself still exists; the token is tested through
        // its bool conversion.
        screen.end();
        QVERIFY(!shown);
    }

    void qtTimerSourceRunsOnTheEventLoop()
    {
        auto &timers = kelvra::QtTimerSource::instance();
        bool done = false;
        int ticks = 0;
        // Real Qt timers, driven by the event loop that QTRY_VERIFY_WITH_TIMEOUT and qWait spin.
        auto repeating = timers.repeating(5ms, [&] { ++ticks; });
        auto driver = [&]() -> QCoro::Task<> {
            co_await kelvra::async::sleepFor(timers, 30ms);
            done = true;
        };
        QElapsedTimer elapsed;
        elapsed.start();
        auto task = driver();
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        // 29 rather than 30 allows one millisecond of slack in the elapsed reading.
        QVERIFY(elapsed.elapsed() >= 29);
        // Asks for at least 2 of the roughly six 5ms ticks in 30ms.
        QVERIFY(ticks >= 2);
        repeating->cancel();
        const int stopped = ticks;
        QTest::qWait(30);
        // 30ms of event loop after cancel must add no ticks.
        QCOMPARE(ticks, stopped);
    }
};

// QTEST_GUILESS_MAIN provides a QCoreApplication, whose event loop the timer source and posted
// work need.
QTEST_GUILESS_MAIN(AsyncTest)
#include "async_test.moc"
