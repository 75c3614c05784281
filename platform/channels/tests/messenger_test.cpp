/*
 * Tests Messenger's method calls and event streams against a live Qt event loop. The fixture makes
 * sure the one QCoreApplication exists and gives each test its own Messenger. Each test registers
 * handlers by channel name and issues calls or listens, then runLoopUntil pumps the loop until the
 * expected callbacks have fired. The tests pin down that replies arrive later on the loop's thread
 * and in call order, that a Responder answers at most once, and that a Responder or EventSink
 * outliving its Messenger, listen or stream changes nothing. drainLoop then runs whatever is still
 * queued, so that any extra delivery would be seen.
 */
#include "kelvra/channels/messenger.h"
#include "qt_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace kelvra::channels {
namespace {

using testing::drainLoop;
using testing::qtApplication;
using testing::runLoopUntil;

class MessengerTest : public ::testing::Test {
protected:
    // The application object must exist before any loop helper or Messenger runs; qtApplication
    // creates it once for the whole test binary.
    void SetUp() override { qtApplication(); }

    // Invokes and runs the loop until the reply came.
    Reply invokeAndWait(const std::string &channel, const std::string &method, Value arguments = {})
    {
        std::optional<Reply> reply;
        messenger.invokeMethod(channel, method, std::move(arguments), [&](Reply answer) { reply = std::move(answer); });
        EXPECT_TRUE(runLoopUntil([&] { return reply.has_value(); })) << channel << " " << method;
        // A timeout is already reported through EXPECT_TRUE; returning noHandler lets the caller
        // keep comparing without reading an empty optional.
        return reply.value_or(Reply::noHandler());
    }

