/*
 * Holds the add-private-server screen's state and turns the page's calls into work on the injected
 * Inputs callbacks. A code moves from the code step through continueToConfirm to a confirm step.
 * There, submit either stores a link on the device at once or redeems the code at the backend in a
 * detached coroutine, and both end in the added view or in an error back on the code step. start
 * loads the backend's list, and each successful redeem or removal loads it again. busy_ blocks new
 * actions while work runs, and every state change is announced through the single changed signal.
 */
#include "features/privateserver/add_private_server_view_model.h"

#include "features/importserver/vless_link.h"
#include "kelvra/async/task.h"

#include <QVariantMap>

namespace kelvra::privateserver {

AddPrivateServerViewModel::AddPrivateServerViewModel(Inputs inputs, QObject *parent)
    : QObject(parent)
    , inputs_(std::move(inputs))
{
}

// Coroutines hold their own copy of alive_, so after this object is gone they can still read the
// flag and stop before touching any member.
AddPrivateServerViewModel::~AddPrivateServerViewModel()
{
    *alive_ = false;
}

void AddPrivateServerViewModel::setCode(const QString &code)
{
    // The comparison keeps a repeated write of the same text from emitting changed, which would
    // make the bound field re-read its value for nothing.
    if (code != code_) {
        code_ = code;
        emit changed();
    }
}

void AddPrivateServerViewModel::setLabel(const QString &label)
{
    // The cap counts UTF-16 units: a 45-unit label keeps its first 40. Once the label is at the
    // cap, more typing yields the same capped text, so no change is emitted.
    const QString capped = label.left(40);
    if (capped != label_) {
        label_ = capped;
        emit changed();
    }
}

QString AddPrivateServerViewModel::addedTitle() const
{
    if (!added_) {
        return {};
    }
    // An empty label falls back to the generic name, so a server added without a label reads
    // "Private server added".
    const auto name = added_->label.empty() ? QStringLiteral("Private server") : QString::fromStdString(added_->label);
    return name + QStringLiteral(" added");
}

QVariantList AddPrivateServerViewModel::servers() const
{
    QVariantList list;
    // Before the first successful load this gives an empty list, and serversShown stays false.
    if (!servers_) {
        return list;
    }
    // Each server becomes a map with "tag" and "label" for QML. An empty label shows as the same
    // generic name used in addedTitle.
    for (const auto &server : *servers_) {
        list.append(QVariantMap {{QStringLiteral("tag"), QString::fromStdString(server.tag)},
            {QStringLiteral("label"),
                server.label.empty() ? QStringLiteral("Private server") : QString::fromStdString(server.label)}});
    }
    return list;
}

void AddPrivateServerViewModel::start()
{
    async::detach(loadServers());
}

QCoro::Task<> AddPrivateServerViewModel::loadServers()
{
    // Copied before the first suspension so the flag outlives this object while the list request
    // is pending.
    auto alive = alive_;
    try {
        auto servers = co_await inputs_.list();
        // On a failed list servers_ stays unset or keeps the previous result, because only a
        // completed call assigns it.
        if (*alive) {
            servers_ = std::move(servers);
            emit changed();
        }
    } catch (...) {
        // A failed list leaves the section hidden.
    }
}

QString AddPrivateServerViewModel::formatCode(const QString &oldText, const QString &newText) const
{
    importserver::CodeOrLinkFormatter formatter;
    // Both texts are passed with the two numbers set to their own length; the formatter's
    // resulting text is all that is returned.
    const importserver::TextEditingValue before {oldText, int(oldText.size()), int(oldText.size())};
    const importserver::TextEditingValue after {newText, int(newText.size()), int(newText.size())};
    return formatter.formatEditUpdate(before, after).text;
}

void AddPrivateServerViewModel::continueToConfirm()
{
    if (busy_) {
        return;
    }
    // A code of only whitespace counts as empty: the page stays on the code step with the error.
    // changed is emitted on both paths.
    if (code_.trimmed().isEmpty()) {
        error_ = QStringLiteral("Enter the code you were sent.");
    } else {
        error_.reset();
        confirming_ = true;
    }
    emit changed();
}

void AddPrivateServerViewModel::back()
{
    if (busy_) {
        return;
    }
    // Leaves the error untouched, so a message shown before confirming stays visible.
    confirming_ = false;
    emit changed();
}

void AddPrivateServerViewModel::submit()
{
    if (busy_) {
        return;
    }
    // A link is imported synchronously on the device, while any other text goes to the backend
    // asynchronously. Both are guarded by the busy_ check above.
    if (importserver::looksLikeLink(code_)) {
        addLink();
        return;
    }
    async::detach(submitCode());
}

void AddPrivateServerViewModel::addLink()
{
    // busy_ is raised and announced before the import, although the import runs synchronously on
    // this thread.
    busy_ = true;
    error_.reset();
    emit changed();
    std::optional<vpn::TransportProfile> profile;
    try {
        // A thrown import is treated the same as a link the store refuses.
        profile = inputs_.importLink(code_.toStdString());
    } catch (...) {
        profile.reset();
    }
    busy_ = false;
    if (!profile) {
        // Any failure sends the page back to the code step with the message.
        confirming_ = false;
        error_ = QStringLiteral("That link is not one this app can use.");
        emit changed();
        return;
    }
    // The label is shown once and not kept with the link.
    PrivateServer server {profile->id, label_.trimmed().toStdString()};
    // onAdded is optional and runs before added_ is set, so its handler still sees the page
    // outside the added view. No list reload follows, because a link is stored on the device and
    // not at the backend.
    if (inputs_.onAdded) {
        inputs_.onAdded(server);
    }
    added_ = server;
    emit changed();
}

QCoro::Task<> AddPrivateServerViewModel::submitCode()
{
    // Taken before the co_await; after resuming, only this local copy is safe to read if the
    // object has gone.
    auto alive = alive_;
    busy_ = true;
    error_.reset();
    emit changed();
    PrivateAddOutcome outcome;
    try {
        outcome = co_await inputs_.add(code_.toStdString(), label_.toStdString());
    } catch (...) {
        // A thrown add is reported as unreachable, so every exception ends as the connection
        // message.
        outcome = PrivateAddOutcome {PrivateAddResult::unreachable, std::nullopt};
    }
    // When the object was destroyed during the request, the outcome is dropped without touching
    // any member or callback.
    if (!*alive) {
        co_return;
    }
    busy_ = false;
    switch (outcome.result) {
    case PrivateAddResult::added:
        // An added result without a server leaves added_ empty, so the page stays on the confirm
        // step, with busy cleared.
        if (outcome.server) {
            if (inputs_.onAdded) {
                inputs_.onAdded(*outcome.server);
            }
            added_ = outcome.server;
        }
        emit changed();
        // Reloads the backend list so the new server appears; confirming_ is left true for this
        // path only.
        async::detach(loadServers());
        co_return;
    case PrivateAddResult::invalid:
        error_ = QStringLiteral("That code did not work. Check it and try again.");
        break;
    case PrivateAddResult::notRegistered:
        error_ = QStringLiteral("This device is not registered yet. Connect once, then try again.");
        break;
    case PrivateAddResult::unreachable:
        error_ = QStringLiteral("Could not reach the server. Check your connection and try again.");
        break;
    }
    // Every failed result returns to the code step, showing the error chosen above.
    confirming_ = false;
    emit changed();
}

void AddPrivateServerViewModel::askRemove(const QString &tag)
{
    if (busy_) {
        return;
    }
    // Only records which tag awaits confirmation; nothing is sent until remove is called.
    confirmRemoveTag_ = tag;
    emit changed();
}

void AddPrivateServerViewModel::cancelRemove()
{
    if (busy_) {
        return;
    }
    confirmRemoveTag_.reset();
    emit changed();
}

void AddPrivateServerViewModel::remove(const QString &tag)
{
    if (busy_) {
        return;
    }
    // The tag is passed in by value as a std::string, so the coroutine owns its copy after this
    // call returns.
    async::detach(removeServer(tag.toStdString()));
}

QCoro::Task<> AddPrivateServerViewModel::removeServer(std::string tag)
{
    auto alive = alive_;
    busy_ = true;
    // The pending confirmation and any earlier removal error are cleared before the request, so
    // the dialog closes at once.
    confirmRemoveTag_.reset();
    removeError_.reset();
    emit changed();
    bool removed = false;
    try {
        removed = co_await inputs_.remove(tag);
    } catch (...) {
        removed = false;
    }
    // As in submitCode, a destroyed object ends the coroutine before any member is written.
    if (!*alive) {
        co_return;
    }
    busy_ = false;
    // Failure keeps the current list and shows the removal error; only success reloads the list
    // from the backend.
    if (!removed) {
        removeError_ = QStringLiteral("Could not remove it. Check your connection and try again.");
        emit changed();
        co_return;
    }
    emit changed();
    async::detach(loadServers());
}

} // namespace kelvra::privateserver
