#pragma once

// Running a Qt event loop inside a test: a bounded wait until a condition holds, and a drain of
// what is already queued.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>
#include <string>

namespace kelvra::testing {

// The process's core application, made on first use under `name` when none exists yet.
inline QCoreApplication &coreApplication(const char *name)
{
    if (QCoreApplication *existing = QCoreApplication::instance()) {
        return *existing;
    }
    static std::string programName = name;
    static int argc = 1;
    static char *argv[] = {programName.data(), nullptr};
    static QCoreApplication app(argc, argv);
    return app;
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

} // namespace kelvra::testing
