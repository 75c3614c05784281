/*
 * Turns the cached invitation and link lists into QML row maps, and runs each backend call as a
 * detached coroutine. load fetches invitations and then links into the cache. create and withdraw
 * set busy_, await the api, and then either set message_ or report success, and a successful
 * withdrawal reloads both lists. Every coroutine holds a QPointer and returns without touching
 * members if the object was destroyed while it waited. Create and withdraw requests are ignored
 * while busy_ is set, but load is never gated.
 */
#include "features/sharing/invites_view_model.h"

#include "kelvra/async/task.h"

#include <QPointer>
#include <QVariantMap>

namespace kelvra::sharing {

InvitesViewModel::InvitesViewModel(SharingApi &api, QObject *parent)
    : QObject(parent)
    , api_(api)
{
}

QVariantList InvitesViewModel::invites() const
{
    QVariantList rows;
    // Before the first load answers, invites_ is empty and this yields no rows; loading() reports
    // that state separately.
    for (const Invite &invite : invites_.value_or(std::vector<Invite> {})) {
        QVariantMap row;
        row[QStringLiteral("id")] = QString::fromStdString(invite.id);
        // An empty label falls back to a fixed title so that no row shows a blank heading.
        row[QStringLiteral("title")]
            = invite.label.empty() ? QStringLiteral("Invitation") : QString::fromStdString(invite.label);
        // Revoked wins over redeemed: an invitation that is both shows "Withdrawn".
        row[QStringLiteral("subtitle")] = invite.revoked ? QStringLiteral("Withdrawn")
            : invite.redeemed                            ? QStringLiteral("In use")
                                                         : QStringLiteral("Not used yet");
        row[QStringLiteral("redeemed")] = invite.redeemed;
        row[QStringLiteral("revoked")] = invite.revoked;
        rows.push_back(row);
    }
    return rows;
}

QVariantList InvitesViewModel::links() const
{
    QVariantList rows;
    for (const ShareLink &link : links_) {
        QVariantMap row;
        row[QStringLiteral("id")] = QString::fromStdString(link.id);
        row[QStringLiteral("title")]
            = link.label.empty() ? QStringLiteral("Emergency link") : QString::fromStdString(link.label);
        row[QStringLiteral("subtitle")] = link.revoked ? QStringLiteral("Withdrawn") : QStringLiteral("Active");
        row[QStringLiteral("revoked")] = link.revoked;
        rows.push_back(row);
    }
    return rows;
}

void InvitesViewModel::load()
{
    // Not gated on busy_, so a reload can overlap a create or withdraw that is still running.
    async::detach(loadLists());
}

void InvitesViewModel::createInvite()
{
    // Each call made while another action is still pending is dropped, not queued.
    if (!busy_) {
        async::detach(create(true));
    }
}

void InvitesViewModel::createLink()
{
    if (!busy_) {
        async::detach(create(false));
    }
}

void InvitesViewModel::withdrawInvite(const QString &id)
{
    if (!busy_) {
        async::detach(withdraw(id.toStdString(), true));
    }
}

void InvitesViewModel::withdrawLink(const QString &id)
{
    if (!busy_) {
        async::detach(withdraw(id.toStdString(), false));
    }
}

QCoro::Task<> InvitesViewModel::loadLists()
{
    QPointer<InvitesViewModel> shown(this);
    // The two lists are fetched one after the other, and the object is checked again after each
    // wait.
    auto invites = co_await api_.invites();
    if (!shown) {
        co_return;
    }
    auto links = co_await api_.links();
    if (!shown) {
        co_return;
    }
    // Only a failed invitations fetch sets a message; a failed links fetch already arrives as an
    // empty list and cannot be told apart from having no links.
    if (!invites) {
        message_ = QStringLiteral("Could not reach the server.");
    }
    // An unreachable backend still fills invites_ with an empty list, so loading() turns false and
    // the message shows instead of a spinner.
    invites_ = invites.value_or(std::vector<Invite> {});
    links_ = std::move(links);
    emit changed();
}

QCoro::Task<> InvitesViewModel::create(bool invitation)
{
    QPointer<InvitesViewModel> shown(this);
    busy_ = true;
    // Clears any earlier failure so the screen does not keep an old message during the new
    // attempt.
    message_.clear();
    emit changed();
    std::optional<std::string> secret;
    if (invitation) {
        const auto invite = co_await api_.createInvite();
        if (invite) {
            secret = invite->code;
        }
    } else {
        const auto link = co_await api_.createLink();
        if (link) {
            secret = link->url;
        }
    }
    if (!shown) {
        co_return;
    }
    busy_ = false;
    // An empty code or address counts as a failure, the same as no answer.
    if (!secret || secret->empty()) {
        message_ = invitation ? QStringLiteral("Could not create an invitation.")
                              : QStringLiteral("Could not create a link.");
        emit changed();
        co_return;
    }
    // changed is emitted first, so busy is already false when the dialog opens on codeCreated or
    // linkCreated.
    emit changed();
    if (invitation) {
        emit codeCreated(QString::fromStdString(*secret));
    } else {
        emit linkCreated(QString::fromStdString(*secret));
    }
}

QCoro::Task<> InvitesViewModel::withdraw(std::string id, bool invitation)
{
    QPointer<InvitesViewModel> shown(this);
    busy_ = true;
    emit changed();
    bool withdrawn = false;
    if (invitation) {
        withdrawn = co_await api_.revokeInvite(std::move(id));
    } else {
        withdrawn = co_await api_.revokeLink(std::move(id));
    }
    if (!shown) {
        co_return;
    }
    busy_ = false;
    if (!withdrawn) {
        message_ = QStringLiteral("Could not withdraw it. Nothing has changed.");
        emit changed();
        co_return;
    }
    emit changed();
    // Refetches both lists so the withdrawn entry shows with its new state.
    load();
}

} // namespace kelvra::sharing