    Messenger messenger;
};

TEST_F(MessengerTest, EachReplyKindReachesTheCaller)
{
    messenger.setMethodHandler("demo", [](const MethodCall &call, Responder responder) {
        if (call.method == "echo") {
            responder.success(call.arguments);
        } else if (call.method == "fail") {
            // The details map makes the comparison also check that error details reach the caller
            // unchanged.
            responder.error("BAD", "it failed", Value(Map {{"why", Value("test")}}));
        } else if (call.method == "failBare") {
            responder.error("BAD", "it failed");
        } else {
            // Any other method name on this channel answers notImplemented, unlike an unknown
            // channel, which answers noHandler.
            responder.notImplemented();
        }
    });
    struct Case {
        std::string channel;
        std::string method;
        Value arguments;
        Reply expected;
    };
    const Value payload(Map {{"list", Value(List {Value(1), Value("two")})}, {"bytes", Value(Bytes {7})}});
    // Each reply kind appears once, plus two unhandled channels. "demo/other" only extends a
    // registered name and is still not routed to "demo". Echoing Value() must equal
    // Reply::success() with no argument.
    const std::vector<Case> cases = {
        {"demo", "echo", payload, Reply::success(payload)},
        {"demo", "echo", Value(), Reply::success()},
        {"demo", "fail", Value(), Reply::error("BAD", "it failed", Value(Map {{"why", Value("test")}}))},
        {"demo", "failBare", Value(), Reply::error("BAD", "it failed")},
        {"demo", "unknownMethod", Value(), Reply::notImplemented()},
        {"demo/other", "echo", Value(), Reply::noHandler()},
        {"ads", "load", Value(), Reply::noHandler()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(invokeAndWait(c.channel, c.method, c.arguments), c.expected)
            << c.channel << " " << c.method << ": " << describe(c.expected);
    }
    // Removing the handler makes the name unhandled again.
    messenger.setMethodHandler("demo", nullptr);
    EXPECT_FALSE(messenger.hasMethodHandler("demo"));
    // A call to a channel whose handler was removed still answers through its callback, with
    // noHandler, rather than being dropped.
    EXPECT_EQ(invokeAndWait("demo", "echo"), Reply::noHandler());
}

TEST_F(MessengerTest, ReplyComesOnTheLoopNeverInsideTheCallAndInOrder)
{
    messenger.setMethodHandler(
        "demo", [](const MethodCall &call, Responder responder) { responder.success(call.arguments); });
    std::vector<std::int64_t> order;
    for (int i = 0; i < 5; ++i) {
        // Each call echoes its own index, so order records the sequence in which the replies were
        // delivered.
        messenger.invokeMethod("demo", "echo", Value(i), [&](Reply reply) { order.push_back(*reply.value().asInt()); });
    }
    std::optional<Reply> unhandled;
    messenger.invokeMethod("nobody", "x", Value(), [&](Reply reply) { unhandled = reply; });
    // Checked before the loop runs. Neither the synchronous echo handler nor the unhandled channel
    // may call back from inside invokeMethod.
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(unhandled.has_value());
    // Waits for all five echoes and the noHandler reply; order must then read 0 to 4, the order in
    // which the calls were made.
    ASSERT_TRUE(runLoopUntil([&] { return order.size() == 5 && unhandled; }));
    EXPECT_EQ(order, (std::vector<std::int64_t> {0, 1, 2, 3, 4}));
}

TEST_F(MessengerTest, ReplyFromAWorkerThreadArrivesOnTheMainThreadOnce)
{
    std::vector<std::thread> workers;
    std::vector<bool> acceptedAnswers;
    std::mutex acceptedMutex;
    // The handler returns at once and answers later from a thread it starts, so the reply has to
    // cross threads.
    messenger.setMethodHandler("slow", [&](const MethodCall &, Responder responder) {
        // The Responder is captured by value, so the thread can still answer after the handler has
        // returned.
        workers.emplace_back([&, responder] {
            // Only the first answer counts. success returns true, the later error returns false,
            // and answered() reports true afterwards.
            bool first = responder.success(Value("from worker"));
            bool second = responder.error("LATE", "second answer");
            std::lock_guard lock(acceptedMutex);
            acceptedAnswers = {first, second, responder.answered()};
        });
    });
    const auto mainThread = QThread::currentThread();
    std::vector<Reply> replies;
    QThread *deliveredOn = nullptr;
    messenger.invokeMethod("slow", "work", Value(), [&](Reply reply) {
        deliveredOn = QThread::currentThread();
        replies.push_back(std::move(reply));
    });
    ASSERT_TRUE(runLoopUntil([&] { return !replies.empty(); }));
    // The workers are joined before drainLoop, so a second delivery caused by the refused error
    // would already be queued and would show up in replies.
    for (auto &worker : workers) {
        worker.join();
    }
    drainLoop();
    // The callback must run on the thread that owns the loop, not on the worker.
    EXPECT_EQ(deliveredOn, mainThread);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front(), Reply::success(Value("from worker")));
    EXPECT_EQ(acceptedAnswers, (std::vector<bool> {true, false, true}));
}

TEST_F(MessengerTest, ResponderOutlivingTheMessengerIsHarmless)
{
    std::optional<Responder> kept;
    bool called = false;
    {
        // This Messenger is destroyed at the end of the block while the Responder its handler
        // received is still held in kept.
        Messenger shortLived;
        shortLived.setMethodHandler("keep", [&](const MethodCall &, Responder responder) { kept = responder; });
        shortLived.invokeMethod("keep", "x", Value(), [&](Reply) { called = true; });
        ASSERT_TRUE(runLoopUntil([&] { return kept.has_value(); }));
    }
    // Answering from another thread after the Messenger is gone must not crash and must not reach
    // the callback.
    std::thread late([&] { kept->success(Value(1)); });
    late.join();
    drainLoop();
    EXPECT_FALSE(called);
}

// A coroutine, so that co_await on call() can be exercised; once resumed it writes the reply
// through the reference.
QCoro::Task<> callInto(Messenger &messenger, std::optional<Reply> &result)
{
    result = co_await messenger.call("demo", "ping");
}

TEST_F(MessengerTest, CallIsAwaitable)
{
    messenger.setMethodHandler("demo", [](const MethodCall &call, Responder responder) {
        // The reply comes from a detached thread, so the awaited call can only finish after the
        // handler has returned.
        std::thread([responder, method = call.method] { responder.success(Value(method)); }).detach();
    });
    std::optional<Reply> result;
    // Kept in a variable for the whole wait, so the coroutine is not dropped while its reply is
    // pending.
    auto task = callInto(messenger, result);
    ASSERT_TRUE(runLoopUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, Reply::success(Value("ping")));
}

// Records what the stream handler sees, and keeps each sink it was given.
struct StreamRecorder {
    // Records each handler invocation as "listen <arguments>" or "cancel <arguments>", in the
    // order they happened.
    std::vector<std::string> calls;
    // Every sink handed to onListen, kept so that tests can send on it later or check active().
    std::vector<EventSink> sinks;
    // Returned from onListen. Setting it makes the handler refuse the listen; nullopt accepts it.
    std::optional<ErrorReply> listenFailure;

