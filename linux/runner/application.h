#pragma once

// The host's application object. An exception that escapes the delivery of an event goes to the
// handler the UI layer installed instead of tearing down the event loop.

#include <QGuiApplication>
#include <exception>
#include <functional>

namespace kelvra::host {

class Application : public QGuiApplication {
public:
    using ExceptionHandler = std::function<void(std::exception_ptr)>;

    Application(int &argc, char **argv);

    // Without a handler an escaping exception is logged and the program terminates.
    void setUncaughtExceptionHandler(ExceptionHandler handler) { handler_ = std::move(handler); }

    bool notify(QObject *receiver, QEvent *event) override;

private:
    ExceptionHandler handler_;
};

} // namespace kelvra::host
