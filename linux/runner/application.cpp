/*
 * Wraps event delivery so that an exception escaping a receiver goes to the handler the UI layer
 * installed. When no handler is installed, or the handler throws in turn, the latest exception is
 * logged with its message and the program terminates.
 */
#include "application.h"

#include "kelvra/system/log.h"

#include <string>

namespace kelvra::host {

namespace {

// Rethrows the exception to recover its text: a standard exception yields what(), anything else a
// fixed phrase.
std::string describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return exception.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace

Application::Application(int &argc, char **argv)
    : QGuiApplication(argc, argv)
{
    setQuitOnLastWindowClosed(true); // the program ends when its last window closes
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QGuiApplication::notify(receiver, event);
    } catch (...) {
        auto error = std::current_exception();
        if (handler_) {
            try {
                handler_(error);
                // False reports the event as not handled, and the event loop keeps running.
                return false;
            } catch (...) {
                error = std::current_exception();
            }
        }
        log::Logger("com.kelvravpn.app", "host").fault("uncaught exception in event delivery: " + describe(error));
        std::terminate();
    }
}

} // namespace kelvra::host
