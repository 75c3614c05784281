/*
 * Holds the sharing screen's state and turns its start and stop requests into calls through the
 * SetRole callback. given_ is the last state passed in from outside; shown_ is what the screen
 * displays, and it can differ after a local stop. Each request sets busy_, clears the problem text
 * and awaits the callback. The result becomes either the problem text or an update to shown_. A
 * QPointer stops a coroutine from touching members if the object was destroyed during the wait.
 */
#include "features/sharing/share_my_internet_view_model.h"

#include "kelvra/async/task.h"

#include <QPointer>

namespace kelvra::sharing {

QString peopleWithAccess(int count)
{
    if (count == 0) {
        return QStringLiteral("Nobody has access yet");
    }
    if (count == 1) {
        return QStringLiteral("One person has access");
    }
    // Any count other than 0 or 1 takes the plural form, e.g. 3 gives "3 people have access".
    return QString::number(count) + QStringLiteral(" people have access");
}

ShareMyInternetViewModel::ShareMyInternetViewModel(SharingState state, SetRole onSetRole, QObject *parent)
    : QObject(parent)
    , given_(state)
    , shown_(state)
    , onSetRole_(std::move(onSetRole))
{
}

QString ShareMyInternetViewModel::peopleText() const
{
    return peopleWithAccess(shown_.peopleConnected);
}

void ShareMyInternetViewModel::setState(const SharingState &state)
{
    // Compares with given_, not shown_, so handing in the same state again does not overwrite a
    // local stop result held in shown_.
    if (state == given_) {
        return;
    }
    given_ = state;
    shown_ = state;
    emit changed();
}

void ShareMyInternetViewModel::consentAnswered(bool turnOn)
{
    // A declined consent, or any answer that arrives while a change is running, is ignored.
    if (!turnOn || busy_) {
        return;
    }
    async::detach(startAfterConsent());
}

void ShareMyInternetViewModel::stopSharing()
{
    if (busy_) {
        return;
    }
    async::detach(stopNow());
}

QCoro::Task<> ShareMyInternetViewModel::startAfterConsent()
{
    QPointer<ShareMyInternetViewModel> shown(this);
    busy_ = true;
    problem_.clear();
    emit changed();
    const std::optional<std::string> problem = co_await onSetRole_(SharingRole::provider);
    if (!shown) {
        co_return;
    }
    busy_ = false;
    if (problem) {
        problem_ = QString::fromStdString(*problem);
    } else {
        // On success the view goes back to the latest state passed in from outside, dropping any
        // earlier local change.
        shown_ = given_;
    }
    emit changed();
}

QCoro::Task<> ShareMyInternetViewModel::stopNow()
{
    QPointer<ShareMyInternetViewModel> shown(this);
    busy_ = true;
    problem_.clear();
    emit changed();
    const std::optional<std::string> problem = co_await onSetRole_(SharingRole::consumer);
    if (!shown) {
        co_return;
    }
    busy_ = false;
    if (problem) {
        // The failure text leads with a fixed sentence saying sharing continues, followed by the
        // callback's own text.
        problem_ = QStringLiteral("Could not stop — you are still sharing. ") + QString::fromStdString(*problem);
    } else {
        // The stop is shown right away without waiting for a new state from outside; setState will
        // replace it only when that state differs from given_.
        shown_ = shown_.copyWith(SharingRole::consumer, std::nullopt, false, 0);
    }
    emit changed();
}

} // namespace kelvra::sharing
