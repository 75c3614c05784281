#pragma once

// Named method channels and event channels inside one process.
//
// Threads: a Messenger belongs to the thread that created it, the main loop. Registering
// handlers, invoking methods, listening and cancelling happen on that thread, and handlers are
// called there. A handler's Responder and an event channel's EventSink may be used from any
// thread; whatever they send reaches the caller on the main loop, never inside the call that sent
// it. Calls, replies and events on one channel arrive in the order they were sent.
//
// Method channels: the handler gets each call with a Responder and answers exactly once (a second
// answer is dropped). A call on a name with no handler is answered no-handler. A Responder that is
// dropped without answering leaves its call unanswered.
//
// Event channels: listen(channel, arguments, listener) first attaches the listener, then sends
// "listen" to the channel's stream handler, which gets the arguments and a fresh EventSink. A new
// listen on the same channel replaces the listener and cancels the previous stream first (the
// handler's onCancel runs before the new onListen); events from an earlier stream's sink are
// dropped. cancel(channel) detaches the listener at once, then sends "cancel".
//
// A handler that throws lets the exception escape into the event loop (the host's application
// object hands it to the installed handler); its call then stays unanswered.

#include "kelvra/channels/reply.h"
#include "kelvra/channels/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace kelvra::channels {

namespace detail {
class Loop;
struct CallState;
struct StreamState;
} // namespace detail

struct MethodCall {
    std::string method;
    Value arguments;
};

// Answers one method call. Copyable; every copy answers the same call. Usable from any thread.
class Responder {
public:
    // True when this was the call's first answer; later answers are dropped and give false.
    bool reply(Reply reply) const;
    bool success(Value value = {}) const;
    bool error(std::string code, std::string message, Value details = {}) const;
    bool notImplemented() const;
    bool answered() const;

    explicit Responder(std::shared_ptr<detail::CallState> state)
        : state_(std::move(state))
    {
    }

private:
    std::shared_ptr<detail::CallState> state_;
};

using MethodHandler = std::function<void(const MethodCall &call, Responder responder)>;

// One item of an event stream as the listener sees it.
struct Event {
    enum class Kind { value, error, endOfStream };
    Kind kind = Kind::value;
    Value value; // for Kind::value
    ErrorReply error; // for Kind::error

    friend bool operator==(const Event &, const Event &) = default;
};

// The handler's side of one listen. Copyable; usable from any thread. After the stream is
// cancelled or replaced, or after endOfStream, everything sent through it is dropped.
class EventSink {
public:
    void success(Value event) const;
    void error(std::string code, std::string message, Value details = {}) const;
    void endOfStream() const;
    // False once the stream it belongs to was cancelled, replaced or ended.
    bool active() const;

    explicit EventSink(std::shared_ptr<detail::StreamState> state)
        : state_(std::move(state))
    {
    }

private:
    void send(Event event, bool last) const;
    std::shared_ptr<detail::StreamState> state_;
};

// The host side of an event channel. An empty optional means success; an ErrorReply is sent back
// to the listener as the error reply of its "listen" or "cancel".
struct StreamHandler {
    std::function<std::optional<ErrorReply>(const Value &arguments, EventSink sink)> onListen;
    std::function<std::optional<ErrorReply>(const Value &arguments)> onCancel;
};

using ReplyCallback = std::function<void(Reply reply)>;
using EventListener = std::function<void(const Event &event)>;

class Messenger {
public:
    Messenger();
    ~Messenger();
    Messenger(const Messenger &) = delete;
    Messenger &operator=(const Messenger &) = delete;

    // Installs (or with an empty handler removes) the method handler of a channel name.
    void setMethodHandler(std::string channel, MethodHandler handler);
    bool hasMethodHandler(std::string_view channel) const;

    // Sends a method call; the reply reaches onReply on the main loop.
    void invokeMethod(std::string channel, std::string method, Value arguments, ReplyCallback onReply);
    // The same as an awaitable task.
    QCoro::Task<Reply> call(std::string channel, std::string method, Value arguments = {});

    // Installs (or with empty callbacks removes) the stream handler of an event channel name.
    void setStreamHandler(std::string channel, StreamHandler handler);
    bool hasStreamHandler(std::string_view channel) const;

    // Subscribes to an event channel (see above). onReply gets the answer to "listen":
    // success(null), the handler's error, or no-handler.
    void listen(std::string channel, Value arguments, EventListener listener, ReplyCallback onReply = {});
    // Detaches the listener and sends "cancel"; onReply gets success(null), the handler's error,
    // an error "error" / "No active stream to cancel" when nothing listens, or no-handler.
    void cancel(std::string channel, Value arguments = {}, ReplyCallback onReply = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelvra::channels
