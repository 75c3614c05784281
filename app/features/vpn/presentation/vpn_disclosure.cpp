/*
 * Gates the first connection on a one-time disclosure. ensureAccepted() returns at once when a
 * stored version is above 0; otherwise it opens the sheet by creating a latch and waits on it.
 * accept() and decline() close the sheet by resolving that latch, so every caller waiting
 * meanwhile gets the same answer.
 */
#include "features/vpn/presentation/vpn_disclosure.h"

#include "core/preference_keys.h"

namespace kelvra::vpn {

VpnDisclosure::VpnDisclosure(std::shared_ptr<Preferences> preferences, QObject *parent)
    : QObject(parent)
    , preferences_(std::move(preferences))
{
}

bool VpnDisclosure::isAccepted(const Preferences &preferences)
{
    // A missing value counts as 0, so an install that never accepted reads as not accepted.
    return preferences.getInt(app::preference_keys::disclosureVersion).value_or(0) > 0;
}

QCoro::Task<bool> VpnDisclosure::ensureAccepted()
{
    if (isAccepted(*preferences_)) {
        co_return true;
    }
    // A second caller while the sheet is open reuses the pending latch; openChanged fires only
    // when a new latch is made.
    auto answer = answer_;
    if (!answer) {
        answer = async::detail::Latch<bool>::create();
        answer_ = answer;
        emit openChanged();
    }
    auto accepted = co_await answer->wait();
    co_return accepted;
}

void VpnDisclosure::accept()
{
    close(true);
}

void VpnDisclosure::decline()
{
    close(false);
}

void VpnDisclosure::close(bool accepted)
{
    // The latch is taken out before openChanged fires, so open() already reads false when the view
    // reacts; a close with no open sheet does nothing.
    auto answer = std::move(answer_);
    answer_.reset();
    if (!answer) {
        return;
    }
    if (accepted) {
        // Only acceptance is stored, so after a decline the next ensureAccepted() opens the sheet
        // again.
        preferences_->setInt(app::preference_keys::disclosureVersion, 1);
    }
    emit openChanged();
    answer->resolve(accepted);
}

QString VpnDisclosure::title()
{
    return QStringLiteral("Before you connect");
}

QStringList VpnDisclosure::points()
{
    return {
        QStringLiteral("Kelvra sets up a VPN connection with your device's own system feature. Your device will ask "
                       "permission, and you can turn it off any time."),
        QStringLiteral("While connected, traffic from this device travels encrypted to a Kelvra server and reaches the "
                       "internet from there. Sites see that server."),
        QStringLiteral("The connection is encrypted, so others on the same network cannot read it."),
        QStringLiteral("We keep no record of sites visited, apps used, or traffic content \u2014 only an anonymous "
                       "device identifier, data volume and crash reports."),
        QStringLiteral("We do not redirect, inject or change other apps' traffic, and we do not use your connection to "
                       "make money from third parties."),
    };
}

} // namespace kelvra::vpn
