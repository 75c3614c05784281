/*
 * Keeps the consent screen's note and renders it into the report body on every read. send takes a
 * snapshot of that body and hands it to a detached sendStep, which sets busy, awaits the injected
 * send function and records the result. copy passes the same body to the copy function and raises
 * a notice that a timer later clears. A shared alive flag, cleared in the destructor, lets a send
 * that is still running after the object is gone stop without touching it. Every state change is
 * announced through the single changed signal.
 */
#include "features/support/support_consent_view_model.h"

#include "kelvra/async/task.h"

namespace kelvra::support {

SupportConsentViewModel::SupportConsentViewModel(Inputs inputs, QObject *parent)
    : QObject(parent)
    , report_(std::move(inputs.report))
    , send_(std::move(inputs.send))
    , copy_(std::move(inputs.copy))
    , timers_(inputs.timers)
{
}

SupportConsentViewModel::~SupportConsentViewModel()
{
    *alive_ = false;
}

QString SupportConsentViewModel::body() const
{
    return QString::fromStdString(report_.copyWith(note_.toStdString()).render());
}

void SupportConsentViewModel::setNote(const QString &note)
{
    // Truncating first means a 600-character paste is stored as its first 500 characters, and an
    // input equal to the stored note emits nothing. Edits are ignored while sending or once sent,
    // so the body cannot change under a send.
    const QString kept = note.left(noteLimit);
    if (busy_ || sent() || kept == note_) {
        return;
    }
    note_ = kept;
    emit changed();
}

QString SupportConsentViewModel::result() const
{
    if (!result_) {
        return {};
    }
    // failed breaks out to the final return, which also covers any value outside the listed ones.
    switch (*result_) {
    case SupportSendResult::sent:
        return QStringLiteral("sent");
    case SupportSendResult::notRegistered:
        return QStringLiteral("notRegistered");
    case SupportSendResult::failed:
        break;
    }
    return QStringLiteral("failed");
}

QString SupportConsentViewModel::resultText() const
{
    if (!result_) {
        return {};
    }
    switch (*result_) {
    case SupportSendResult::sent:
        return QStringLiteral(
            "Sent. Thank you — this is the only way we learn what a line in your country actually does.");
    case SupportSendResult::notRegistered:
        return QStringLiteral("This install has not reached our server yet, so there is nowhere to send to. Copy the "
                              "report instead and send it another way.");
    case SupportSendResult::failed:
        break;
    }
    return QStringLiteral("It did not go through. Try again, or copy the report and send it another way.");
}

QString SupportConsentViewModel::sendLabel() const
{
    if (sent()) {
        return QStringLiteral("Sent");
    }
    if (busy_) {
        return QStringLiteral("Sending…");
    }
    return QStringLiteral("Send this to support");
}

void SupportConsentViewModel::send()
{
    if (busy_ || sent()) {
        return;
    }
    // Exactly the text on the screen at the moment of the tap.
    async::detach(sendStep(body().toStdString()));
}

QCoro::Task<> SupportConsentViewModel::sendStep(std::string text)
{
    // Copied into the coroutine frame before the first suspension, so the flag can still be read
    // after the destructor has run.
    auto alive = alive_;
    busy_ = true;
    result_.reset();
    emit changed();
    // Stays failed when no send function was given or when it throws.
    SupportSendResult outcome = SupportSendResult::failed;
    try {
        if (send_) {
            outcome = co_await send_(std::move(text));
        }
    } catch (...) {
        outcome = SupportSendResult::failed;
    }
    // The object may have been destroyed during the await, so members are touched only after this
    // check.
    if (!*alive) {
        co_return;
    }
    busy_ = false;
    result_ = outcome;
    emit changed();
}

void SupportConsentViewModel::copy()
{
    if (copy_) {
        copy_(body());
    }
    copiedNotice_ = true;
    emit changed();
    // The callback captures this, and the timer is owned by noticeTimer_, so it lives with the
    // object.
    noticeTimer_ = timers_.singleShot(noticeTime, [this] {
        copiedNotice_ = false;
        emit changed();
    });
}

} // namespace kelvra::support
