/*
 * Each Timer owns a QTimer with no parent on the calling thread's event loop, uses PreciseTimer
 * and starts at once. QPointer lets the wrapper notice if the QTimer is deleted elsewhere, and the
 * destructor stops the QTimer and defers its deletion, so dropping the Timer from inside its own
 * callback is allowed.
 */
#include "kelvra/async/qt_timer_source.h"

#include <QPointer>
#include <QTimer>

namespace kelvra {

namespace {

class QtTimer final : public TimerSource::Timer {
public:
    QtTimer(std::chrono::milliseconds interval, bool repeat, TimerSource::Callback callback)
        : timer_(new QTimer)
        , callback_(std::move(callback))
    {
        timer_->setSingleShot(!repeat);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(interval);
        // Using timer_ as the context object ends the connection when the QTimer is deleted.
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // Copy first: the callback may destroy this timer.
            auto callback = callback_;
            callback();
        });
        timer_->start();
    }
    // deleteLater: the timer may be destroyed from inside its own timeout.
    ~QtTimer() override
    {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
    }

    void cancel() override
    {
        if (timer_) {
            // Stops the timer but keeps it, so active() is false until the object is destroyed.
            timer_->stop();
        }
    }
    bool active() const override { return timer_ && timer_->isActive(); }

private:
    QPointer<QTimer> timer_;
    TimerSource::Callback callback_;
};

} // namespace

std::unique_ptr<TimerSource::Timer> QtTimerSource::singleShot(std::chrono::milliseconds delay, Callback callback)
{
    return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

std::unique_ptr<TimerSource::Timer> QtTimerSource::repeating(std::chrono::milliseconds interval, Callback callback)
{
    return std::make_unique<QtTimer>(interval, true, std::move(callback));
}

QtTimerSource &QtTimerSource::instance()
{
    static QtTimerSource source;
    return source;
}

} // namespace kelvra
