/*
 * Binds NetextClient to a Qt event loop. qtExecutor runs each callback on the thread of a context
 * object, posting it there from other threads and dropping it once that object is gone.
 * QtClientDriver gets socket changes through the client's socket watcher, moved to its own thread;
 * it then reads on readability through a QSocketNotifier or, with no socket, retries connect on a
 * timer.
 */
#include "kelvra/netext/qt_client_driver.h"

#include <QMetaObject>
#include <QThread>

namespace kelvra::netext {

NetextClient::Executor qtExecutor(QObject *context)
{
    QPointer<QObject> guard(context);
    return [guard](std::function<void()> task) {
        // Once context is destroyed, tasks are discarded and those replies never arrive.
        if (!guard) {
            return;
        }
        if (QThread::currentThread() == guard->thread()) {
            task();
        } else {
            QMetaObject::invokeMethod(guard.data(), std::move(task), Qt::QueuedConnection);
        }
    };
}

QtClientDriver::QtClientDriver(NetextClient &client, QObject *parent, std::chrono::milliseconds reconnectInterval)
    : QObject(parent)
    , client_(client)
{
    reconnect_.setInterval(reconnectInterval);
    connect(&reconnect_, &QTimer::timeout, this, [this] { client_.connect(); });
    QPointer<QtClientDriver> self(this);
    client_.setSocketWatcher([self](int fd) {
        if (!self) {
            return;
        }
        if (QThread::currentThread() == self->thread()) {
            self->watch(fd);
        } else {
            QMetaObject::invokeMethod(
                self.data(),
                [self, fd] {
                    if (self)
                        self->watch(fd);
                },
                Qt::QueuedConnection);
        }
    });
    // The watcher only reports later changes, so the timer is started here if the client has no
    // socket yet.
    if (client_.fd() < 0) {
        reconnect_.start();
    }
}

QtClientDriver::~QtClientDriver()
{
    // Clears the watcher so the client stops calling into this driver.
    client_.setSocketWatcher({});
}

void QtClientDriver::watch(int fd)
{
    // The old notifier goes first in both cases; -1 starts the retry timer, a new fd stops it.
    notifier_.reset();
    if (fd < 0) {
        reconnect_.start();
        return;
    }
    reconnect_.stop();
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { client_.processIncoming(); });
}

} // namespace kelvra::netext
