/*
 * Implements Messenger by posting every call, listen and cancel as work onto the messenger's
 * thread through Loop. There, Impl looks up the handler and answers through a Responder, whose
 * reply is posted once more, so it never arrives inside the call that sent it. Responders and
 * sinks hold CallState and StreamState, which keep the Loop alive, so they can still post from
 * other threads after the Messenger is gone; by then the Loop is closed and those posts do
 * nothing. A stream's StreamState is shared by the listener side (listening) and the host side
 * (Served::active); closing it from either side drops events still queued and any sent later.
 */
#include "kelvra/channels/messenger.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <coroutine>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace kelvra::channels {

namespace detail {

class Loop;

// The object the messenger's thread receives its wake-ups on.
class LoopContext final : public QObject {
public:
    // Weak, so the context does not keep the Loop alive; a wake-up that arrives after the Loop is
    // destroyed does nothing.
    std::weak_ptr<Loop> loop;

protected:
    void customEvent(QEvent *) override;
};

// Posts work to the messenger's thread. Safe from any thread; once closed (the messenger is
// gone) posting does nothing. Work waits in a queue of its own under a mutex and each item gets
// its own wake-up event, so order and timing are those of Qt's queued calls while the hand-over
// between threads stays visible to the thread sanitizer (Qt's own is not).
class Loop {
public:
    // Links the context back to the new Loop so customEvent can find it.
    static std::shared_ptr<Loop> attach(LoopContext &context)
    {
        auto loop = std::make_shared<Loop>(&context);
        context.loop = loop;
        return loop;
    }

    explicit Loop(LoopContext *context)
        : context_(context)
    {
    }

    void post(std::function<void()> work)
    {
        // Checking context_ and posting under one lock means close() cannot clear the context
        // between the check and postEvent.
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) {
            return;
        }
        queue_.push_back(std::move(work));
        // One wake-up per item, and runNext runs one item per wake-up, so the counts stay matched;
        // postEvent takes ownership of the event.
        QCoreApplication::postEvent(context_, new QEvent(QEvent::User));
    }

    void close()
    {
        std::deque<std::function<void()>> dropped; // destroyed after the lock is released
        std::lock_guard lock(mutex_);
        context_ = nullptr;
        // Queued work is dropped without running, so replies and events still pending are never
        // delivered.
        dropped.swap(queue_);
    }

    // Runs the oldest item (one per wake-up).
    void runNext()
    {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock so the work may post more work, such as a handler answering at
        // once, without deadlocking.
        work();
    }

private:
    std::mutex mutex_;
    LoopContext *context_;
    std::deque<std::function<void()>> queue_;
};

void LoopContext::customEvent(QEvent *)
{
    if (std::shared_ptr<Loop> current = loop.lock()) {
        current->runNext();
    }
}

struct CallState {
    std::shared_ptr<Loop> loop;
    ReplyCallback onReply;
    // Atomic because Responder copies on different threads may answer at the same time.
    std::atomic<bool> answered {false};
};

// One listen: the listener it feeds and whether it still runs. `closed` is written on the
// messenger's thread and read from any thread; `listener` is touched only on the messenger's thread.
struct StreamState {
    std::shared_ptr<Loop> loop;
    EventListener listener;
    std::atomic<bool> closed {false};

    void close()
    {
        // closed is set first; posted events test closed before they read listener.
        closed = true;
        listener = nullptr;
    }
};

} // namespace detail

bool Responder::reply(Reply reply) const
{
    // exchange returns the old value: the first answer sees false and goes on, every later one
    // returns false.
    if (state_->answered.exchange(true)) {
        return false;
    }
    // Moved out so the callback is released once answered; only the winner of the exchange reaches
    // this line.
    auto onReply = std::move(state_->onReply);
    // Posted even when the handler answers synchronously, so onReply always runs on a later loop
    // turn.
    state_->loop->post([onReply = std::move(onReply), reply = std::move(reply)]() mutable {
        if (onReply) {
            onReply(std::move(reply));
        }
    });
    return true;
}

bool Responder::success(Value value) const
{
    return reply(Reply::success(std::move(value)));
}

bool Responder::error(std::string code, std::string message, Value details) const
{
    return reply(Reply::error(std::move(code), std::move(message), std::move(details)));
}

bool Responder::notImplemented() const
{
    return reply(Reply::notImplemented());
}

bool Responder::answered() const
{
    return state_->answered;
}

void EventSink::success(Value event) const
{
    send(Event {Event::Kind::value, std::move(event), {}}, false);
}

void EventSink::error(std::string code, std::string message, Value details) const
{
    send(Event {Event::Kind::error, {}, ErrorReply {std::move(code), std::move(message), std::move(details)}}, false);
}

void EventSink::endOfStream() const
{
    send(Event {Event::Kind::endOfStream, {}, {}}, true);
}

bool EventSink::active() const
{
    return !state_->closed;
}