    StreamHandler handler()
    {
        // StreamHandler takes the listen function first and the cancel function second.
        return StreamHandler {[this](const Value &arguments, EventSink sink) -> std::optional<ErrorReply> {
                                  calls.push_back("listen " + describe(arguments));
                                  sinks.push_back(sink);
                                  // Sent from inside onListen: the caller's listener is already attached.
                                  sink.success(Value("hello " + describe(arguments)));
                                  // A refusal is returned after the hello has already been sent;
                                  // the refusal test below shows that this hello then never
                                  // reaches a listener.
                                  return listenFailure;
                              },
            [this](const Value &arguments) -> std::optional<ErrorReply> {
                calls.push_back("cancel " + describe(arguments));
                return std::nullopt;
            }};
    }
};

TEST_F(MessengerTest, ListenAttachesBeforeTheHandlerAndANewListenCancelsTheOld)
{
    StreamRecorder recorder;
    messenger.setStreamHandler("demo/status", recorder.handler());
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::vector<Reply> listenReplies;
    messenger.listen(
        "demo/status", Value("A"), [&](const Event &event) { first.push_back(describe(event.value)); },
        [&](Reply reply) { listenReplies.push_back(reply); });
    // Waits for both the listen reply and the hello event sent from inside the handler.
    ASSERT_TRUE(runLoopUntil([&] { return listenReplies.size() == 1 && first.size() == 1; }));
    // The event text embeds describe(Value("A")), hence the inner quotes.
    EXPECT_EQ(first, (std::vector<std::string> {R"("hello "A"")"}));

    messenger.listen(
        "demo/status", Value("B"), [&](const Event &event) { second.push_back(describe(event.value)); },
        [&](Reply reply) { listenReplies.push_back(reply); });
    // The old sink stops at once, before the handler even hears of the new listen.
    EXPECT_FALSE(recorder.sinks[0].active());
    // Sent on the stopped sink, so it must be dropped; this event and the one sent after the loop
    // runs reach neither listener.
    recorder.sinks[0].success(Value("stale"));
    ASSERT_TRUE(runLoopUntil([&] { return listenReplies.size() == 2 && second.size() == 1; }));
    recorder.sinks[0].success(Value("stale again"));
    recorder.sinks[1].success(Value("fresh"));
    ASSERT_TRUE(runLoopUntil([&] { return second.size() == 2; }));
    drainLoop();

    // The handler saw a cancel with null arguments between the two listens, so a new listen on a
    // channel cancels the old stream first.
    EXPECT_EQ(recorder.calls, (std::vector<std::string> {R"(listen "A")", "cancel null", R"(listen "B")"}));
    EXPECT_EQ(first, (std::vector<std::string> {R"("hello "A"")"}));
    EXPECT_EQ(second, (std::vector<std::string> {R"("hello "B"")", R"("fresh")"}));
    // Both listens were accepted, each answering success with no value.
    EXPECT_EQ(listenReplies, (std::vector<Reply> {Reply::success(), Reply::success()}));
}

TEST_F(MessengerTest, CancelDetachesAtOnceAndThenTellsTheHandler)
{
    StreamRecorder recorder;
    messenger.setStreamHandler("demo/status", recorder.handler());
    std::vector<Event> events;
    messenger.listen("demo/status", Value(), [&](const Event &event) { events.push_back(event); });
    ASSERT_TRUE(runLoopUntil([&] { return events.size() == 1; }));

    // Queued before the cancel. The cancel must detach the listener at once, so this event is
    // never delivered and events keeps only the hello.
    recorder.sinks[0].success(Value("queued before cancel"));
    std::vector<Reply> cancelReplies;
    messenger.cancel("demo/status", Value("bye"), [&](Reply reply) { cancelReplies.push_back(reply); });
    ASSERT_TRUE(runLoopUntil([&] { return cancelReplies.size() == 1; }));
    // A second cancel on the same channel finds no stream and answers an error; a channel without
    // a stream handler answers noHandler.
    messenger.cancel("demo/status", Value(), [&](Reply reply) { cancelReplies.push_back(reply); });
    messenger.cancel("nobody/status", Value(), [&](Reply reply) { cancelReplies.push_back(reply); });
    ASSERT_TRUE(runLoopUntil([&] { return cancelReplies.size() == 3; }));

    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(recorder.sinks[0].active());
    // Only the first cancel reached the handler, and it carried its own arguments.
    EXPECT_EQ(recorder.calls, (std::vector<std::string> {"listen null", R"(cancel "bye")"}));
    EXPECT_EQ(cancelReplies,
        (std::vector<Reply> {
            Reply::success(), Reply::error("error", "No active stream to cancel"), Reply::noHandler()}));
}

TEST_F(MessengerTest, EventKindsCrossFromAWorkerAndEndOfStreamIsLast)
{
    StreamRecorder recorder;
    messenger.setStreamHandler("demo/status", recorder.handler());
    std::vector<Event> events;
    std::vector<QThread *> threads;
    messenger.listen("demo/status", Value(), [&](const Event &event) {
        events.push_back(event);
        threads.push_back(QThread::currentThread());
    });
    ASSERT_TRUE(runLoopUntil([&] { return events.size() == 1; }));
    // The sink is copied into the worker, which sends a value, an error, the end and then one more
    // value, all from off the loop thread.
    std::thread worker([sink = recorder.sinks[0]] {
        sink.success(Value(List {Value("0"), Value("connected")}));
        sink.error("STREAM", "broken", Value());
        sink.endOfStream();
        // Sent after endOfStream, so it must be dropped; events stops at four, the hello plus the
        // first three sends.
        sink.success(Value("after the end"));
    });
    worker.join();
    ASSERT_TRUE(runLoopUntil([&] { return events.size() == 4; }));
    drainLoop();
    ASSERT_EQ(events.size(), 4u);
    // events[0] is the hello from onListen; the worker's events follow in the order they were
    // sent.
    EXPECT_EQ(events[1], (Event {Event::Kind::value, Value(List {Value("0"), Value("connected")}), {}}));
    EXPECT_EQ(events[2], (Event {Event::Kind::error, Value(), ErrorReply {"STREAM", "broken", Value()}}));
    EXPECT_EQ(events[3].kind, Event::Kind::endOfStream);
    // endOfStream leaves the sink inactive.
    EXPECT_FALSE(recorder.sinks[0].active());
    for (QThread *thread : threads) {
        // Every event, including those sent by the worker, was delivered on the test's own thread.
        EXPECT_EQ(thread, QThread::currentThread());
    }
}

TEST_F(MessengerTest, RefusedOrUnhandledListenCarriesNoEvents)
{
    StreamRecorder recorder;
    // The handler sends its hello and then refuses the listen.
    recorder.listenFailure = ErrorReply {"NOPE", "refused", Value()};
    messenger.setStreamHandler("demo/status", recorder.handler());
    std::vector<Event> events;
    std::vector<Reply> replies;
    messenger.listen(
        "demo/status", Value(), [&](const Event &event) { events.push_back(event); },
        [&](Reply reply) { replies.push_back(reply); });
    // No stream handler is registered for this channel.
    messenger.listen(
        "consent/status", Value(), [&](const Event &event) { events.push_back(event); },
        [&](Reply reply) { replies.push_back(reply); });
    ASSERT_TRUE(runLoopUntil([&] { return replies.size() == 2; }));
    drainLoop();
    // Neither the hello from the refused listen nor anything from the unhandled one reached a
    // listener.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(replies, (std::vector<Reply> {Reply::error("NOPE", "refused"), Reply::noHandler()}));
    // A refused listen also deactivates the sink the handler was given.
    EXPECT_FALSE(recorder.sinks[0].active());
}

} // namespace
} // namespace kelvra::channels
