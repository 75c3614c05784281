#pragma once

// One plain GET with a fresh HTTP client (not the backend's REST client), reading the body chunk
// by chunk. Used by the exit-address and speed checks, whose traffic follows whatever route the
// system has.

#include "kelvra/system/clock.h"

#include <QByteArray>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <vector>

namespace kelvra::support {

// A failed fetch; what() is the text shown to the user ("HTTP 404", or the platform's description).
class FetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lets the one who started a transfer stop it: cancel() runs every registered handler once.
class Cancellation {
public:
    void cancel();
    bool cancelled() const { return cancelled_; }
    // Runs at once when already cancelled.
    void onCancel(std::function<void()> handler);

private:
    bool cancelled_ = false;
    std::vector<std::function<void()>> handlers_;
};

struct StreamOptions {
    // Gives up when the connection has not been made (the request not sent) within this time.
    std::chrono::milliseconds connectLimit {6000};
    // Gets every body chunk; answering false stops the transfer there (no error).
    std::function<bool(const QByteArray &)> onChunk;
    std::shared_ptr<Cancellation> cancellation;
};

// Runs a GET of `url` on a client of its own, closed forcibly afterwards. A status other than 200
// throws FetchError("HTTP <status>"); a network failure throws FetchError with Qt's description;
// a cancelled transfer throws FetchError too.
QCoro::Task<> streamGet(TimerSource &timers, QUrl url, StreamOptions options);

} // namespace kelvra::support
