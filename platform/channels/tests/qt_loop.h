#pragma once

// A Qt event loop for GoogleTest cases: one application object per test program, and a bounded
// wait that runs the loop until a condition holds.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>

namespace kelvra::channels::testing {

inline QCoreApplication &qtApplication()
{
    static int argc = 1;
    static char name[] = "channels_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// Runs the event loop until `done` holds; false when it did not within five seconds.
inline bool runLoopUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(5000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done()) {
            QThread::yieldCurrentThread();
        }
    }
    return true;
}

// Runs everything already queued, and what that queues in turn.
inline void drainLoop()
{
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::processEvents();
    }
}

} // namespace kelvra::channels::testing
