/*
 * Holds the settings screen's state and forwards its actions to optional callbacks in Inputs,
 * doing nothing for any that are unset. When it is built, it asks in a detached coroutine whether
 * privacy options are required, and it runs the privacy form with busy_ raised. Both coroutines
 * check a shared alive flag after resuming, so they stop if the object is gone.
 */
#include "features/settings/settings_view_model.h"

#include "kelvra/async/task.h"

namespace kelvra::settings {

namespace {

void call(const std::function<void()> &callback)
{
    if (callback) {
        callback();
    }
}

} // namespace

SettingsViewModel::SettingsViewModel(Inputs inputs, QObject *parent)
    : QObject(parent)
    , inputs_(std::move(inputs))
{
    // privacyOptionsRequired_ keeps its initial value until this answer arrives and changed is
    // emitted.
    async::detach(askPrivacyOptions());
}

SettingsViewModel::~SettingsViewModel()
{
    *alive_ = false;
}

QString SettingsViewModel::footer() const
{
    return QStringLiteral("Kelvra ") + QString::fromStdString(inputs_.version);
}

QString SettingsViewModel::notificationsLine() const
{
    return QStringLiteral("This computer has no push service, so Kelvra cannot send you notifications here.");
}

QCoro::Task<> SettingsViewModel::askPrivacyOptions()
{
    auto alive = alive_;
    bool required = false;
    try {
        if (inputs_.isPrivacyOptionsRequired) {
            // A missing callback or a thrown query both leave required false.
            required = co_await inputs_.isPrivacyOptionsRequired();
        }
    } catch (...) {
        required = false;
    }
    if (!*alive) {
        co_return;
    }
    privacyOptionsRequired_ = required;
    emit changed();
}

void SettingsViewModel::enterCode()
{
    call(inputs_.onEnterCode);
}

void SettingsViewModel::importLink()
{
    call(inputs_.onImportLink);
}

void SettingsViewModel::shareMyInternet()
{
    call(inputs_.onShareMyInternet);
}

void SettingsViewModel::privacyCheck()
{
    call(inputs_.onPrivacyCheck);
}

void SettingsViewModel::openPrivacyPolicy()
{
    if (inputs_.openUrl) {
        inputs_.openUrl(inputs_.privacyPolicyUrl);
    }
}

void SettingsViewModel::openTermsOfService()
{
    if (inputs_.openUrl) {
        inputs_.openUrl(inputs_.termsOfServiceUrl);
    }
}

void SettingsViewModel::showPrivacyOptions()
{
    // busy_ stays raised until the form finishes, so repeated taps cannot open it twice.
    if (busy_) {
        return;
    }
    async::detach(privacyOptionsStep());
}

QCoro::Task<> SettingsViewModel::privacyOptionsStep()
{
    auto alive = alive_;
    busy_ = true;
    emit changed();
    try {
        if (inputs_.showPrivacyOptions) {
            co_await inputs_.showPrivacyOptions();
        }
    } catch (...) {
        // The form's failures are not the user's business.
    }
    // After the form closes on a destroyed object, nothing is written or emitted.
    if (!*alive) {
        co_return;
    }
    busy_ = false;
    emit changed();
}

void SettingsViewModel::tapVersion()
{
    ++taps_;
    // Taps below diagnosticsTaps only count up. The tap that reaches it resets the count to zero
    // and opens diagnostics, so each further opening takes the full number of taps again.
    if (taps_ < diagnosticsTaps) {
        return;
    }
    taps_ = 0;
    call(inputs_.onOpenDiagnostics);
}

} // namespace kelvra::settings