void EventSink::send(Event event, bool last) const
{
    // Avoids posting for a closed stream; the posted work checks again because the stream may
    // close before it runs.
    if (state_->closed) {
        return;
    }
    state_->loop->post([state = state_, event = std::move(event), last] {
        if (state->closed) {
            return;
        }
        // Copied before close() clears it, so endOfStream itself still reaches the listener while
        // every event queued after it finds the stream closed.
        auto listener = state->listener;
        if (last) {
            state->close();
        }
        if (listener) {
            listener(event);
        }
    });
}

struct Messenger::Impl {
    struct Served {
        StreamHandler handler;
        std::shared_ptr<detail::StreamState> active; // the stream the handler serves, if any
    };

    // context is declared before loop because the loop's initializer attaches to it.
    std::unique_ptr<detail::LoopContext> context = std::make_unique<detail::LoopContext>();
    std::shared_ptr<detail::Loop> loop = detail::Loop::attach(*context);
    std::map<std::string, MethodHandler, std::less<>> methodHandlers;
    std::map<std::string, Served, std::less<>> streamHandlers;
    std::map<std::string, std::shared_ptr<detail::StreamState>, std::less<>> listening;

    // The loop is closed first so nothing new is queued. The streams are then closed, so that
    // sinks and listeners held elsewhere go inactive.
    ~Impl()
    {
        loop->close();
        context.reset(); // drops everything still queued for this messenger
        for (auto &[name, state] : listening) {
            state->close();
        }
        for (auto &[name, served] : streamHandlers) {
            if (served.active) {
                served.active->close();
            }
        }
    }

    Responder responderFor(ReplyCallback onReply) const
    {
        // Each call gets a fresh CallState, which all copies of the Responder share.
        auto state = std::make_shared<detail::CallState>();
        state->loop = loop;
        state->onReply = std::move(onReply);
        return Responder(std::move(state));
    }

    void dispatchCall(const std::string &channel, const MethodCall &call, const Responder &responder)
    {
        auto found = methodHandlers.find(channel);
        if (found == methodHandlers.end()) {
            responder.reply(Reply::noHandler());
            return;
        }
        MethodHandler handler = found->second; // the handler may replace itself while it runs
        handler(call, responder);
    }

    // Ends the stream the handler serves on `channel`, calling its onCancel.
    std::optional<ErrorReply> endServed(Served &served, const Value &arguments)
    {
        // Callers check that active is set. It is cleared before onCancel runs, so code inside
        // onCancel sees no active stream.
        auto active = std::exchange(served.active, nullptr);
        active->close();
        if (served.handler.onCancel) {
            // A copy, because onCancel may replace the handler, which reassigns served.handler in
            // place.
            auto onCancel = served.handler.onCancel;
            return onCancel(arguments);
        }
        return std::nullopt;
    }

    void dispatchListen(const std::string &channel, const Value &arguments,
        const std::shared_ptr<detail::StreamState> &stream, const Responder &responder)
    {
        auto found = streamHandlers.find(channel);
        if (found == streamHandlers.end()) {
            responder.reply(Reply::noHandler());
            return;
        }
        if (found->second.active) {
            // The replaced stream is closed and onCancel runs with null arguments before the new
            // onListen; its error is ignored.
            endServed(found->second, Value());
            found = streamHandlers.find(channel); // onCancel may have changed the table
            if (found == streamHandlers.end()) {
                responder.reply(Reply::noHandler());
                return;
            }
        }
        // Set before onListen, so that removing the handler from inside onListen closes this
        // stream as well.
        found->second.active = stream;
        std::optional<ErrorReply> failure;
        if (found->second.handler.onListen) {
            auto onListen = found->second.handler.onListen;
            failure = onListen(arguments, EventSink(stream));
        }
        if (failure) {
            // Looked up again because onListen may have changed the table; active is cleared only
            // if it still holds this stream.
            auto again = streamHandlers.find(channel);
            if (again != streamHandlers.end() && again->second.active == stream) {
                again->second.active = nullptr;
            }
            stream->close(); // a refused listen carries no events
            responder.reply(Reply::error(failure->code, failure->message, failure->details));
            return;
        }
        responder.reply(Reply::success());
    }

    void dispatchCancel(const std::string &channel, const Value &arguments, const Responder &responder)
    {
        auto found = streamHandlers.find(channel);
        if (found == streamHandlers.end()) {
            responder.reply(Reply::noHandler());
            return;
        }
        if (!found->second.active) {
            // A cancel with no active stream on the host side.
            responder.reply(Reply::error("error", "No active stream to cancel"));
            return;
        }
        // endServed has already closed the stream when onCancel reports an error, so the stream
        // ends either way.
        if (auto failure = endServed(found->second, arguments)) {
            responder.reply(Reply::error(failure->code, failure->message, failure->details));
            return;
        }
        responder.reply(Reply::success());
    }
};

Messenger::Messenger()
    : impl_(std::make_unique<Impl>())
{
}

