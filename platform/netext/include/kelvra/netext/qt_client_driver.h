#pragma once

// Drives a NetextClient from a Qt event loop: a QSocketNotifier feeds its input, so its
// completions and notifications arrive on the thread of that loop (the host's main loop).
// While the service is unreachable it tries to connect again every reconnectInterval, so
// notifications resume by themselves after the service restarts.

#include "kelvra/netext/client.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <memory>

namespace kelvra::netext {

// An executor that runs each task on the thread of context (queued when called elsewhere).
NetextClient::Executor qtExecutor(QObject *context);

class QtClientDriver : public QObject {
    Q_OBJECT
public:
    // The client must outlive the driver.
    explicit QtClientDriver(NetextClient &client, QObject *parent = nullptr,
        std::chrono::milliseconds reconnectInterval = std::chrono::seconds(2));
    ~QtClientDriver() override;

private:
    void watch(int fd);

    NetextClient &client_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer reconnect_;
};

} // namespace kelvra::netext
