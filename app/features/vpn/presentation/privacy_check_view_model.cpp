/*
 * Turns an exit-address check into text the privacy page binds to. run() starts runCheck as a
 * detached coroutine. runCheck marks the model as running, awaits the injected check, and stores
 * either its result or a description of the exception it threw. The getters build captions and
 * lines from the stored result and return empty strings until a result exists. A heap flag shared
 * with the coroutine is cleared by the destructor, so a run that outlives the model stops touching
 * it.
 */
#include "features/vpn/presentation/privacy_check_view_model.h"

#include "kelvra/async/task.h"

namespace kelvra::vpn {

PrivacyCheckViewModel::PrivacyCheckViewModel(bool connected, Check check, QObject *parent)
    : QObject(parent)
    , connected_(connected)
    , check_(std::move(check))
{
}

// This does not cancel a run in flight. The coroutine holds its own copy of this pointer, reads
// false after it resumes, and then skips every member write and signal.
PrivacyCheckViewModel::~PrivacyCheckViewModel()
{
    *alive_ = false;
}

QString PrivacyCheckViewModel::captionOf(const support::EgressLeg &leg)
{
    // Only the exact label "IPv6" gets the newer caption. Any other label, including an empty one,
    // gets the older one.
    return leg.label == "IPv6" ? QStringLiteral("Newer addresses") : QStringLiteral("Older addresses");
}

QString PrivacyCheckViewModel::lineOf(const support::EgressLeg &leg)
{
    // A leg with no address means nothing left the device that way, so it shows a sentence instead
    // of an empty line.
    if (!leg.ip) {
        return QStringLiteral("Nothing left the device this way");
    }
    auto line = QString::fromLatin1(leg.ip->data(), qsizetype(leg.ip->size()));
    if (leg.loc) {
        line += QStringLiteral(" \u00b7 ") + QString::fromStdString(*leg.loc);
    }
    return line;
}

QString PrivacyCheckViewModel::ipv4Caption() const
{
    return result_ ? captionOf(result_->ipv4Leg) : QString();
}

QString PrivacyCheckViewModel::ipv4Line() const
{
    return result_ ? lineOf(result_->ipv4Leg) : QString();
}

QString PrivacyCheckViewModel::ipv6Caption() const
{
    return result_ ? captionOf(result_->ipv6Leg) : QString();
}

QString PrivacyCheckViewModel::ipv6Line() const
{
    return result_ ? lineOf(result_->ipv6Leg) : QString();
}

QString PrivacyCheckViewModel::verdict() const
{
    return result_ ? QString::fromStdString(result_->verdict()) : QString();
}

QString PrivacyCheckViewModel::errorText() const
{
    // error_ and result_ can both be set: a failed rerun clears neither the earlier result nor its
    // lines.
    return error_ ? QStringLiteral("The check could not finish: ") + QString::fromStdString(*error_) : QString();
}

QString PrivacyCheckViewModel::buttonLabel() const
{
    return running_ ? QStringLiteral("Checking\u2026") : QStringLiteral("Run the check");
}

void PrivacyCheckViewModel::run()
{
    // While running_ is true, a second tap returns without starting another coroutine.
    if (running_) {
        return;
    }
    async::detach(runCheck());
}

QCoro::Task<> PrivacyCheckViewModel::runCheck()
{
    // The flag is copied before the first suspension, so the coroutine keeps it alive and sees the
    // destructor's write after the model is gone.
    auto alive = alive_;
    running_ = true;
    // The previous error is cleared but the previous result is kept, so the page can go on showing
    // it while the new run is in progress.
    error_.reset();
    emit changed();
    try {
        auto result = co_await check_();
        if (*alive) {
            result_ = std::move(result);
        }
    } catch (...) {
        if (*alive) {
            // async::describe turns the caught exception into the text that errorText prefixes.
            error_ = async::describe(std::current_exception());
        }
    }
    // running_ is cleared after both success and failure, but only while the model still exists.
    if (*alive) {
        running_ = false;
        emit changed();
    }
}

} // namespace kelvra::vpn