Messenger::~Messenger() = default;

void Messenger::setMethodHandler(std::string channel, MethodHandler handler)
{
    if (handler) {
        impl_->methodHandlers.insert_or_assign(std::move(channel), std::move(handler));
    } else {
        impl_->methodHandlers.erase(channel);
    }
}

bool Messenger::hasMethodHandler(std::string_view channel) const
{
    return impl_->methodHandlers.find(channel) != impl_->methodHandlers.end();
}

void Messenger::invokeMethod(std::string channel, std::string method, Value arguments, ReplyCallback onReply)
{
    // The Responder is built on the calling thread; the handler runs on a later loop turn, never
    // inside invokeMethod.
    Responder responder = impl_->responderFor(std::move(onReply));
    // Captures a raw Impl pointer; ~Impl closes the loop, which drops this work if it has not run
    // yet.
    impl_->loop->post(
        [impl = impl_.get(), channel = std::move(channel), call = MethodCall {std::move(method), std::move(arguments)},
            responder] { impl->dispatchCall(channel, call, responder); });
}

namespace {

// The reply may arrive before the coroutine awaits, which makes await_ready true, or after, in
// which case the stored handle is resumed.
struct ReplyWaiter {
    std::optional<Reply> reply;
    std::coroutine_handle<> handle;
};

// Holds a plain pointer: an awaiter temporary with a non-trivial destructor trips a known fault of
// GCC 12's coroutine code (the temporary is destroyed twice).
struct ReplyAwaiter {
    ReplyWaiter *waiter;
    bool await_ready() const noexcept { return waiter->reply.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) const { waiter->handle = handle; }
    void await_resume() const noexcept { }
};

QCoro::Task<Reply> awaitReply(std::shared_ptr<ReplyWaiter> waiter)
{
    co_await ReplyAwaiter {waiter.get()};
    co_return std::move(*waiter->reply);
}

} // namespace

QCoro::Task<Reply> Messenger::call(std::string channel, std::string method, Value arguments)
{
    auto waiter = std::make_shared<ReplyWaiter>();
    invokeMethod(std::move(channel), std::move(method), std::move(arguments), [waiter](Reply reply) {
        waiter->reply = std::move(reply);
        // exchange clears the handle so it is resumed at most once.
        if (auto handle = std::exchange(waiter->handle, nullptr)) {
            handle.resume();
        }
    });
    // The waiter is shared, so whichever of the callback and the coroutine finishes last frees it.
    return awaitReply(std::move(waiter));
}

void Messenger::setStreamHandler(std::string channel, StreamHandler handler)
{
    // Either callback is enough to install; only both empty removes.
    if (handler.onListen || handler.onCancel) {
        auto found = impl_->streamHandlers.find(channel);
        if (found != impl_->streamHandlers.end()) {
            // Replacing the handler keeps the active stream, which the new handler's onCancel will
            // end.
            found->second.handler = std::move(handler);
        } else {
            impl_->streamHandlers.emplace(std::move(channel), Impl::Served {std::move(handler), nullptr});
        }
        return;
    }
    auto found = impl_->streamHandlers.find(channel);
    if (found != impl_->streamHandlers.end()) {
        if (found->second.active) {
            // Removal closes the served stream without calling onCancel; the listener's entry in
            // listening stays.
            found->second.active->close();
        }
        impl_->streamHandlers.erase(found);
    }
}

bool Messenger::hasStreamHandler(std::string_view channel) const
{
    return impl_->streamHandlers.find(channel) != impl_->streamHandlers.end();
}

void Messenger::listen(std::string channel, Value arguments, EventListener listener, ReplyCallback onReply)
{
    auto stream = std::make_shared<detail::StreamState>();
    stream->loop = impl_->loop;
    stream->listener = std::move(listener);
    auto previous = impl_->listening.find(channel);
    if (previous != impl_->listening.end()) {
        // The old listener's state closes at once, dropping its queued events; the host side
        // cancels it only when dispatchListen runs.
        previous->second->close();
        previous->second = stream;
    } else {
        impl_->listening.emplace(channel, stream);
    }
    Responder responder = impl_->responderFor(std::move(onReply));
    impl_->loop->post([impl = impl_.get(), channel = std::move(channel), arguments = std::move(arguments), stream,
                          responder] { impl->dispatchListen(channel, arguments, stream, responder); });
}

void Messenger::cancel(std::string channel, Value arguments, ReplyCallback onReply)
{
    auto current = impl_->listening.find(channel);
    if (current != impl_->listening.end()) {
        // Closed immediately, so events already queued are dropped even before the host receives
        // "cancel".
        current->second->close();
        impl_->listening.erase(current);
    }
    Responder responder = impl_->responderFor(std::move(onReply));
    impl_->loop->post([impl = impl_.get(), channel = std::move(channel), arguments = std::move(arguments), responder] {
        impl->dispatchCancel(channel, arguments, responder);
    });
}

} // namespace kelvra::channels
